// A multipart/form-data writer into an in-memory buffer. The layout:
//   "--B\r\n" before the first part, "\r\n--B\r\n" before every later one,
//   one Content-Disposition header line, an empty line, the content;
//   "\r\n--B--\r\n" after the last part.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quarvel::platform {

class MultipartWriter {
 public:
  // Appends to `out`, which must outlive the writer. The boundary is 60
  // lower-case hex digits from the secure random source.
  explicit MultipartWriter(std::string& out);
  MultipartWriter(std::string& out, std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=B", the boundary quoted if it needs it.
  std::string FormDataContentType() const;

  // Starts a form field; its content is then written with Write. The name is
  // escaped: \ -> \\, " -> \", CR -> %0D, LF -> %0A.
  Status CreateFormField(std::string_view name);
  // Appends content to the current part.
  void Write(std::string_view data) { out_.append(data); }
  // The buffer, for writers that append to the current part directly.
  std::string& Buffer() { return out_; }
  // Writes the closing delimiter (also when no part was written).
  Status Close();

  static std::string EscapeFieldName(std::string_view name);

 private:
  std::string& out_;
  std::string boundary_;
  bool anyPart_ = false;
  bool closed_ = false;
};

}  // namespace quarvel::platform
