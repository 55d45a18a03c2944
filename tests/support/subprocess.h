// Runs the real binary (or any program) as a child process with its output
// captured in files, bounded in time, and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarvel::testing {

// A fresh directory under the system temp dir, removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// $QUARVEL_BINARY_DIR/quarvel-proxy.
std::string ProxyBinary();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

// A started child; killed (SIGKILL) and reaped on destruction if still running.
class Child {
 public:
  // Starts `argv` in `cwd` (empty: current directory).
  explicit Child(std::vector<std::string> argv, std::string cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status, 128 + signal number if killed, or -1 if it did not end
  // within `timeout` (then it keeps running).
  int Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const { return ReadFile(out_path_); }
  std::string Stderr() const { return ReadFile(err_path_); }
  // Waits until `pred(stderr text)` holds; false on timeout or exit.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout);

 private:
  ScratchDir dir_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct ProcessResult {
  int status = -1;  // as Child::Wait
  std::string out, err;
};

// Runs to completion (killed after `timeout`, status -1 then).
ProcessResult RunProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                         std::string cwd = "");

// Lines of `text` without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace quarvel::testing
