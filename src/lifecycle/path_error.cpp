#include "lifecycle/path_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace quarvel {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  // "No such file or directory" -> "no such file or directory", keeping
  // acronyms such as "I/O error" as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace quarvel
