/*
 * Works out the Linux distribution text. linuxDistributionFromLSBFile first tries the LSB file
 * through parseLSBRelFile. If that gives no complete pair, it lists the file's directory in sorted
 * order and takes the first entry whose name has a supported distribution prefix before
 * "-release", "_release", "-version" or "_version". It then reads that file's first line with
 * parseRelFile. Both parsers read through LineScanner, which buffers reads from a raw descriptor
 * and treats descriptor -1 as empty input.
 */
#include "lifecycle/platform_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace quarvel {
namespace {

// The match is case-insensitive and partial, so the key may sit anywhere in the line; the capture
// is the rest of the line after '=' and any spaces, e.g. "DISTRIB_ID=Ubuntu" gives "Ubuntu".
const RE2& LsbDistributionPattern() {
  static const RE2 re("(?i)(?:DISTRIB_ID\\s*=)\\s*(.*)");
  return re;
}
const RE2& LsbReleasePattern() {
  static const RE2 re("(?i)(?:DISTRIB_RELEASE\\s*=)\\s*(.*)");
  return re;
}
// The capture is the word before the separator. Because \w also matches '_', "debian_version"
// still captures "debian" by backtracking, and "centos-release" captures "centos".
const RE2& ReleaseFileNamePattern() {
  static const RE2 re("(\\w+)[-_](release|version)");
  return re;
}
// For example, "CentOS Linux release 7.9.2009 (Core)" gives "CentOS Linux" and "7.9.2009". Callers
// pass only two outputs, so the parenthesised group is matched but not kept.
const RE2& ReleaseLineFirstForm() {
  static const RE2 re("^(.+) release ([\\d.]+)[^(]*(?:\\((.+)\\))?");
  return re;
}
const RE2& ReleaseLineSecondForm() {
  // The distribution is the run of non-digits, so it may end in spaces, which the caller trims. A
  // line that starts with a digit never matches.
  static const RE2 re("^(\\D+)(?: release )?([\\d.]+)[^(]*(?:\\((.+)\\))?");
  return re;
}

// Reads lines split at '\n', a trailing '\r' removed. A line that does not
// fit a 64 KiB buffer with its line feed, or a read error, ends the input.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}

  // A last line without a line feed is still returned. After Stop, every later call returns
  // nullopt, because the buffer is empty and eof_ is set.
  std::optional<std::string> Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n', start_); nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return Trim(std::move(line));
      }
      // No line feed within kMaxLine unread bytes: the partial line is dropped and the input ends.
      if (buf_.size() - start_ >= kMaxLine) return Stop();
      if (eof_) {
        if (start_ >= buf_.size()) return Stop();
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return Trim(std::move(line));
      }
      Fill();
    }
  }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  static std::string Trim(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::optional<std::string> Stop() {
    eof_ = true;
    buf_.clear();
    start_ = 0;
    return std::nullopt;
  }
  void Fill() {
    // Dropping the consumed prefix keeps the kMaxLine check measured against unread bytes only.
    buf_.erase(0, start_);
    start_ = 0;
    // A descriptor of -1 reads as an empty file, which is how a missing LSB file reaches
    // parseLSBRelFile.
    if (fd_ < 0) {
      eof_ = true;
      return;
    }
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // a read error ends the input like the end of the file
        eof_ = true;
        return;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// For example, "/etc/lsb-release" gives "/etc", "/lsb" gives "/", and a bare "lsb" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::pair<std::string, std::string> parseLSBRelFile(int fd) {
  LineScanner lines(fd);
  std::string dist, release;
  while (auto line = lines.Next()) {
    std::string value;
    // Because of the else, a line that matches the distribution key is not also tested for the
    // release key. Later lines overwrite earlier values until both are set.
    if (RE2::PartialMatch(*line, LsbDistributionPattern(), &value))
      dist = value;
    else if (RE2::PartialMatch(*line, LsbReleasePattern(), &value))
      release = value;
    if (!dist.empty() && !release.empty()) return {dist, release};
  }
  // If only one of the two keys was found, both come back empty.
  return {};
}

std::pair<std::string, std::string> parseRelFile(int fd) {
  LineScanner lines(fd);
  // An empty or unreadable file becomes the empty line. That fails both patterns and yields two
  // empty strings.
  std::string line = lines.Next().value_or("");
  std::string dist, version;
  if (RE2::PartialMatch(line, ReleaseLineFirstForm(), &dist, &version)) return {dist, version};
  if (RE2::PartialMatch(line, ReleaseLineSecondForm(), &dist, &version))
    return {std::string(TrimSpace(dist)), version};
  std::string_view trimmed = TrimSpace(line);
  // Fallback: the first word is the version and the distribution stays empty, e.g. "10.13" gives
  // {"", "10.13"}.
  return {"", std::string(trimmed.substr(0, trimmed.find(' ')))};
}

std::string linuxDistributionFromLSBFile(std::string lsbRelFilePath) {
  if (lsbRelFilePath.empty()) lsbRelFilePath = "/etc/lsb-release";
  {
    Fd lsb{::open(lsbRelFilePath.c_str(), O_RDONLY | O_CLOEXEC)};
    // ENOENT goes on with fd -1, so parsing yields nothing and the directory scan runs; any other
    // open failure ends with "linux".
    if (lsb.fd < 0 && errno != ENOENT) return "linux";
    auto [dist, release] = parseLSBRelFile(lsb.fd);
    if (!dist.empty() && !release.empty()) return dist + " " + release;
  }

  const std::string dir = Dir(lsbRelFilePath);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  // Cleared so that a nonzero errno after the loop marks a readdir failure rather than the end of
  // the listing.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool listFailed = errno != 0;
  ::closedir(d);
  if (listFailed) return "";
  // Sorting makes the chosen release file depend only on byte order of the names, not on directory
  // order.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string captured;
    if (!RE2::PartialMatch(name, ReleaseFileNamePattern(), &captured)) continue;
    // Membership is an exact, case-sensitive comparison against supportedDists.
    if (std::find(supportedDists.begin(), supportedDists.end(), captured) == supportedDists.end())
      continue;
    // Avoids a doubled slash when the directory is the root.
    Fd rel{::open((dir == "/" ? "/" + name : dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
    // A matching file that cannot be opened still names the distribution by its captured prefix,
    // with no version.
    if (rel.fd < 0) return captured;
    auto [dist, version] = parseRelFile(rel.fd);
    // For example, "debian_version" holding "10.13" gives "debian 10.13", while "centos-release"
    // with the line above gives "CentOS Linux 7.9.2009".
    return (dist.empty() ? captured : dist) + " " + version;
  }
  return "";
}

}  // namespace quarvel
