#include "lifecycle/run.h"

namespace quarvel {

int Run(std::string_view /*version*/, int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace quarvel
