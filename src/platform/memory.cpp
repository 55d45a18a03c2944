/*
 * Hands unused heap pages back to the system through glibc's malloc_trim.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace quarvel::platform {

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace quarvel::platform
