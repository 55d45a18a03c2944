/*
 * Stores headers and reads whole request bodies over the streaming BodyReader; every header name
 * lookup goes through EqualFoldAscii.
 */
#include "platform/http.h"

#include <algorithm>

namespace quarvel::platform {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded; bytes 128 and up compare as they are.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void Headers::Set(std::string name, std::string value) {
  // Removing first drops every earlier value, so Set leaves exactly one entry, placed at the end.
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldAscii(e.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (EqualFoldAscii(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    // A read failure is passed through, and the part already read is discarded.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so a body of exactly limit bytes is accepted and out never grows
    // past limit.
    if (out.size() + *n > limit) return Fail("request body too large", ErrorKind::kParse);
    out.append(buf, *n);
  }
}

}  // namespace quarvel::platform
