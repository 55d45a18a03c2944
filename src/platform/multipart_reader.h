// Streaming reader for multipart bodies (RFC 2046 / RFC 7578): parts are read
// one at a time from a BodyReader, their content incrementally, so a caller
// that copies or discards a part never needs the whole body in memory. A form
// parser with memory limits sits on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"

namespace quarvel::platform {

// A body with no bytes, for requests that carry none.
class EmptyBody : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
};

// A parsed media type such as `multipart/form-data; boundary=x`: the type in
// lower case and the parameters keyed by their lower-cased names. RFC 2231
// extended and continued parameters are joined into their plain names.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

Result<MediaType> ParseMediaType(std::string_view text);

// The headers and identity of one part.
class MultipartPart {
 public:
  const Headers& header() const { return header_; }
  // The "name" parameter when the Content-Disposition type is "form-data",
  // otherwise "".
  const std::string& FormName() const { return formName_; }
  // The "filename" parameter of the Content-Disposition, "" when absent.
  const std::string& FileName() const { return fileName_; }
  // Whether the part carries a non-empty file name (a file upload).
  bool IsFile() const { return !fileName_.empty(); }

 private:
  friend class MultipartReader;
  Headers header_;
  std::string formName_;
  std::string fileName_;
};

struct MultipartReaderOptions {
  // Size of the read buffer; grows to fit long boundaries.
  size_t bufferSize = 64 * 1024;
  // Bytes of one part's header block (lines and line ends) before it fails.
  size_t maxHeaderBytes = 1 << 20;
  // Header lines over the whole body before it fails.
  size_t maxHeaders = 10000;
};

// Reads the parts of one body. Not thread-safe; one reader per request.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartReaderOptions options = {});

  // Skips what is left of the current part and moves to the next one. Returns
  // nullptr after the closing delimiter. Errors (a broken delimiter, a
  // truncated body, a read failure) are final: every later call fails too.
  // `maxHeaderBytes`, when non-zero, lowers the header limit for this part.
  Result<const MultipartPart*> NextPart(size_t maxHeaderBytes = 0);

  // Reads content of the current part: the number of bytes, 0 at its end.
  Result<size_t> Read(char* dst, size_t max);
  // Appends the rest of the current part to `out`. Fails without appending
  // beyond `limit` bytes when the part holds more than `limit` bytes, with an
  // error of kind kParse; the part is then positioned after `limit` bytes.
  Status ReadPartInto(std::string& out, size_t limit = SIZE_MAX);
  // Reads and drops the rest of the current part; returns its byte count.
  Result<uint64_t> DiscardPart();

  // Bytes of header lines read for the current part.
  size_t headerBytes() const { return partHeaderBytes_; }

 private:
  // Makes the buffer hold more bytes; false at the end of the body.
  Result<bool> Fill();
  // Reads one line (ending in LF, or the last bytes before the end of the
  // body) of at most `max` bytes into `line`, LF included.
  Status ReadLine(std::string& line, size_t max);
  Status ReadHeaders(size_t maxBytes);
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalDelimiter(std::string_view line) const;
  // Bytes of content available at the front of the buffer, and whether the
  // part's closing delimiter follows them.
  size_t ScanContent(bool& atDelimiter);
  size_t ScanBuffer(bool& atDelimiter);
  Error Fail(Error e);

  BodyReader& body_;
  std::string nl_ = "\r\n";
  std::string nlDashBoundary_;  // nl_ + "--" + boundary
  std::string dashBoundary_;    // "--" + boundary
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  size_t maxHeaderBytes_;
  size_t headersLeft_;
  size_t partsRead_ = 0;
  bool inPart_ = false;        // a part is open and its content not consumed
  bool partAtStart_ = false;   // no content of the current part read yet
  bool done_ = false;          // closing delimiter seen
  // Result of the last content scan, valid until the buffer changes: content
  // ends at scanEnd_, followed by the delimiter when scanDelim_.
  bool scanValid_ = false;
  bool scanDelim_ = false;
  size_t scanEnd_ = 0;
  std::unique_ptr<Error> failed_;
  MultipartPart part_;
  size_t partHeaderBytes_ = 0;
};

// Opens a multipart reader for a body of the given Content-Type: it must be
// multipart/form-data (or multipart/mixed when `allowMixed`) with a non-empty
// boundary parameter. The error texts are "request Content-Type isn't
// multipart/form-data" and "no multipart boundary param in Content-Type".
Result<std::unique_ptr<MultipartReader>> OpenMultipart(std::string_view contentType,
                                                       BodyReader& body, bool allowMixed,
                                                       MultipartReaderOptions options = {});

// Limits of a parsed form.
struct FormLimits {
  // Memory for file parts; they are never read, so their content is dropped
  // once counted and this only sets the extra allowance for plain fields.
  size_t maxMemory = 512 * 1024;
  // Plain fields together may take maxMemory + this; each named part counts
  // its field name's length and kPartOverhead bytes besides its content.
  size_t extraValueBytes = 10 * 1024 * 1024;
  size_t maxParts = 1000;
  static constexpr size_t kPartOverhead = 200;
};

struct FormFile {
  std::string fileName;
  Headers header;
  uint64_t size = 0;  // content bytes, counted and dropped
};

// A parsed multipart/form-data form. Parts without a field name are skipped.
struct MultipartForm {
  // Plain fields (no file name) by field name, values in body order.
  std::unordered_map<std::string, std::vector<std::string>> Value;
  // Parts with a file name, by field name.
  std::unordered_map<std::string, std::vector<FormFile>> File;

  // The first plain value of `name`, or nullptr.
  const std::string* FirstValue(std::string_view name) const;
  std::string* FirstValue(std::string_view name);
};

// Reads a whole form. Fails (kind kParse) when the body is malformed or
// truncated, or breaks a limit ("multipart: message too large"); never holds
// more than the limits allow.
Result<MultipartForm> ParseMultipartForm(MultipartReader& reader, const FormLimits& limits = {});

}  // namespace quarvel::platform
