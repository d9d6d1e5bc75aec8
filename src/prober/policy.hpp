// The prober's policy: everything it may do once it parses files it must not trust, in one
// place (policy.cpp). confinement.cpp applies it; nothing else grants a right.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <span>

namespace quillmere::prober::policy {

// Far more than probing an audio file takes; a file that makes FFmpeg allocate past it fails.
inline constexpr rlim_t addressSpace = rlim_t{2} << 30;
// CPU seconds one file may take; the companion gives it eight seconds of wall time anyway.
inline constexpr int cpuSecondsPerFile = 10;

// Folders beneath which files may be read and folders listed. The files to probe are handed
// over open, so no music folder is among them.
std::span<const char* const> readableFolders();

// What FFmpeg may open: the demuxers and protocols of probe_allow_lists.hpp.
const char* demuxers();
const char* protocols();

// One system call the prober may make, when its argument `arg` (if not -1) masked with `mask`
// equals `value`, or equals the prober's own process id when `ownPid` is set.
struct allowedCall {
  const char* name;
  int arg = -1;
  std::uint64_t mask = 0;
  std::uint64_t value = 0;
  bool ownPid = false;
};

// Every call allowed; any other fails with EPERM (see policy.cpp for why not death).
std::span<const allowedCall> allowedCalls();

// Calls that fail with ENOSYS instead, so that the C library falls back on an allowed one.
std::span<const char* const> unsupportedCalls();

}  // namespace quillmere::prober::policy
