#include "delivery/sender.h"

namespace quarvel {

// Owned by start-up, which sets it before serving starts.
std::shared_ptr<Sender> sender;

}  // namespace quarvel
