/*
 * Parses version text with one regular expression into numeric segments, a pre-release and build
 * data, then orders two versions by comparing segments as numbers and, on a tie, their
 * dot-separated pre-release identifiers; build data is kept but never compared.
 */
#include "platform/semver.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

namespace quarvel::platform {
namespace {

const RE2& VersionPattern() {
  // numbers, then a pre-release after '-' (starting with a digit) or after
  // optional '-' (starting with a letter, '-' or '~'), then build data.
  static const RE2 re(
      R"(v?([0-9]+(?:\.[0-9]+)*))"
      R"((?:-([0-9]+[0-9A-Za-z\-~]*(?:\.[0-9A-Za-z\-~]+)*)|-?([A-Za-z\-~]+[0-9A-Za-z\-~]*(?:\.[0-9A-Za-z\-~]+)*))?)"
      R"((?:\+([0-9A-Za-z\-~]+(?:\.[0-9A-Za-z\-~]+)*))?)");
  return re;
}

bool IsNumeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // When no dot is left, npos - start exceeds the remaining length and substr takes the rest; an
    // empty text yields one empty part.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers compare by value and before alphanumeric ones, which
// compare as text.
int ComparePart(std::string_view a, std::string_view b) {
  bool an = IsNumeric(a), bn = IsNumeric(b);
  if (an && bn) {
    // Leading zeros are stripped and the numbers compared by length, then digit by digit, so
    // values of any length compare without overflow: "10" orders after "9", and "007" equals "7".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (an != bn) return an ? -1 : 1;
  return a.compare(b);
}

int ComparePrereleases(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release orders after its pre-releases
  if (b.empty()) return -1;
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i)
    if (int c = ComparePart(pa[i], pb[i]); c != 0) return c < 0 ? -1 : 1;
  if (pa.size() == pb.size()) return 0;
  // When the shared identifiers are equal, the longer list orders last: "alpha" comes before
  // "alpha.1".
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  std::string numbers, pre1, pre2, metadata;
  if (!RE2::FullMatch(text, VersionPattern(), &numbers, &pre1, &pre2, &metadata))
    return Fail("Malformed version: " + std::string(text), ErrorKind::kParse);
  Version v;
  for (std::string_view part : SplitDots(numbers)) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // A segment above the uint64_t range fails here with result_out_of_range even though the
    // pattern matched it.
    if (ec != std::errc() || end != part.data() + part.size())
      return Fail("Error parsing version: " + std::string(text), ErrorKind::kParse);
    v.Segments.push_back(n);
  }
  while (v.Segments.size() < 3) v.Segments.push_back(0);
  // The two pre-release groups are alternatives, so at most one is filled: "1.3beta" puts "beta"
  // in the second and gets segments 1, 3, 0.
  v.Prerelease = pre1.empty() ? pre2 : pre1;
  v.Metadata = metadata;
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  size_t n = std::max(a.Segments.size(), b.Segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.Segments.size() ? a.Segments[i] : 0;
    uint64_t y = i < b.Segments.size() ? b.Segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePrereleases(a.Prerelease, b.Prerelease);
}

}  // namespace quarvel::platform
