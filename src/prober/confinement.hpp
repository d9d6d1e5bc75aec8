// Applies the prober's policy (policy.hpp) once FFmpeg is ready: resource limits, Landlock at
// the running kernel's ABI, and the seccomp filter. Each step that the kernel does not offer is
// skipped; the others still apply, and the result says what holds.
#pragma once

namespace quillmere::prober {

struct confinement {
  int landlockAbi = 0;  // the Landlock ABI whose rights are all handled; 0: none in force
  bool seccomp = false;
};

// Caps the address space, dies with the process that started it, and confines the prober for
// good. Call once, before the first file: FFmpeg's first use needs nothing the policy forbids.
confinement confine();

// Gives the next file this many CPU seconds past those used so far; a file that takes more
// ends the prober (SIGXCPU), which costs only that file.
void armCpuBudget(int seconds);

}  // namespace quillmere::prober
