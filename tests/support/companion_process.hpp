// Runs the real quillmere-companion binary for integration tests: a private HOME and
// configuration folder, a PATH whose first entry holds stub programs (an xdg-open that only
// records its arguments), captured standard error, and a polite stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillmere::test {

// An ordinary user for the companion to run as (the tests run as root, whom no file mode
// keeps out).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

class CompanionProcess {
 public:
  // `env` adds to or overrides the environment (an empty value unsets nothing: it sets "").
  // With `user`, the companion runs as that user (through setpriv, which keeps the pid); its
  // home must be that user's to write.
  explicit CompanionProcess(const TempDir& home, std::vector<std::string> args = {"-headless"},
                            std::map<std::string, std::string> env = {},
                            std::optional<RunAs> user = std::nullopt);
  ~CompanionProcess();
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // Waits for the "listening" log line; false if the process ended or time ran out.
  bool waitListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or -1 on time-out, or 128+signal.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  std::string stderrText();  // everything written to standard error so far
  std::string stdoutText();
  pid_t pid() const { return pid_; }

  static std::filesystem::path binary();

 private:
  const TempDir& home_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path out_, err_;
};

// Installs the stub programs under <home>/bin: xdg-open appends its arguments to
// <home>/opened.txt.
void installStubs(const TempDir& home);
// Lines written by the xdg-open stub so far.
std::vector<std::string> openedUrls(const TempDir& home);

// Polls `check` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quillmere::test
