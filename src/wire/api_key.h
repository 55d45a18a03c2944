// ApiKey: an application's key. Any byte string is a key; it is never
// validated, only anonymised before it is logged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarvel {

// The two letters that start every key of the vendor's prefixed format.
inline constexpr std::string_view API_KEY_PREFIX_LETTERS = "qv";

class ApiKey : public std::string {
 public:
  using std::string::string;
  ApiKey() = default;
  ApiKey(const std::string& s) : std::string(s) {}
  ApiKey(std::string&& s) : std::string(std::move(s)) {}
  explicit ApiKey(std::string_view s) : std::string(s) {}

  // The form a key takes in log lines: prefix and checksum of a prefixed key,
  // else a length class or the last six bytes. Thread-safe.
  std::string Anonymized() const;
};

}  // namespace quarvel
