#include "platform/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace quarvel::platform {
namespace {

// deflate cannot expand data by more than about 1032:1, so a member of n
// bytes never inflates beyond this; a larger claimed size is a lie.
constexpr size_t kMaxInflateRatio = 1032;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* ThreadDecompressor() {
  // One per thread: the decompressor holds ~10 KB of tables, reused per call.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d.get();
}

uint32_t ReadLe32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void GzipCompressAppend(std::string& out, std::string_view data, const GzipWriteOptions& options) {
  z_stream zs{};
  if (deflateInit2(&zs, options.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  gz_header header{};
  header.os = options.os;
  header.time = 0;
  deflateSetHeader(&zs, &header);

  size_t start = out.size();
  // Room for the whole member in one go: bound, sync marker and final block.
  size_t room = deflateBound(&zs, static_cast<uLong>(data.size())) + 64;
  out.resize(start + room);
  size_t written = 0;
  auto run = [&](int flush) {
    while (true) {
      if (written == room) {
        room += room / 2 + 64;
        out.resize(start + room);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + start + written);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(room - written, UINT32_MAX));
      uInt before = zs.avail_out;
      int rc = deflate(&zs, flush);
      written += before - zs.avail_out;
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("gzip: deflate failed");
      // Done with this flush once all input is consumed and output had room left.
      if (zs.avail_in == 0 && zs.avail_out != 0 && flush != Z_FINISH) return;
    }
  };
  size_t pos = 0;
  do {
    size_t chunk = std::min<size_t>(data.size() - pos, UINT32_MAX / 2);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(chunk);
    pos += chunk;
    run(pos == data.size() && options.syncFlushBeforeClose ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  } while (pos < data.size());
  run(Z_FINISH);
  deflateEnd(&zs);
  out.resize(start + written);
}

Result<std::string> Gunzip(std::string_view data, size_t maxOutput, size_t spareCapacity) {
  libdeflate_decompressor* d = ThreadDecompressor();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::string out;
  size_t produced = 0, pos = 0;
  do {
    size_t remaining = data.size() - pos;
    const unsigned char* member = in + pos;
    if (remaining >= 1 && member[0] != 0x1f) return Fail("gzip: invalid header", ErrorKind::kParse);
    if (remaining >= 2 && member[1] != 0x8b) return Fail("gzip: invalid header", ErrorKind::kParse);
    if (remaining >= 3 && member[2] != 8) return Fail("gzip: invalid header", ErrorKind::kParse);
    if (remaining < 18) return Fail("unexpected EOF", ErrorKind::kParse);

    size_t limit = std::min(maxOutput - produced, remaining * kMaxInflateRatio + 64);
    // The trailer's length is right for a single member and is only a hint
    // (the sender controls it): trust it within a sane ratio, else grow.
    size_t claimed = ReadLe32(in + data.size() - 4);
    size_t guess = claimed <= remaining * 64 ? claimed : remaining * 8;
    guess = std::clamp<size_t>(guess, std::min<size_t>(64, limit), limit);
    while (true) {
      out.resize(produced + guess + spareCapacity);
      size_t inUsed = 0, outUsed = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(d, member, remaining, out.data() + produced,
                                                          guess, &inUsed, &outUsed);
      if (r == LIBDEFLATE_SUCCESS) {
        produced += outUsed;
        pos += inUsed;
        break;
      }
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        if (guess >= limit) {
          return Fail(fmt::format("gzip: decompressed data exceeds {} bytes", maxOutput),
                      ErrorKind::kParse);
        }
        guess = std::min(limit, guess * 2);
        continue;
      }
      return Fail("gzip: invalid compressed data, checksum or length", ErrorKind::kParse);
    }
  } while (pos < data.size());
  out.resize(produced);
  if (out.capacity() > 2 * (produced + spareCapacity) + 4096) {
    std::string tight;
    tight.reserve(produced + spareCapacity);
    tight.append(out);
    out = std::move(tight);
  } else {
    out.reserve(produced + spareCapacity);
  }
  return out;
}

}  // namespace quarvel::platform
