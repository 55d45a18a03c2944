/*
 * Encodes and decodes padded standard base64. Decoding uses a 256-entry table built at compile
 * time that maps alphabet bytes to six-bit values and marks padding, CR/LF and every other byte
 * with sentinels. Decode alternates a fast loop over clean four-character quanta with a slow loop
 * that gathers one quantum, skipping line breaks and checking padding. Each failure reports the
 * offset of the offending byte.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quarvel::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Alphabet values are below 64, while each sentinel has one of the top two bits set, which the
// fast path tests with one mask.
constexpr uint8_t kInvalid = 0xFF, kPad = 0xFE, kSkip = 0xFD;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

std::unexpected<Error> Illegal(size_t at) {
  return Fail(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::kParse);
}

}  // namespace

void Base64EncodeAppend(std::string& out, std::string_view data) {
  size_t start = out.size();
  // Four characters per started three-byte group: 5 input bytes give (5+2)/3*4 = 8.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
  // and "=".
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeAppend(out, data);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Every three output bytes need four input characters, so this is at least the decoded size; the
  // string is cut to the real length at the end.
  out.resize(text.size() / 4 * 3 + 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (true) {
    // Fast path: whole quanta of alphabet characters.
    while (i + 4 <= n) {
      uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
              d = kDecode[in[i + 3]];
      // Any sentinel among the four sends the quantum to the slow path, which handles padding,
      // line breaks and invalid bytes.
      if ((a | b | c | d) & 0xC0) break;
      uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
      o += 3;
      i += 4;
    }
    // Slow path: one quantum, skipping line breaks, handling padding and the end.
    uint8_t q[4];
    size_t qpos[4];
    int got = 0;
    while (got < 4 && i < n) {
      uint8_t v = kDecode[in[i]];
      if (v == kSkip) {
        ++i;
        continue;
      }
      if (v == kInvalid) return Illegal(i);
      q[got] = v;
      qpos[got] = i;
      ++got;
      ++i;
    }
    // Only line breaks, or nothing, were left.
    if (got == 0) break;  // clean end
    // For example, "QQ" without padding fails at the end of the input, offset 2.
    if (got < 4) return Illegal(n);  // missing padding
    int data = 4;
    for (int k = 0; k < 4; ++k) {
      if (q[k] == kPad) {
        data = k;
        break;
      }
    }
    if (data < 4) {
      // "xx==" or "xxx=": anything else with "=" is malformed.
      if (data < 2) return Illegal(qpos[data]);
      for (int k = data; k < 4; ++k) {
        // A non-pad after a pad, as in "QQ=Q", fails at that byte.
        if (q[k] != kPad) return Illegal(qpos[k]);
      }
      uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12);
      if (data == 3) v |= uint32_t{q[2]} << 6;
      *o++ = static_cast<unsigned char>(v >> 16);
      if (data == 3) *o++ = static_cast<unsigned char>(v >> 8);
      // Only line breaks may follow the padding.
      for (; i < n; ++i) {
        if (kDecode[in[i]] != kSkip) return Illegal(i);
      }
      break;
    }
    // A full quantum gathered across line breaks decodes as in the fast path; the outer loop then
    // resumes the fast path.
    uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

}  // namespace quarvel::platform
