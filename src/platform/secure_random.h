// The system's cryptographic random source (OpenSSL RAND_bytes).
#pragma once

#include <cstddef>
#include <string>

namespace quarvel::platform {

// Fills `out` with `n` random bytes. A failing random source is unexpected
// and throws (there is nothing sound to fall back to).
void SecureRandomBytes(void* out, size_t n);

// Lower-case hexadecimal text of `n` random bytes (2n digits).
std::string RandomHex(size_t n);

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUuidV4();

}  // namespace quarvel::platform
