// Errors as values: every data path returns Result<T> (or Status) instead of
// throwing; an exception means a bug and is left to the crash guard.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarvel::platform {

enum class ErrorKind {
  kGeneric,
  kNotFound,   // a file or record that does not exist
  kTimeout,    // a network operation ran out of time
  kNetwork,    // no reply at all: connect, TLS, proxy, reset
  kHttp,       // a reply with an error status; `code` holds it
  kDryRun,     // nothing was sent on purpose
  kParse,      // input that could not be read
};

struct Error {
  ErrorKind kind = ErrorKind::kGeneric;
  std::string message;
  int code = 0;        // kind-specific, e.g. the HTTP status
  std::string path;    // kind-specific, e.g. the route that was called

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error{kind, std::move(message), 0, {}});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quarvel::platform
