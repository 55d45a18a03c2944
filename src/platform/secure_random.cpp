/*
 * Draws bytes from OpenSSL's random generator and renders them as lower-case hex text or as a
 * version 4 UUID; a generator failure throws instead of returning an error.
 */
#include "platform/secure_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace quarvel::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The high nibble is written first, so the byte 0x3c gives "3c".
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

}  // namespace

void SecureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests are filled in pieces of at most INT_MAX
    // bytes.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      throw std::runtime_error("secure random source failed: " +
                               std::to_string(ERR_get_error()));
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  SecureRandomBytes(bytes.data(), n);
  std::string out;
  out.reserve(2 * n);
  AppendHex(out, reinterpret_cast<const unsigned char*>(bytes.data()), n);
  return out;
}

std::string NewUuidV4() {
  unsigned char b[16];
  SecureRandomBytes(b, sizeof b);
  // Only the version and variant bits are fixed; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  // Groups of 4, 2, 2, 2 and 6 bytes give the 8-4-4-4-12 digit layout, 32 digits plus four
  // hyphens.
  AppendHex(out, b, 4);
  out.push_back('-');
  AppendHex(out, b + 4, 2);
  out.push_back('-');
  AppendHex(out, b + 6, 2);
  out.push_back('-');
  AppendHex(out, b + 8, 2);
  out.push_back('-');
  AppendHex(out, b + 10, 6);
  return out;
}

}  // namespace quarvel::platform
