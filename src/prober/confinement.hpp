// Applies the prober's policy (policy.hpp) once FFmpeg is ready: resource limits, Landlock at
// the running kernel's ABI, and the seccomp filter. Each step that the kernel does not offer is
// skipped; the others still apply, and the result says what holds.
#pragma once

#include <sys/resource.h>

namespace quillmere::prober {

struct confinement {
  int landlockAbi = 0;  // the Landlock ABI whose rights are all handled; 0: none in force
  bool seccomp = false;
};

// Caps the address space, dies with the process that started it, and confines the prober for
// good. Call once, before the first file: FFmpeg's first use needs nothing the policy forbids.
confinement confine();

// Gives each file `seconds` of CPU past those used before it; a file that takes more ends the
// prober (SIGXCPU), which costs only that file.
class CpuBudget {
 public:
  explicit CpuBudget(int seconds);
  // Before each file. The limit is whole seconds, so most files find it already where it must
  // be and cost one getrusage, not three calls.
  void arm();

 private:
  rlim_t seconds_;
  rlim_t hard_ = RLIM_INFINITY;
  rlim_t armed_ = 0;  // the soft limit set last; 0: none yet
};

}  // namespace quillmere::prober
