// Placeholder until the libcurl sender lands: sends nothing.
#include "delivery/sender.h"

namespace quarvel {
namespace {

class PlaceholderSender final : public Sender {
 public:
  bool BackendDown() override { return false; }
  std::shared_ptr<HttpClient> Client() override { return nullptr; }
  void Encode(std::string&, std::string_view) override {}
  MultipartBody GenerateMultipartBody(std::string_view, const MultipartParts&, bool) override {
    return {};
  }
  bool HasRecentBackendErrors() override { return false; }
  void ResetRecentErrors() override {}
  platform::Result<std::string> Send(std::string_view, std::string_view,
                                     const SendHeaders&) override {
    return platform::Fail("Running in dry mode", platform::ErrorKind::kDryRun);
  }
};

}  // namespace

platform::Result<std::shared_ptr<Sender>> NewHttpSender(std::string, std::string, std::string,
                                                        std::string, bool, bool, bool,
                                                        platform::Logger*, HttpRetryMechanism) {
  return std::make_shared<PlaceholderSender>();
}

}  // namespace quarvel
