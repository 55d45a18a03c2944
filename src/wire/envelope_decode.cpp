#include "wire/envelope_decode.h"

#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

// End of the first JSON value of `text` (after leading whitespace), or npos
// if it does not end. Only structure and strings matter here: validity is
// the parser's business.
size_t FirstValueEnd(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return i;
  char first = text[i];
  if (first != '{' && first != '[') {
    if (first == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '"') {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }
    size_t end = text.find_first_of(" \t\r\n{}[]\",:", i);
    return end == std::string_view::npos ? text.size() : end;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Reads the first JSON value of `json` only, as a streaming decoder does:
// whatever follows it is not looked at.
platform::Status ReadFirstValue(std::string_view json, MeasurementsByApp& out) {
  auto st = FromJson(json, out);
  if (st) return st;
  size_t end = FirstValueEnd(json);
  if (end == std::string_view::npos ||
      json.find_first_not_of(" \t\r\n", end) == std::string_view::npos) {
    return st;  // nothing follows the value: the error is the value's own
  }
  out.clear();
  return FromJson(json.substr(0, end), out);
}

}  // namespace

platform::Result<AggregatedMeasurements> decodePayload(const ApiKey& key, std::string_view text) {
  auto json = UnpackField(text);
  if (!json) return std::unexpected(std::move(json.error()));
  MeasurementsByApp byApp;
  if (auto st = ReadFirstValue(*json, byApp); !st) return std::unexpected(std::move(st.error()));
  auto it = byApp.find(key);
  // A member whose value is null counts as missing.
  AggregatedMeasurements* found = it == byApp.end() ? nullptr : it->second.get();
  if (!found) return platform::Fail("Decoded data doesn't contain application " + key);
  AggregatedMeasurements aggregate = std::move(*found);
  if (auto st = ImportHistograms(aggregate); !st) return std::unexpected(std::move(st.error()));
  return aggregate;
}

}  // namespace quarvel
