// Builds multipart bodies the way daemons send them, for handler and
// end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarvel::testing {

struct BodyPart {
  BodyPart(std::string n, std::string c, std::string f = "", bool raw = false)
      : name(std::move(n)), content(std::move(c)), fileName(std::move(f)), rawDisposition(raw) {}
  std::string name;
  std::string content;
  std::string fileName;   // a file part when not empty
  bool rawDisposition;    // `name` is the whole Content-Disposition value
};

inline std::string BuildMultipart(const std::string& boundary, const std::vector<BodyPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    if (p.rawDisposition) {
      if (!p.name.empty()) out += "Content-Disposition: " + p.name + "\r\n";
    } else {
      out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
      if (!p.fileName.empty()) out += "; filename=\"" + p.fileName + "\"";
      out += "\r\n";
    }
    out += "\r\n" + p.content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace quarvel::testing
