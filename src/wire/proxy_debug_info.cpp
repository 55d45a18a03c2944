#include "wire/proxy_debug_info.h"

namespace quarvel {

ProxyDebugInfo debugInfo;

}  // namespace quarvel
