// Version numbers with semantic-version precedence: "v1.2.3", "1.3",
// "1.3.0-beta1", "1.3beta", "1.3.0+build". Missing numbers up to the third
// count as 0; build data after '+' never affects the order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quarvel::platform {

struct Version {
  std::vector<uint64_t> Segments;  // at least three
  std::string Prerelease;          // without its leading '-'
  std::string Metadata;            // after '+'
};

// Fails (kParse) unless the whole text is a version number.
Result<Version> ParseVersion(std::string_view text);

// <0, 0 or >0 as a orders before, equal to or after b.
int CompareVersions(const Version& a, const Version& b);

}  // namespace quarvel::platform
