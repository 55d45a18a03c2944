/*
 * Reads multipart bodies as a stream and parses the MIME media types and parameters that describe
 * them. A MultipartReader pulls bytes from a BodyReader into one buffer. NextPart finds the next
 * delimiter line and parses that part's headers; Read, ReadPartInto or DiscardPart then consume
 * content until ScanBuffer reports the next delimiter, which stays buffered for NextPart. The
 * first error is stored and returned by later calls. ParseMultipartForm drives this loop under a
 * byte budget, keeping plain values and recording only the size of file parts.
 */
#include "platform/multipart_reader.h"

#include <algorithm>
#include <cstring>

namespace quarvel::platform {

namespace {

// strchr also matches the terminating NUL of its set, so '\0' must be excluded explicitly.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Token characters are printable ASCII other than space, DEL and the tspecials.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; false when neither stands at the front.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    auto tok = ConsumeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
  }
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // unterminated
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two hex digits after it; a%20b gives "a b". A truncated or non-hex escape fails
    // the whole decode.
    if (i + 2 >= s.size()) return false;
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// RFC 2231 ext-value: charset'language'percent-encoded. Only UTF-8 and
// US-ASCII are understood, as elsewhere.
bool DecodeExtValue(std::string_view v, std::string& out) {
  // The language between the two apostrophes is ignored, and the charset is compared
  // case-insensitively; utf-8'en'a%20b decodes to "a b".
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  auto charset = LowerAscii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return PercentDecode(v.substr(q2 + 1), out);
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  // The media type is whatever comes before the first ';', trimmed. It must be one token or
  // token/token, and it is stored lowercased.
  auto semi = text.find(';');
  auto base = TrimSpace(text.substr(0, semi));
  if (base.empty()) return platform::Fail("mime: no media type", ErrorKind::kParse);
  {
    std::string_view b = base;
    auto major = ConsumeToken(b);
    if (major.empty()) return platform::Fail("mime: no media type", ErrorKind::kParse);
    if (!b.empty()) {
      if (b.front() != '/')
        return platform::Fail("mime: expected slash after first token", ErrorKind::kParse);
      b.remove_prefix(1);
      if (ConsumeToken(b).empty())
        return platform::Fail("mime: expected token after slash", ErrorKind::kParse);
      if (!b.empty())
        return platform::Fail("mime: unexpected content after media subtype", ErrorKind::kParse);
    }
  }
  mt.type = LowerAscii(base);

  // Continued parameters (name*0, name*1*, ...) are collected first and
  // joined at the end.
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> continued;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  // Each round reads one ;name=value pair. Names are lowercased, so Name and name count as
  // duplicates.
  for (;;) {
    SkipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return platform::Fail("mime: invalid media parameter", ErrorKind::kParse);
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (TrimSpace(rest).empty()) break;  // trailing semicolons are tolerated
    auto name = LowerAscii(ConsumeToken(rest));
    SkipSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=')
      return platform::Fail("mime: invalid media parameter", ErrorKind::kParse);
    rest.remove_prefix(1);
    SkipSpace(rest);
    std::string value;
    if (!ConsumeValue(rest, value))
      return platform::Fail("mime: invalid media parameter", ErrorKind::kParse);

    auto star = name.find('*');
    if (star == std::string::npos) {
      if (!mt.params.emplace(name, std::move(value)).second)
        return platform::Fail("mime: duplicate parameter name", ErrorKind::kParse);
      continue;
    }
    std::string baseName = name.substr(0, star);
    std::string_view suffix = std::string_view(name).substr(star);
    // name* carries an RFC 2231 ext-value, stored under the bare name. One that cannot be decoded,
    // because of an unknown charset or a bad escape, is dropped without error.
    if (suffix == "*") {
      std::string decoded;
      if (!DecodeExtValue(value, decoded)) continue;  // undecodable: ignored
      if (!mt.params.emplace(baseName, std::move(decoded)).second)
        return platform::Fail("mime: duplicate parameter name", ErrorKind::kParse);
      continue;
    }
    // "*N" or "*N*"
    suffix.remove_prefix(1);
    bool encoded = !suffix.empty() && suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    // The index must be one to four digits with no leading zero: name*0 through name*9999 are
    // accepted, and name*01 fails.
    if (suffix.empty() || suffix.size() > 4 ||
        !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (suffix.size() > 1 && suffix.front() == '0'))
      return platform::Fail("mime: invalid media parameter", ErrorKind::kParse);
    int idx = std::stoi(std::string(suffix));
    if (!continued[baseName].emplace(idx, std::make_pair(std::move(value), encoded)).second)
      return platform::Fail("mime: duplicate parameter name", ErrorKind::kParse);
  }
  // Pieces are joined in ascending index order, since std::map keeps them sorted. A gap stops the
  // join and keeps what came before it, and a piece that fails to decode drops the whole value. A
  // name already set by a plain or ext-value parameter takes precedence over its continuation.
  for (auto& [name, pieces] : continued) {
    if (mt.params.contains(name)) continue;
    std::string joined;
    bool ok = true;
    int expect = 0;
    for (auto& [idx, piece] : pieces) {
      if (idx != expect++) break;  // a gap ends the value
      std::string part;
      if (piece.second) {
        // Only piece 0 carries the charset'language' prefix; later encoded pieces are plain
        // percent-encoding.
        if (idx == 0) {
          ok = DecodeExtValue(piece.first, part);
        } else {
          ok = PercentDecode(piece.first, part);
        }
        if (!ok) break;
      } else {
        part = piece.first;
      }
      joined += part;
    }
    if (ok && expect > 0) mt.params.emplace(name, std::move(joined));
  }
  return mt;
}

// ---------------------------------------------------------------------------

MultipartReader::MultipartReader(BodyReader& body, std::string boundary,
                                 MultipartReaderOptions options)
    : body_(body),
      nlDashBoundary_("\r\n--" + boundary),
      dashBoundary_("--" + boundary),
      maxHeaderBytes_(options.maxHeaderBytes),
      headersLeft_(options.maxHeaders) {
  // The buffer must hold a whole delimiter with its look-ahead.
  buf_.resize(std::max(options.bufferSize, 2 * boundary.size() + 64));
}

// Only the first error is stored. NextPart, Read, ReadPartInto and DiscardPart check failed_ first
// and return that stored error from then on.
Error MultipartReader::Fail(Error e) {
  if (!failed_) failed_ = std::make_unique<Error>(e);
  inPart_ = false;
  return e;
}

// Returns true while the buffer holds bytes or may gain more, and false once the body is
// exhausted. Unread bytes [pos_, end_) are moved to the front before reading, which shifts every
// offset, so the cached scan is invalidated first.
Result<bool> MultipartReader::Fill() {
  scanValid_ = false;
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return true;  // full: the caller works with what it has
  auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// Appends bytes up to and including the next LF, refilling as needed; max counts the LF too. The
// line lacks an LF only at the end of the body, and it comes back empty when nothing was left,
// which callers treat as EOF.
Status MultipartReader::ReadLine(std::string& line, size_t max) {
  line.clear();
  for (;;) {
    std::string_view avail(buf_.data() + pos_, end_ - pos_);
    auto lf = avail.find('\n');
    size_t take = lf == std::string_view::npos ? avail.size() : lf + 1;
    // The check runs before anything is consumed, so a line that is too long leaves pos_ where it
    // was.
    if (line.size() + take > max)
      return platform::Fail("multipart: line too long", ErrorKind::kParse);
    line.append(avail.substr(0, take));
    pos_ += take;
    if (lf != std::string_view::npos) return {};
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};  // last bytes of the body, no LF
  }
}

// Accepts --boundary, optional blanks, then the current line ending. With boundary xyz, "--xyz
// \r\n" matches and --xyzq\r\n does not.
bool MultipartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  auto rest = line.substr(dashBoundary_.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // A body whose first delimiter ends in a bare LF uses bare LFs throughout.
  if (partsRead_ == 0 && rest == "\n") {
    // From here on, content scans look for \n--xyz instead of \r\n--xyz.
    nl_ = "\n";
    nlDashBoundary_ = "\n" + dashBoundary_;
  }
  return rest == nl_;
}

// The closing delimiter is --boundary-- followed by optional blanks and then the line ending or
// nothing, as when the body ends right after it.
bool MultipartReader::IsFinalDelimiter(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || !line.substr(dashBoundary_.size()).starts_with("--"))
    return false;
  auto rest = line.substr(dashBoundary_.size() + 2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.empty() || rest == nl_;
}

// Returns a pointer to part_, which the next call overwrites, or nullptr after the closing
// delimiter.
Result<const MultipartPart*> MultipartReader::NextPart(size_t maxHeaderBytes) {
  if (failed_) return std::unexpected(*failed_);
  if (done_) return nullptr;
  if (inPart_) {
    auto d = DiscardPart();
    if (!d) return std::unexpected(d.error());
  }
  bool expectNewPart = false;
  std::string line;
  for (;;) {
    if (auto st = ReadLine(line, buf_.size()); !st) return std::unexpected(Fail(st.error()));
    // ReadLine returns an empty line only when the body has ended.
    if (line.empty()) {
      return std::unexpected(
          Fail(Error{ErrorKind::kParse, "multipart: NextPart: unexpected EOF", 0, {}}));
    }
    if (IsDelimiterLine(line)) {
      ++partsRead_;
      // A caller limit of 0 adds no cap; otherwise the smaller of the two limits applies.
      auto limit = maxHeaderBytes ? std::min(maxHeaderBytes, maxHeaderBytes_) : maxHeaderBytes_;
      if (auto st = ReadHeaders(limit); !st) return std::unexpected(Fail(st.error()));
      inPart_ = true;
      partAtStart_ = true;
      scanValid_ = false;
      return &part_;
    }
    if (IsFinalDelimiter(line)) {
      done_ = true;
      return nullptr;
    }
    if (expectNewPart) {
      return std::unexpected(Fail(Error{
          ErrorKind::kParse, "multipart: expecting a new Part; got line \"" + line + "\"", 0, {}}));
    }
    if (partsRead_ == 0) continue;  // preamble
    // Content scans stop at the line ending in front of --boundary, so after a part the first line
    // read is that bare line ending, and the next line must then be a delimiter.
    if (line == nl_) {
      expectNewPart = true;
      continue;
    }
    return std::unexpected(Fail(
        Error{ErrorKind::kParse, "multipart: unexpected line in Next(): \"" + line + "\"", 0, {}}));
  }
}

Status MultipartReader::ReadHeaders(size_t maxBytes) {
  // Resetting part_ ensures that no header or name from the previous part survives.
  part_ = MultipartPart{};
  partHeaderBytes_ = 0;
  std::string line;
  std::string name, value;
  bool have = false;
  auto flush = [&]() -> Status {
    if (!have) return {};
    // headersLeft_ is only decremented here and never reset, so the header limit covers every part
    // this reader reads.
    if (headersLeft_ == 0) return platform::Fail("multipart: too many headers", ErrorKind::kParse);
    --headersLeft_;
    part_.header_.Add(std::move(name), std::string(TrimSpace(value)));
    have = false;
    return {};
  };
  for (;;) {
    // room is what this part's header block may still use; each line counts together with its line
    // ending.
    size_t room = maxBytes - partHeaderBytes_;
    if (auto st = ReadLine(line, room); !st) {
      // ReadLine's length error is recognised by its message and reported as the message being too
      // large.
      if (st.error().message == "multipart: line too long")
        return platform::Fail("multipart: message too large", ErrorKind::kParse);
      return st;
    }
    partHeaderBytes_ += line.size();
    if (line.empty() || line.back() != '\n')
      return platform::Fail("multipart: unexpected EOF in part headers", ErrorKind::kParse);
    std::string_view l(line);
    l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    // A line starting with a blank continues the previous header's value, joined with one space;
    // such a line cannot come first.
    if (l.front() == ' ' || l.front() == '\t') {
      if (!have) return platform::Fail("malformed MIME header initial line: " + std::string(l),
                                       ErrorKind::kParse);
      value += ' ';
      value += TrimSpace(l);
      continue;
    }
    if (auto st = flush(); !st) return st;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return platform::Fail("malformed MIME header line: " + std::string(l), ErrorKind::kParse);
    auto key = l.substr(0, colon);
    if (!std::all_of(key.begin(), key.end(), IsTokenChar))
      return platform::Fail("malformed MIME header line: " + std::string(l), ErrorKind::kParse);
    name.assign(key);
    value.assign(l.substr(colon + 1));
    have = true;
  }
  if (auto st = flush(); !st) return st;

  // Content-Disposition is parsed with the media-type rules. name is taken only for form-data,
  // while filename is taken from any disposition type.
  if (auto cd = part_.header_.Get("Content-Disposition")) {
    // An unreadable disposition leaves the part without name or file name.
    if (auto mt = ParseMediaType(*cd)) {
      if (mt->type == "form-data") {
        if (auto it = mt->params.find("name"); it != mt->params.end()) part_.formName_ = it->second;
      }
      if (auto it = mt->params.find("filename"); it != mt->params.end())
        part_.fileName_ = it->second;
    }
  }
  return {};
}

// ScanBuffer's result is cached as an absolute end offset and reused while pos_ has not passed it.
// For example, a scan finds 100 content bytes and a Read takes 40; the next call returns 60 with
// the same delimiter flag and no rescan.
size_t MultipartReader::ScanContent(bool& atDelimiter) {
  if (scanValid_ && scanEnd_ >= pos_) {
    atDelimiter = scanDelim_;
    return scanEnd_ - pos_;
  }
  size_t avail = ScanBuffer(atDelimiter);
  scanValid_ = true;
  scanDelim_ = atDelimiter;
  scanEnd_ = pos_ + avail;
  return avail;
}

// Returns how many bytes from pos_ are content that can be handed out now; atDelimiter says
// whether a delimiter follows them directly.
size_t MultipartReader::ScanBuffer(bool& atDelimiter) {
  atDelimiter = false;
  std::string_view buf(buf_.data() + pos_, end_ - pos_);
  // What follows a delimiter's text decides whether it is one: blanks or a
  // line end, or "--". 1 = delimiter, 0 = cannot tell yet, -1 = content.
  auto matchAfter = [&](std::string_view b, size_t prefixLen) -> int {
    // At the end of the buffer the answer waits for more input. Once the body has ended, a bare
    // boundary counts as a delimiter and a single trailing '-' counts as content.
    if (b.size() == prefixLen) return eof_ ? 1 : 0;
    char c = b[prefixLen];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      if (b.size() == prefixLen + 1) return eof_ ? -1 : 0;
      if (b[prefixLen + 1] == '-') return 1;
    }
    return -1;
  };
  // An empty part may have its delimiter right after the header block.
  if (partAtStart_ && buf.starts_with(dashBoundary_)) {
    int m = matchAfter(buf, dashBoundary_.size());
    if (m == 1) {
      atDelimiter = true;
      return 0;
    }
    if (m == 0) return 0;
  } else if (partAtStart_ && dashBoundary_.starts_with(buf) && !eof_) {
    return 0;
  }
  size_t from = 0;
  for (;;) {
    // With boundary xyz, in ab\r\n--xyz\r\n the match at 2 is followed by CR, so 2 bytes are
    // content and a delimiter follows them. By contrast, \r\n--xyzq is content, and the search
    // goes on from the next byte.
    auto i = buf.find(nlDashBoundary_, from);
    if (i == std::string_view::npos) break;
    int m = matchAfter(buf.substr(i), nlDashBoundary_.size());
    if (m == 1) {
      atDelimiter = true;
      return i;
    }
    if (m == 0) return i;
    from = i + 1;
  }
  // Keep back a tail that may be the start of a delimiter.
  auto last = buf.rfind(nlDashBoundary_[0]);
  if (last != std::string_view::npos && last >= from &&
      std::string_view(nlDashBoundary_).starts_with(buf.substr(last)))
    return last;
  return buf.size();
}

// Copies up to max content bytes. Returns 0 at the end of the part, when no part is open, or when
// max is 0.
Result<size_t> MultipartReader::Read(char* dst, size_t max) {
  if (failed_) return std::unexpected(*failed_);
  if (!inPart_ || max == 0) return 0;
  for (;;) {
    bool atDelimiter = false;
    size_t avail = ScanContent(atDelimiter);
    if (avail > 0) {
      size_t n = std::min(avail, max);
      std::memcpy(dst, buf_.data() + pos_, n);
      pos_ += n;
      partAtStart_ = false;
      return n;
    }
    if (atDelimiter) {
      inPart_ = false;  // the delimiter stays for NextPart
      return 0;
    }
    // A body that ends inside a part is an error, stored through Fail.
    if (eof_) {
      return std::unexpected(
          Fail(Error{ErrorKind::kParse, "multipart: unexpected EOF in part", 0, {}}));
    }
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()));
  }
}

// Appends the rest of the part to out, at most limit bytes; content beyond the limit fails. With
// limit 10 and 15 bytes available, 10 are appended and the call fails.
Status MultipartReader::ReadPartInto(std::string& out, size_t limit) {
  size_t taken = 0;
  for (;;) {
    if (failed_) return std::unexpected(*failed_);
    if (!inPart_) return {};
    bool atDelimiter = false;
    size_t avail = ScanContent(atDelimiter);
    if (avail > 0) {
      // Append straight from the buffer: no intermediate copy.
      size_t n = std::min(avail, limit - taken);
      out.append(buf_.data() + pos_, n);
      pos_ += n;
      taken += n;
      partAtStart_ = false;
      if (n < avail) return platform::Fail("multipart: message too large", ErrorKind::kParse);
      continue;
    }
    if (atDelimiter) {
      inPart_ = false;
      return {};
    }
    if (eof_) {
      return std::unexpected(
          Fail(Error{ErrorKind::kParse, "multipart: unexpected EOF in part", 0, {}}));
    }
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()));
  }
}

// Skips the rest of the current part and returns how many content bytes it held.
Result<uint64_t> MultipartReader::DiscardPart() {
  uint64_t total = 0;
  for (;;) {
    if (failed_) return std::unexpected(*failed_);
    if (!inPart_) return total;
    bool atDelimiter = false;
    size_t avail = ScanContent(atDelimiter);
    if (avail > 0) {
      pos_ += avail;
      total += avail;
      partAtStart_ = false;
      continue;
    }
    if (atDelimiter) {
      inPart_ = false;
      return total;
    }
    if (eof_) {
      return std::unexpected(
          Fail(Error{ErrorKind::kParse, "multipart: unexpected EOF in part", 0, {}}));
    }
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()));
  }
}

// For multipart/form-data; boundary=xyz the reader is built with boundary xyz. multipart/mixed is
// accepted only when allowMixed is set, and a missing or empty boundary fails.
Result<std::unique_ptr<MultipartReader>> OpenMultipart(std::string_view contentType,
                                                       BodyReader& body, bool allowMixed,
                                                       MultipartReaderOptions options) {
  if (contentType.empty())
    return platform::Fail("request Content-Type isn't multipart/form-data", ErrorKind::kParse);
  auto mt = ParseMediaType(contentType);
  if (!mt || !(mt->type == "multipart/form-data" || (allowMixed && mt->type == "multipart/mixed")))
    return platform::Fail("request Content-Type isn't multipart/form-data", ErrorKind::kParse);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty())
    return platform::Fail("no multipart boundary param in Content-Type", ErrorKind::kParse);
  return std::make_unique<MultipartReader>(body, it->second, options);
}

// ---------------------------------------------------------------------------

const std::string* MultipartForm::FirstValue(std::string_view name) const {
  // A name with no entry, or with an empty value list, gives nullptr.
  auto it = Value.find(std::string(name));
  if (it == Value.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string* MultipartForm::FirstValue(std::string_view name) {
  auto it = Value.find(std::string(name));
  if (it == Value.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Result<MultipartForm> ParseMultipartForm(MultipartReader& reader, const FormLimits& limits) {
  auto tooLarge = [] { return platform::Fail("multipart: message too large", ErrorKind::kParse); };
  MultipartForm form;
  // Budget shared by the plain fields; header blocks must fit into what is left.
  size_t budget = limits.maxMemory + limits.extraValueBytes;
  size_t partsLeft = limits.maxParts;
  for (;;) {
    // The remaining budget caps each header block. It is kept at least 1 because NextPart treats a
    // limit of 0 as no cap.
    auto next = reader.NextPart(std::max<size_t>(budget, 1));
    if (!next) return std::unexpected(next.error());
    const MultipartPart* part = *next;
    if (!part) break;
    // Parts without a form name also count against maxParts, since this check comes before they
    // are skipped.
    if (partsLeft == 0) return tooLarge();
    --partsLeft;
    if (part->FormName().empty()) continue;  // skipped; NextPart drops its content
    const std::string& name = part->FormName();
    // Each named part first costs its name length plus kPartOverhead. A plain value may then use
    // at most what remains, and its bytes are subtracted too.
    size_t cost = name.size() + FormLimits::kPartOverhead;
    if (cost > budget) return tooLarge();
    budget -= cost;
    if (!part->IsFile()) {
      std::string value;
      auto st = reader.ReadPartInto(value, budget);
      if (!st) return std::unexpected(st.error());
      budget -= value.size();
      form.Value[name].push_back(std::move(value));
      continue;
    }
    // File parts are never read: count their bytes and drop them.
    FormFile file{part->FileName(), part->header(), 0};
    auto n = reader.DiscardPart();
    if (!n) return std::unexpected(n.error());
    // Only the file's name, header and byte count are kept, and only the part name is charged to
    // the budget.
    file.size = *n;
    form.File[name].push_back(std::move(file));
  }
  return form;
}

}  // namespace quarvel::platform
