/*
 * Moves the process into a new network namespace, trying the root ways first and a user namespace
 * last, and then sets the loopback's up flag, since a new namespace starts with it down. A
 * separate probe tells whether a loopback port is in use.
 */
#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/unique_fd.hpp"

namespace quillmere::test {
namespace {

std::string failure(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// The kernel judges the text when it is written, so the flush is needed for a refusal to show in
// the stream's state.
bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string enterNamespaces() {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
    // Mounts made by the tests (a drive, a full disk) stay inside, and so do their ends.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return {};
  }
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return {};
  // Read before unshare, because the process sees overflow ids until its maps are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Without privileges, setgroups must be denied before gid_map may be written. For uid 1000 the
  // uid map reads "1000 1000 1".
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("unshare", errno);
  // The same ids inside as outside, so that files and bus peers see the same owner.
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeProcFile("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return "the user namespace's id maps could not be written";
  return {};
}

}  // namespace

std::string enterPrivateNetwork() {
  if (auto refused = enterNamespaces(); !refused.empty()) return refused;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("socket", errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting IFF_UP keeps the others.
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
    return failure("read the loopback's flags", errno);
  request.ifr_flags |= IFF_UP;
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0)
    return failure("bring the loopback up", errno);
  return {};
}

// Probes by binding, so a listener sees no connection. SO_REUSEADDR keeps connections lingering in
// TIME_WAIT from counting, while a listening socket still gives EADDRINUSE; other errors give
// false.
bool loopbackPortTaken(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == EADDRINUSE;
}

}  // namespace quillmere::test
