// Returning freed heap to the system.
#pragma once

namespace quarvel::platform {

// glibc keeps freed memory in per-thread arenas for reuse; threads that come
// and go (one per submission) leave arenas that grow the resident size in
// steps. This hands unused pages of every arena back. Takes milliseconds on
// a large heap: call it where a pause is harmless.
void ReturnFreedMemory();

}  // namespace quarvel::platform
