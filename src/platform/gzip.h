// gzip members (RFC 1952): writing with zlib, reading with libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quarvel::platform {

struct GzipWriteOptions {
  int level = 6;             // zlib's default level
  uint8_t os = 255;          // "unknown" operating system
  bool syncFlushBeforeClose = true;  // an empty stored block before the final block
};

// Appends one gzip member holding `data` to `out`: no name, comment or extra
// field, modification time 0. Empty data still yields a complete member.
void GzipCompressAppend(std::string& out, std::string_view data, const GzipWriteOptions& options = {});

// Decompresses every concatenated member of `data`, checking each CRC and
// length. Fails on a bad header, corrupt or truncated data, bytes after a
// member that are not another member, and output beyond `maxOutput` bytes.
// The result has at least `spareCapacity` bytes of capacity past its end
// (for parsers that read ahead).
Result<std::string> Gunzip(std::string_view data, size_t maxOutput, size_t spareCapacity = 0);

}  // namespace quarvel::platform
