// The audio probe of one scan. At the first file that needs it, it chooses the probe
// (probe_choice.hpp), starts the prober and logs which probe is in use and why; it then asks
// that prober about each file, and ends it when the object goes (the scan ends). When no
// prober is found or one cannot be started, every file is probed by its own `ffprobe` run
// (audio_probe.hpp), as before there was a prober.
//
// Each file has the deadline of the options, past which the prober is killed and the file gets
// no values. A prober that crashes, overruns the deadline or the reply limit, or answers
// garbage costs only the file it was on, and says so in one log line (the first 20 of each
// probe; the rest are counted when it ends): the next file gets a fresh prober. The prober is also
// replaced after `restartEvery` files, so that whatever it holds on to between files stays
// bounded. The stop signal kills a running prober at once. Used by one thread at a time; a scan
// reading on several threads gives each its own (scan_readers.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "library/audio_probe.hpp"
#include "library/probe_choice.hpp"
#include "library/prober_process.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

struct scanProbeOptions {
  std::chrono::milliseconds deadline = std::chrono::seconds(8);
  std::stop_token stop;
  std::size_t restartEvery = 10'000;
  // Nothing: chosen from the environment at the first file (chooseProbe()).
  std::optional<probeChoice> choice;
  // Where the per-file `ffprobe` is looked for (probeOptions::searchPath).
  std::optional<std::string> ffprobeSearchPath;
  // Shared by the probes of one scan's readers: only the first to choose logs which probe is
  // in use. Nothing: this probe logs its choice.
  std::shared_ptr<std::atomic<bool>> choiceLogged;
  // Takes the log line that tells which probe is in use, kept from scan to scan so that an
  // unchanged choice is told once; nothing: every scan's line is logged.
  LogWhenChanged* choiceLog = nullptr;
};

class ScanProbe {
 public:
  explicit ScanProbe(scanProbeOptions options = {});
  ~ScanProbe();
  ScanProbe(const ScanProbe&) = delete;
  ScanProbe& operator=(const ScanProbe&) = delete;

  // The audio properties of the file at the absolute `path`; nothing set for what could not be
  // read. Never reports an error. `file`: the file when the caller has it open for reading (it
  // stays the caller's), handed to the prober instead of opening the path again.
  audioProperties probeAudio(const std::string& path, int file = -1);

  // The prober now running, or nothing (not started yet, or `ffprobe` in use).
  std::optional<int> proberPid() const;

 private:
  struct WakeOnStop {
    int fd;
    void operator()() const;
  };

  void choose();
  bool startProber(ProberProcess::clock::time_point deadline, bool log = true);
  void useFfprobe(const std::string& why, bool log = true);
  void tellChoice(std::string line);
  // Logs that the prober gave no values for `path`, and `what` happened.
  void lost(const std::string& path, const std::string& what);

  scanProbeOptions options_;
  UniqueFd stopped_;  // polls readable once the stop signal has fired
  std::optional<std::stop_callback<WakeOnStop>> onStop_;
  bool chosen_ = false;
  std::optional<std::string> program_;  // the prober; nothing once `ffprobe` is in use
  std::optional<ProberProcess> prober_;
  std::size_t loggedLosses_ = 0;
  std::size_t unloggedLosses_ = 0;
};

}  // namespace quillmere
