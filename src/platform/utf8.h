// Strict UTF-8 decoding shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel::platform {

// Length (1..4) of the well-formed UTF-8 sequence starting at p, or 0 when
// the byte at p does not start one (overlong forms, surrogates, values above
// U+10FFFF, stray continuation bytes and truncated sequences are all 0).
// Callers replace such a byte by U+FFFD and go on with the next byte.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace quarvel::platform
