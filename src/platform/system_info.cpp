/*
 * Gives the system and architecture as constants fixed at compile time, and asks the system for
 * the host name on every call.
 */
#include "platform/system_info.hpp"

#include <limits.h>
#include <unistd.h>

namespace quillmere {

std::string_view platformName() {
  return "linux";
}

std::string_view architectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
#error "unknown processor architecture: add its service name here"
#endif
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The call never gets the last, zeroed byte, so even a name cut short ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace quillmere
