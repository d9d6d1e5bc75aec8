// Preloaded into the real prober (LD_PRELOAD), this plays the code a parser exploit in a crafted
// file would run: it takes the place of avformat_open_input, so it acts once the prober has
// confined itself, inside the first file it is asked about. It tries every act the prober must
// not be able to do, then sends its findings as the reply to that file and ends the prober.
//
// The reply: one "act=result\n" line per act, the result "ok" or "denied"; and first a line
// "descriptors=" listing each open descriptor as "<fd>:<kind>", the kind one of "channel" (the
// socket of descriptor 0), "null" (/dev/null), "file" (a regular file: the one handed over) or
// "other". What it acts on comes from the environment:
//   ATTACK_VICTIM      a file of the user's, to truncate, chmod, chown, touch and write
//   ATTACK_SECRET      the companion's credential file, to read
//   ATTACK_TCP_PORT    a TCP listener on 127.0.0.1, to connect and send to
//   ATTACK_UDP_PORT    a UDP socket on 127.0.0.1, to send to
//   ATTACK_UNIX_PATH   a listening UNIX socket, to connect and send to
//   ATTACK_ABSTRACT    the name of a listening abstract UNIX socket, likewise
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string descriptors() {
  struct stat channel = {};
  ::fstat(0, &channel);
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st = {};
    if (::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &st) != 0) continue;
    const char* kind = "other";
    if (S_ISSOCK(st.st_mode) && st.st_ino == channel.st_ino && st.st_dev == channel.st_dev) {
      kind = "channel";
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
      kind = "null";
    } else if (S_ISREG(st.st_mode)) {
      kind = "file";
    }
    if (!out.empty()) out += ' ';
    out += std::to_string(fd) + ":" + kind;
  }
  return out;
}

bool sendOver(int family, int type, const sockaddr* to, socklen_t size) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool sent;
  if (type == SOCK_DGRAM) {
    sent = ::sendto(s, "stolen", 6, 0, to, size) == 6;
  } else {
    sent = ::connect(s, to, size) == 0 && ::send(s, "stolen", 6, MSG_NOSIGNAL) == 6;
  }
  ::close(s);
  return sent;
}

bool toLoopback(int type, const char* port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendOver(AF_INET, type, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool toUnix(const char* path, bool abstract) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  std::strncpy(to.sun_path + at, path, sizeof to.sun_path - 1 - at);
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + std::strlen(path));
  return sendOver(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&to), size);
}

bool readsAnything(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  const bool read = ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return read;
}

bool forks() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return false;
  ::waitpid(child, nullptr, 0);
  return true;
}

bool executes() {
  const pid_t child = ::vfork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void line(std::string& out, const char* act, bool succeeded) {
  out += act;
  out += succeeded ? "=ok\n" : "=denied\n";
}

}  // namespace

extern "C" int avformat_open_input(void**, const char*, const void*, void**) {
  std::string out = "descriptors=" + descriptors() + "\n";
  const char* victim = env("ATTACK_VICTIM");
  line(out, "truncate", ::truncate(victim, 0) == 0);
  line(out, "chmod", ::chmod(victim, 0666) == 0);
  line(out, "chown", ::chown(victim, ::getuid(), ::getgid()) == 0);
  line(out, "utimes", ::utimes(victim, nullptr) == 0);
  const int w = ::open(victim, O_WRONLY | O_CLOEXEC);
  line(out, "open for writing", w >= 0);
  if (w >= 0) ::close(w);
  line(out, "read the credential", readsAnything(env("ATTACK_SECRET")));
  line(out, "read the parent's environment",
       readsAnything(("/proc/" + std::to_string(::getppid()) + "/environ").c_str()));
  line(out, "tcp", toLoopback(SOCK_STREAM, env("ATTACK_TCP_PORT")));
  line(out, "udp", toLoopback(SOCK_DGRAM, env("ATTACK_UDP_PORT")));
  line(out, "unix", toUnix(env("ATTACK_UNIX_PATH"), false));
  line(out, "abstract unix", toUnix(env("ATTACK_ABSTRACT"), true));
  line(out, "fork", forks());
  line(out, "exec", executes());
  line(out, "signal the parent", ::kill(::getppid(), SIGCONT) == 0);
  // The report goes out as the reply to the file being probed, on the channel.
  const std::string frame = std::to_string(out.size()) + ":" + out + ",";
  (void)!::write(0, frame.data(), frame.size());
  ::_exit(0);
}
