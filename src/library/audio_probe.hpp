// Asks the external `ffprobe` program for a track's duration, bit rate, sample rate, channel
// count and codec, one run per file: the fall-back of a scan that has no prober (scan_probe.hpp).
// One child at a time per caller; no shared state, so any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "library/probe_reply.hpp"

namespace quillmere {

struct probeOptions {
  // Directories searched for "ffprobe", ":"-separated; nothing means the PATH environment
  // variable of the moment.
  std::optional<std::string> searchPath;
  // Tried in order when the search path has no probe.
  std::vector<std::string> fallbacks = {"/usr/local/bin/ffprobe"};
  // From the start of the run; a probe still running then is killed.
  std::chrono::milliseconds deadline = std::chrono::seconds(8);
  // A probe still running when this fires is killed at once and gives no values.
  std::stop_token stop;
};

// Replies longer than this are refused whole.
inline constexpr std::size_t probeOutputLimit = 65'536;

// The probe to run: the first executable regular file named "ffprobe" in an absolute directory
// of the search path, else the first fallback that exists and is not a directory.
std::optional<std::string> findProbe(const probeOptions& options = {});

// Probes the file at the absolute `path`. Every failure (no probe, a probe that cannot start,
// fails, is killed, overruns the deadline or the output limit, or answers unusably) gives no
// values; nothing is reported.
audioProperties probeAudio(const std::string& path, const probeOptions& options = {});

}  // namespace quillmere
