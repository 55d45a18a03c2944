// The crash record the proxy sends to the backend for its own unexpected
// failures. All members are always written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/timestamp.h"
#include "wire/api_key.h"
#include "wire/wire_types.h"

namespace quarvel {

struct Crash {
  platform::Timestamp Time;  // "time", local time with its offset
  std::string Msg;           // "msg"
  List<ApiKey> Applications; // "apps"
  std::string Server;        // "server"
  std::string File;          // "file"
  int64_t Line = 0;          // "line"
  bool operator==(const Crash&) const = default;
};

}  // namespace quarvel
