/*
 * Starts the companion as a child process in an environment built for it and watches it from
 * outside. The constructor writes the stubs, assembles environment and arguments, and spawns; the
 * wait methods poll through eventually(), reading the standard error file or asking waitpid
 * without blocking. They share status_, which is -1 until one of them has reaped the child and
 * then keeps the raw wait status.
 */
#include "support/companion_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillmere::test {
namespace {

// Gives an empty string when the file is missing or empty, so output can be asked for before there
// is some.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::filesystem::path CompanionProcess::binary() {
  return QUILLMERE_BINARY;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition met during the final sleep counts and a timeout of zero still
  // checks once.
  return check();
}

void installStubs(const TempDir& home) {
  std::filesystem::create_directories(home / "bin");
  auto stub = home / "bin" / "xdg-open";
  // The stub adds one line per run, its arguments joined with spaces: a run with a and b records
  // "a b". The temporary stream closes at the end of the statement, so the script is complete
  // before it is made executable.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home / "opened.txt").string()
                      << "'\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
}

std::vector<std::string> openedUrls(const TempDir& home) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(home / "opened.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

CompanionProcess::CompanionProcess(const TempDir& home, std::vector<std::string> args,
                                   std::map<std::string, std::string> env,
                                   std::optional<RunAs> user)
    : home_(home) {
  installStubs(home);
  // Counted over the whole test process, so a second companion in the same home gets files of its
  // own and leaves the first one's output alone.
  static int counter = 0;
  ++counter;
  out_ = home / ("stdout-" + std::to_string(counter) + ".txt");
  err_ = home / ("stderr-" + std::to_string(counter) + ".txt");

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Split at the first '=', as a value may hold more of them: "A=b=c" gives A and "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("QUILLMERE_WEB_ORIGIN");
  vars.erase("DBUS_SESSION_BUS_ADDRESS");
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  vars["HOME"] = home.path().string();
  vars["XDG_CONFIG_HOME"] = (home / "config").string();
  // Icons and other shared data only from the test's home, never a copy installed on the machine.
  vars["XDG_DATA_HOME"] = (home / "data").string();
  vars["XDG_DATA_DIRS"] = (home / "system-data").string();
  vars["PATH"] = (home / "bin").string() + ":" + vars["PATH"];
  // No session bus here: keep the credential in the owner-only file unless a test says otherwise.
  vars["QUILLMERE_CREDENTIAL_STORE"] = "file";
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete: growing it could move the strings and
  // leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = binary().string();
  std::vector<std::string> argvStrings{bin};
  if (user) {
    bin = "/usr/bin/setpriv";
    // The "--" keeps the companion's own options, such as -headless, from being read as setpriv's.
    argvStrings = {bin,
                   "--reuid=" + std::to_string(user->uid),
                   "--regid=" + std::to_string(user->gid),
                   "--clear-groups",
                   "--",
                   binary().string()};
  }
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened in the child before the program starts, thus before setpriv changes the user, so mode
  // 0600 does not stop the companion from writing here.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

CompanionProcess::~CompanionProcess() {
  // Skipped once the child is reaped, since its pid may by then belong to another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool CompanionProcess::waitListening(std::chrono::milliseconds timeout) {
  bool listening = false;
  eventually(
      [&] {
        listening = stderrText().find("listening on 127.0.0.1:41485") != std::string::npos;
        int st;
        if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return listening || status_ >= 0;
      },
      timeout);
  // A child that logged the line and then ended counts as not listening.
  return listening && status_ < 0;
}

int CompanionProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_ < 0) {
    eventually(
        [&] {
          int st;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_ >= 0;
        },
        timeout);
  }
  // A time-out leaves the child running, so the call can be repeated. Otherwise exit code 3 gives
  // 3, and death by SIGTERM (15) gives 143.
  if (status_ < 0) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void CompanionProcess::signal(int sig) {
  ::kill(pid_, sig);
}
std::string CompanionProcess::stderrText() {
  return slurp(err_);
}
std::string CompanionProcess::stdoutText() {
  return slurp(out_);
}

}  // namespace quillmere::test
