// PreviousExceptionInfo: the exception an error or stack frame was chained to.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

struct PreviousExceptionInfo {
  std::string Type;     // "type"
  std::string Message;  // "message"
  int64_t Code = 0;     // "code"

  bool operator==(const PreviousExceptionInfo&) const = default;
};

}  // namespace quarvel
