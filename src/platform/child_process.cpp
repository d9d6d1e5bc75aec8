#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "util/deadline.hpp"

extern char** environ;

namespace quillmere {
namespace {

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child's status if it has ended, without waiting.
std::optional<int> tryWait(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid) return status;
  return std::nullopt;
}

// A descriptor that polls readable once the child has ended (-1 where the kernel has none).
// Called directly: this glibc's declaration of pidfd_open lacks C linkage for C++.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// poll(2) wakes at least this often, in milliseconds.
constexpr int kLongestWait = 60'000;

struct SpawnAttributes {
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr;
};

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

Result<pid_t> spawnWith(const std::vector<std::string>& argv, FileActions& fa) {
  // Whatever the companion holds open (sockets, its state files) stays with it, whether or
  // not the code that opened it asked for close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
  if (argv.empty()) return fail("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &fa.actions, &attributes.attr, args.data(), environ);
  if (err != 0) return systemError("exec:", argv[0], err);
  return pid;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  FileActions fa;
  auto pid = spawnWith(argv, fa);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, UniqueFd());
}

Result<ChildProcess> ChildProcess::spawnCapturingOutput(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto pid = spawnWith(argv, fa);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, std::move(readEnd));
}

Result<ChildProcess> ChildProcess::spawnConnected(const std::vector<std::string>& argv) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return systemError("socketpair", "", errno);
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto pid = spawnWith(argv, fa);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, std::move(ours));
}

Result<ChildProcess> ChildProcess::spawnSilenced(const std::vector<std::string>& argv) {
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto pid = spawnWith(argv, fa);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, UniqueFd());
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A child in uninterruptible I/O (a failing disk, a hard network mount) dies only once
    // that I/O ends: waiting for it here would hold the caller as long.
    if (!tryWait(pid_)) std::move(*this).reapInBackground();
  }
}

int ChildProcess::wait() {
  int status = waitFor(pid_);
  pid_ = -1;
  return status;
}

std::optional<int> ChildProcess::waitUntil(std::chrono::steady_clock::time_point deadline,
                                           int wake) {
  UniqueFd pidfd(openPidfd(pid_));
  while (true) {
    if (auto status = tryWait(pid_)) {
      pid_ = -1;
      return status;
    }
    int timeout = millisecondsUntil(deadline, kLongestWait);
    if (timeout == 0) return std::nullopt;
    // Without process descriptors (old kernels, strict sandboxes) look again shortly.
    if (!pidfd) timeout = std::min(timeout, 10);
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (fds[1].revents != 0) return std::nullopt;
  }
}

void ChildProcess::reapInBackground() && {
  pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] { waitFor(pid); }).detach();
  } catch (const std::system_error&) {
    waitFor(pid);  // no thread to spare: wait here rather than leave a zombie
  }
}

}  // namespace quillmere
