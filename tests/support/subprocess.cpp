/*
 * Runs programs as children for tests, with their output captured in files. Child forks and execs
 * argv[0] as a path, sending stdout and stderr to files in its own ScratchDir and stdin from
 * /dev/null. Wait polls waitpid and caches the status so later calls and the destructor see it,
 * and WaitForStderr rereads the stderr file until a predicate holds. RunProcess combines these and
 * kills a child that outlives its timeout.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarvel::testing {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
  // Failure throws, so a constructed ScratchDir always names a real directory.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ProxyBinary() {
  const char* dir = std::getenv("QUARVEL_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/quarvel-proxy";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The initializers read dir_, which is declared before the path members and so is built first;
// args points into the by-value argv, which stays alive through the fork.
Child::Child(std::vector<std::string> argv, std::string cwd)
    : out_path_(dir_ / "stdout"), err_path_(dir_ / "stderr") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Any failure in the child leaves through _exit(127), so no destructors or atexit handlers of
  // the parent's objects run there; execv does not search PATH.
  if (pid_ == 0) {
    // The test runner may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The output files are opened before chdir, so a relative cwd does not move them.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // status_ < 0 means nothing has been reaped yet; the blocking waitpid after SIGKILL leaves no
  // zombie.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::Signal(int sig) {
  if (status_ < 0) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // A pid can be reaped only once, so the cached status is what repeated calls return. Example:
  // exit(2) gives 2, SIGKILL (9) gives 137.
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::WaitForStderr(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(Stderr())) return true;
    // A zero-timeout Wait checks for exit; after exit the file is read once more, since the child
    // may have written the text just before ending.
    if (Wait(std::chrono::milliseconds(0)) >= 0) return pred(Stderr());
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult RunProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                         std::string cwd) {
  Child child(std::move(argv), std::move(cwd));
  ProcessResult r;
  r.status = child.Wait(timeout);
  // After a timeout the child is killed and reaped, but r.status stays -1.
  if (r.status < 0) {
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(5));
  }
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n', so a trailing line feed adds no empty last line; a '\r' stays in the
  // line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quarvel::testing
