#include "prober/confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "prober/policy.hpp"

// Rights of Landlock ABIs newer than the oldest headers this builds with (those of Debian 12
// stop at ABI 2); the kernel's own ABI says which it knows.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace quillmere::prober {
namespace {

// The newest ABI whose rights this code knows; ABI 7 added logging flags, no rights.
constexpr int kNewestAbi = 7;

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;  // the sanitizers reserve terabytes of shadow address space up front
#else
  return false;
#endif
}

// The kernel's struct landlock_ruleset_attr at its largest; older kernels are given the part
// they know (handled_access_fs from ABI 1, handled_access_net from 4, scoped from 6).
struct rulesetAttr {
  std::uint64_t handledFs = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
};

rulesetAttr handledRights(int abi) {
  rulesetAttr r;
  r.handledFs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) r.handledFs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) r.handledFs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 4) r.handledNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (abi >= 5) r.handledFs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  if (abi >= 6) r.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  return r;
}

std::size_t rulesetSize(int abi) {
  if (abi >= 6) return sizeof(rulesetAttr);
  if (abi >= 4) return offsetof(rulesetAttr, scoped);
  return offsetof(rulesetAttr, handledNet);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The raw system calls: this glibc has no wrappers for them. Returns the ABI in force, or 0.
int restrictFileSystemAndNetwork() {
  const long kernelAbi =
      ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (kernelAbi < 1) return 0;  // no Landlock in this kernel, or it is turned off
  const int abi = kernelAbi < kNewestAbi ? static_cast<int>(kernelAbi) : kNewestAbi;
  const rulesetAttr ruleset = handledRights(abi);
  Fd rules(
      static_cast<int>(::syscall(__NR_landlock_create_ruleset, &ruleset, rulesetSize(abi), 0)));
  if (rules.get() < 0) return 0;
  for (const char* folder : policy::readableFolders()) {
    Fd at(::open(folder, O_PATH | O_CLOEXEC));
    if (at.get() < 0) continue;  // not on this system
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    beneath.parent_fd = at.get();
    if (::syscall(__NR_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0)) {
      return 0;
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
  return ::syscall(__NR_landlock_restrict_self, rules.get(), 0) == 0 ? abi : 0;
}

struct FilterRelease {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

bool filterSystemCalls() {
  std::unique_ptr<void, FilterRelease> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) return false;
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (const policy::allowedCall& call : policy::allowedCalls()) {
    const int nr = seccomp_syscall_resolve_name(call.name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    int r;
    if (call.arg < 0) {
      r = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0);
    } else {
      const std::uint64_t mask = call.mask;
      const std::uint64_t value = call.ownPid ? pid : call.value;
      // Filled by hand: SCMP_CMP is a C compound literal.
      scmp_arg_cmp cmp{};
      cmp.arg = static_cast<unsigned>(call.arg);
      cmp.op = SCMP_CMP_MASKED_EQ;
      cmp.datum_a = mask;
      cmp.datum_b = value;
      r = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, nr, 1, &cmp);
    }
    if (r != 0) return false;
  }
  for (const char* name : policy::unsupportedCalls()) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0) != 0) return false;
  }
  return seccomp_load(ctx.get()) == 0;
}

}  // namespace

confinement confine() {
  // A companion that is killed cannot end the prober; this takes it along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!sanitized()) {
    rlimit space{policy::addressSpace, policy::addressSpace};
    ::setrlimit(RLIMIT_AS, &space);
  }
  // Nothing to dump: a crash is one file's lost values.
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  confinement in;
  in.landlockAbi = restrictFileSystemAndNetwork();
  in.seccomp = filterSystemCalls();
  return in;
}

CpuBudget::CpuBudget(int seconds) : seconds_(static_cast<rlim_t>(seconds)) {
  if (rlimit cpu{}; ::getrlimit(RLIMIT_CPU, &cpu) == 0) hard_ = cpu.rlim_max;
}

void CpuBudget::arm() {
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) != 0) return;
  const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  rlim_t soft = spent + seconds_;
  if (hard_ != RLIM_INFINITY && soft > hard_) soft = hard_;
  if (soft == armed_) return;
  const rlimit cpu{soft, hard_};
  if (::setrlimit(RLIMIT_CPU, &cpu) == 0) armed_ = soft;
}

}  // namespace quillmere::prober
