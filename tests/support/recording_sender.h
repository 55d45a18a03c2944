// A Sender that records what submissions hand it instead of talking to a
// backend, and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/sender.h"
#include "wire/config.h"
#include "wire/config_cache.h"

namespace quarvel::testing {

class RecordingSender : public Sender {
 public:
  struct Post {
    std::string path;
    SendHeaders headers;
    std::string metadata;  // the metadata field's text
    MultipartParts parts;  // the application fields as given (before encoding)
    bool encode = false;
  };

  // Reply for the next Send calls, in order; when none is queued, `fallback`.
  void QueueReply(platform::Result<std::string> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  platform::Result<std::string> fallback = std::string("{}");
  // Called inside Send (after recording), e.g. to observe ordering.
  std::function<void(const Post&)> onSend;

  std::vector<Post> Posts(std::string_view path = "") {
    std::lock_guard lock(mu_);
    std::vector<Post> out;
    for (const auto& p : posts_)
      if (path.empty() || p.path == path) out.push_back(p);
    return out;
  }

  bool BackendDown() override { return false; }
  std::shared_ptr<HttpClient> Client() override { return nullptr; }
  void Encode(std::string& out, std::string_view data) override { out.append(data); }
  bool HasRecentBackendErrors() override { return false; }
  void ResetRecentErrors() override {}

  // The body is a token that Send maps back to the recorded fields.
  MultipartBody GenerateMultipartBody(std::string_view metadata, const MultipartParts& parts,
                                      bool encode) override {
    std::lock_guard lock(mu_);
    pending_.push_back(Post{"", {}, std::string(metadata), parts, encode});
    return {"body-" + std::to_string(pending_.size() - 1),
            "multipart/form-data; boundary=b" + std::to_string(pending_.size() - 1)};
  }

  platform::Result<std::string> Send(std::string_view payload, std::string_view path,
                                     const SendHeaders& headers) override {
    Post post;
    platform::Result<std::string> reply;
    {
      std::lock_guard lock(mu_);
      const size_t idx = std::stoul(std::string(payload.substr(5)));
      post = pending_.at(idx);
      post.path = std::string(path);
      post.headers = headers;
      posts_.push_back(post);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        reply = fallback;
      }
    }
    if (onSend) onSend(post);
    return reply;
  }

 private:
  std::mutex mu_;  // guards the members below
  std::vector<Post> pending_;
  std::vector<Post> posts_;
  std::deque<platform::Result<std::string>> replies_;
};

// For a test's lifetime: a fresh RecordingSender as the process's sender
// and an empty config cache; `conf` and the previous sender come back, and
// the cache is emptied again, when it goes away.
class RecordingSenderScope {
 public:
  RecordingSenderScope() {
    sender = recorder;
    clearConfigsForTesting();
  }
  ~RecordingSenderScope() {
    conf = savedConf_;
    sender = savedSender_;
    clearConfigsForTesting();
  }
  RecordingSenderScope(const RecordingSenderScope&) = delete;
  RecordingSenderScope& operator=(const RecordingSenderScope&) = delete;

 private:
  Config savedConf_ = conf;
  std::shared_ptr<Sender> savedSender_ = sender;

 public:
  // Tests may swap in another one (and install it as `sender`) at any time.
  std::shared_ptr<RecordingSender> recorder = std::make_shared<RecordingSender>();
};

}  // namespace quarvel::testing
