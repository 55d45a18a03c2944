// A Sender for code that posts ready-made bodies (relays, crash reports): it
// records each payload as given and answers with a set outcome.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "delivery/sender.h"

namespace quarvel::testing {

class RawSender : public Sender {
 public:
  struct Call {
    std::string payload, path;
    SendHeaders headers;
  };
  bool BackendDown() override { return false; }
  std::shared_ptr<HttpClient> Client() override { return nullptr; }
  void Encode(std::string&, std::string_view) override {}
  MultipartBody GenerateMultipartBody(std::string_view, const MultipartParts&, bool) override {
    return {};
  }
  bool HasRecentBackendErrors() override { return false; }
  void ResetRecentErrors() override {}
  platform::Result<std::string> Send(std::string_view payload, std::string_view path,
                                     const SendHeaders& headers) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(payload), std::string(path), headers});
    return outcome;
  }

  std::mutex mu;  // guards calls while senders run on other threads
  std::vector<Call> calls;
  platform::Result<std::string> outcome = std::string();
};

}  // namespace quarvel::testing
