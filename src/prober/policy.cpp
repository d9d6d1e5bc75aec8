// The prober reads one open file at a time and answers on its channel. Once confined it may:
//   - read files beneath the system's library folders (Landlock), and nothing else: the files
//     to probe arrive open over the channel, so no music folder, setting or credential is
//     readable, and nothing at all is writable, creatable, truncatable or executable;
//   - make no TCP connection and bind no TCP port (Landlock), reach no abstract socket and
//     signal no process outside itself (Landlock scopes); open no socket of any kind (seccomp);
//   - make only the system calls below (seccomp), measured over a music library and damaged
//     files of every format it reads: reading, memory, threads of its own, time, its own
//     limits and signals. No fork or exec, no chmod, chown, utimes, truncate, no socket.
// A call outside the list fails with EPERM rather than ending the prober: it is refused either
// way, and an unforeseen call on some rare codec path then costs that file's values, as any
// read error does, not a crash and a fresh prober for every such file.
#include "prober/policy.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>

#include <array>

#include "util/probe_allow_lists.hpp"

namespace quillmere::prober::policy {
namespace {

// Merged /usr keeps /lib and /lib64 as links to these; Landlock follows the link when the rule
// is made, so the real folders are what counts.
constexpr std::array<const char*, 4> kReadable = {"/usr/lib", "/usr/lib64", "/lib", "/lib64"};

// No mapping may be made executable: the code the prober runs is mapped at its start.
constexpr std::uint64_t kNotExec = PROT_EXEC;
// Files are opened for reading only (Landlock decides which). O_TMPFILE's own bit, without the
// O_DIRECTORY that the C library's O_TMPFILE carries along.
constexpr std::uint64_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | 020000000;
// A process id, an int.
constexpr std::uint64_t kPid = 0xffff'ffff;

constexpr std::array<allowedCall, 38> kAllowed = {{
    // The channel and the file handed over.
    {"read"},
    {"pread64"},
    {"readv"},
    {"recvmsg"},
    {"write"},
    {"writev"},
    {"lseek"},
    {"fstat"},
    {"newfstatat"},
    {"statx"},
    {"fcntl"},
    {"close"},
    {"openat", 2, kWriting, 0},
    // Memory.
    {"brk"},
    {"mmap", 2, kNotExec, 0},
    {"mprotect", 2, kNotExec, 0},
    {"munmap"},
    {"mremap"},
    {"madvise"},
    // Threads of its own, should a decoder start one (or a sanitizer), their waits and sleeps.
    {"clone", 0, CLONE_THREAD, CLONE_THREAD},
    {"futex"},
    {"set_robust_list"},
    {"rseq"},
    {"sched_yield"},
    {"sched_getaffinity"},
    {"clock_gettime"},
    {"nanosleep"},
    {"clock_nanosleep"},
    {"getrandom"},
    // Its own limits and signals: the CPU budget of each file, abort() and the end.
    {"getrusage"},
    {"getpid"},
    {"gettid"},
    {"prlimit64", 0, kPid, 0},
    {"rt_sigprocmask"},
    {"rt_sigreturn"},
    {"tgkill", 0, kPid, 0, true},
    {"exit"},
    {"exit_group"},
}};

// The C library starts threads with clone3 where the kernel has it, and clone where not.
constexpr std::array<const char*, 1> kUnsupported = {"clone3"};

}  // namespace

std::span<const char* const> readableFolders() {
  return kReadable;
}
const char* demuxers() {
  return probeDemuxers;
}
const char* protocols() {
  return probeProtocols;
}
std::span<const allowedCall> allowedCalls() {
  return kAllowed;
}
std::span<const char* const> unsupportedCalls() {
  return kUnsupported;
}

}  // namespace quillmere::prober::policy
