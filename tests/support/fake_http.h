// In-process stand-ins for the server's request body and response writer.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/http.h"

namespace quarvel::testing {

// Serves `data` in chunks of at most `chunk` bytes; optionally fails after
// the data instead of ending cleanly.
class FakeBody : public platform::BodyReader {
 public:
  explicit FakeBody(std::string data, size_t chunk = SIZE_MAX,
                    std::optional<std::string> failAtEnd = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}

  platform::Result<size_t> Read(char* dst, size_t max) override {
    if (pos_ == data_.size()) {
      if (failAtEnd_) return platform::Fail(*failAtEnd_, platform::ErrorKind::kNetwork);
      return 0;
    }
    size_t n = std::min({max, chunk_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<std::string> failAtEnd_;
  size_t pos_ = 0;
};

class FakeResponseWriter : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  // The status the client sees: 200 when the handler wrote nothing.
  int Status() const { return status == 0 ? 200 : status; }

  platform::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace quarvel::testing
