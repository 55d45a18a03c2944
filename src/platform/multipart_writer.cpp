/*
 * Appends a multipart/form-data body to a caller's string: CreateFormField writes a delimiter and
 * its header line, content follows through Write, and Close writes the closing delimiter; the two
 * flags pick the delimiter's leading CRLF and refuse any call after Close.
 */
#include "platform/multipart_writer.h"

#include "platform/secure_random.h"

namespace quarvel::platform {

MultipartWriter::MultipartWriter(std::string& out) : out_(out), boundary_(RandomHex(30)) {}

MultipartWriter::MultipartWriter(std::string& out, std::string boundary)
    : out_(out), boundary_(std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  // RFC 2045 tspecials and space force a quoted parameter value.
  bool quote = boundary_.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos;
  std::string type = "multipart/form-data; boundary=";
  if (!quote) return type + boundary_;
  type.push_back('"');
  for (char c : boundary_) {
    if (c == '"' || c == '\\') type.push_back('\\');
    type.push_back(c);
  }
  type.push_back('"');
  return type;
}

std::string MultipartWriter::EscapeFieldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // CR and LF are percent-encoded so a field name can never end the header line early.
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Status MultipartWriter::CreateFormField(std::string_view name) {
  if (closed_) return Fail("multipart: writer is closed");
  // The CRLF ahead of a later delimiter belongs to the delimiter, so content never needs a
  // trailing line end.
  out_.append(anyPart_ ? "\r\n--" : "--");
  out_.append(boundary_);
  out_.append("\r\nContent-Disposition: form-data; name=\"");
  out_.append(EscapeFieldName(name));
  out_.append("\"\r\n\r\n");
  anyPart_ = true;
  return {};
}

Status MultipartWriter::Close() {
  if (closed_) return Fail("multipart: writer is closed");
  closed_ = true;
  out_.append("\r\n--");
  out_.append(boundary_);
  out_.append("--\r\n");
  return {};
}

}  // namespace quarvel::platform
