#include "wire/api_key.h"

#include <re2/re2.h>

namespace quarvel {
namespace {

// The vendor's prefixed key: prefix letters, "_", a type letter, 22 random
// characters and 6 hex digits of checksum, matched as a whole.
const RE2& PrefixedApiKeyRegex() {
  static const RE2 re(
      "(?P<checksummed>(?P<prefix>" + std::string(API_KEY_PREFIX_LETTERS) +
      "_(?P<type>[A-Z]))(?P<random>[A-Za-z0-9]{22}))(?P<checksum>[0-9a-f]{6})");
  return re;
}

}  // namespace

std::string ApiKey::Anonymized() const {
  const RE2& re = PrefixedApiKeyRegex();
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (re.Match(*this, 0, size(), RE2::ANCHOR_BOTH, groups.data(), n)) {
    const auto& names = re.NamedCapturingGroups();
    auto group = [&](const char* name) { return std::string(groups[names.at(name)]); };
    return group("prefix") + "***" + group("checksum");
  }
  if (empty()) return "API_KEY_MISSING";
  if (size() < 16) return "API_KEY_TOO_SHORT";
  if (size() > 32) return "API_KEY_TOO_LONG";
  return "***" + substr(size() - 6);
}

}  // namespace quarvel
