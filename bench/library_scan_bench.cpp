// The library scan on synthetic libraries of real tagged audio, driven by bench/run, which
// compares the figures with `find`, MPD and bare `ffprobe` runs. Subcommands:
//
//   library_scan_bench make LIBRARY SEEDS AUDIO FOLDERS OTHER links|copies
//       writes a library (see audio_library.hpp); SEEDS is scratch space beside it
//   library_scan_bench scan LIBRARY CONFIG_DIR probe|no-probe [RUNS [REFERENCE_COMMAND]]
//       one first scan ("startup") of LIBRARY by a fresh server whose configuration lives in
//       CONFIG_DIR, with resident memory before and after; then RUNS rounds of: the reference
//       command (run by /bin/sh, timed as a whole), the bare folder walk, and scanNow
//       "reconcile", which must end at the change test. "probe"/"no-probe" says whether an
//       ffprobe must or must not be found, so that a wrong PATH cannot skew the figures;
//       "prober" scans with the prober that QUILLMERE_PROBE names, and every file must get
//       its duration. The first scan's CPU time includes the probers'; it is given apart too,
//       with the probers' largest resident peak and the number of readers the scan used
//       (QUILLMERE_SCAN_WORKERS, else one per core).
//   library_scan_bench probe-compare LIBRARY CONFIG_ROOT
//       for each album folder of LIBRARY, alternately first or second: the first scan of that
//       folder alone by a fresh server (configuration in CONFIG_ROOT/<n>), with the probe on
//       PATH; and the probe found on PATH run bare once per audio file, with the arguments
//       probeAudio uses, and nothing else
//
// Each subcommand prints one "RESULT key=value ..." line; progress goes to standard error.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio_library.hpp"
#include "core/server.hpp"
#include "library/audio_probe.hpp"
#include "library/folder_walk.hpp"
#include "library/scan_engine.hpp"
#include "library/scan_readers.hpp"
#include "platform/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// CPU time, user and system, used so far by this process (or by its waited-for children).
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The largest resident peak of the waited-for children (the probers), in KiB.
long childrenPeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A "Vm…:" line of /proc/self/status, in KiB.
long procStatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: library_scan_bench make LIBRARY SEEDS AUDIO FOLDERS OTHER links|copies\n"
      "       library_scan_bench scan LIBRARY CONFIG_DIR probe|no-probe|prober [RUNS [COMMAND]]\n"
      "       library_scan_bench probe-compare LIBRARY CONFIG_ROOT\n");
  return 2;
}

int make(const std::vector<std::string>& args) {
  if (args.size() != 6 || (args[5] != "links" && args[5] != "copies")) return usage();
  quillmere::bench::AudioLibraryShape shape{.audioFiles = std::stoi(args[2]),
                                            .folders = std::stoi(args[3]),
                                            .otherFiles = std::stoi(args[4]),
                                            .hardLinks = args[5] == "links"};
  const auto start = Clock::now();
  quillmere::bench::makeAudioLibrary(args[0], args[1], shape);
  std::printf("RESULT audio=%d folders=%d other=%d seconds=%.1f\n", shape.audioFiles, shape.folders,
              shape.otherFiles, secondsSince(start));
  return 0;
}

int runReference(const std::string& command) {
  auto child = quillmere::ChildProcess::spawn({"/bin/sh", "-c", command});
  if (!child) throw std::runtime_error(child.error().message);
  return child->wait();
}

int scan(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 5 ||
      (args[2] != "probe" && args[2] != "no-probe" && args[2] != "prober")) {
    return usage();
  }
  const bool withProber = args[2] == "prober";
  const char* proberOverride = std::getenv("QUILLMERE_PROBE");
  if (withProber && (!proberOverride || std::string_view(proberOverride) == "ffprobe" ||
                     ::access(proberOverride, X_OK) != 0)) {
    std::fprintf(stderr, "library_scan_bench: \"prober\" needs QUILLMERE_PROBE to name one\n");
    return 2;
  }
  if (!withProber && proberOverride && std::string_view(proberOverride) != "ffprobe") {
    std::fprintf(stderr,
                 "library_scan_bench: QUILLMERE_PROBE names a prober; the run asks for %s\n",
                 args[2].c_str());
    return 2;
  }
  const std::string library = args[0];
  const int runs = args.size() > 3 ? std::stoi(args[3]) : 0;
  const std::string referenceCommand = args.size() > 4 ? args[4] : "";

  const auto probe = quillmere::findProbe();
  if (!withProber && probe.has_value() != (args[2] == "probe")) {
    std::fprintf(stderr, "library_scan_bench: ffprobe %s, but the run asks for %s\n",
                 probe ? probe->c_str() : "is not found", args[2].c_str());
    return 2;
  }

  auto made = quillmere::newServer(fs::path(args[1]) / "companion.json", "http://127.0.0.1:8085");
  if (!made) {
    std::fprintf(stderr, "library_scan_bench: %s\n", made.error().message.c_str());
    return 2;
  }
  quillmere::server& s = **made;
  {
    std::lock_guard lock(s.mu);
    s.config.Folders = {library};
  }
  // Files written moments ago count as settled, as on a library that has long been there.
  s.periods.copySettle = std::chrono::milliseconds(0);

  const long rssIdle = procStatusKiB("VmRSS");
  // One set of buffers for every scan, as the scan worker keeps its own.
  quillmere::scanBuffers buffers;
  auto start = Clock::now();
  const double cpuBefore = cpuSeconds();
  const double childrenCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  quillmere::scanNow(s, quillmere::ScanReason::Startup, buffers);
  // The probers are children, reaped when the scan ends: their CPU time is the scan's too.
  const double selfCpuSeconds = cpuSeconds() - cpuBefore;
  const double childrenCpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - childrenCpuBefore;
  const double firstCpuSeconds = selfCpuSeconds + childrenCpuSeconds;
  const double firstSeconds = secondsSince(start);
  const long rssScanned = procStatusKiB("VmRSS");
  const long rssPeak = procStatusKiB("VmHWM");
  std::shared_ptr<const quillmere::inventory> snapshot;
  std::string phase;
  {
    std::lock_guard lock(s.mu);
    snapshot = s.library.state.Snapshot;
    phase = quillmere::phaseName(s.library.state.Task.Phase);
  }
  const std::size_t files = snapshot->Files ? snapshot->Files->size() : 0;
  const std::size_t issues = snapshot->Issues ? snapshot->Issues->size() : 0;
  if (files == 0 || issues != 0 || phase == "error") {
    std::fprintf(stderr, "library_scan_bench: the first scan found %zu files, %zu issues (%s)\n",
                 files, issues, phase.c_str());
    return 1;
  }
  std::size_t embedded = 0, probed = 0;
  for (const auto& f : *snapshot->Files) {
    if (f->MetadataSource == "embedded") ++embedded;
    if (f->DurationMs > 0) ++probed;
  }
  // What the allocator still holds after the scan's temporaries are freed, given back.
  malloc_trim(0);
  const long rssTrimmed = procStatusKiB("VmRSS");
  std::fprintf(stderr, "  first scan: %zu files in %.2f s (%zu with tags, %zu probed)\n", files,
               firstSeconds, embedded, probed);
  if (withProber && probed != files) {
    std::fprintf(stderr, "library_scan_bench: the prober left %zu files without a duration\n",
                 files - probed);
    return 1;
  }

  // Elapsed and CPU time of each step, in milliseconds; the reference command's CPU time is
  // that of the children it ran.
  struct Timing {
    std::vector<double> elapsed, cpu;
  };
  Timing reference, walk, reconcile;
  auto timed = [](Timing& t, int who, auto&& step) {
    const auto began = Clock::now();
    const double cpuBegan = cpuSeconds(who);
    step();
    t.cpu.push_back((cpuSeconds(who) - cpuBegan) * 1000);
    t.elapsed.push_back(secondsSince(began) * 1000);
  };
  for (int run = 0; run < runs; ++run) {
    if (!referenceCommand.empty()) {
      int status = 0;
      timed(reference, RUSAGE_CHILDREN, [&] { status = runReference(referenceCommand); });
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "library_scan_bench: the reference command failed\n");
        return 1;
      }
    }
    std::size_t walkedFiles = 0;
    timed(walk, RUSAGE_SELF, [&] {
      auto walked = quillmere::libraryscan::Scan(library);
      walkedFiles = walked ? walked->Files.size() : 0;
    });
    if (walkedFiles != files) {
      std::fprintf(stderr, "library_scan_bench: the bare walk disagrees with the scan\n");
      return 1;
    }
    timed(reconcile, RUSAGE_SELF,
          [&] { quillmere::scanNow(s, quillmere::ScanReason::Reconcile, buffers); });
    std::lock_guard lock(s.mu);
    if (s.library.state.Snapshot != snapshot) {
      std::fprintf(stderr, "library_scan_bench: the reconcile scan saw a change and indexed\n");
      return 1;
    }
  }
  if (runs > 0) {
    std::fprintf(stderr,
                 "  reconcile: median %.1f ms, %.1f ms of CPU (reference %.1f ms, %.1f ms of CPU; "
                 "bare walk %.1f ms, %.1f ms of CPU)\n",
                 median(reconcile.elapsed), median(reconcile.cpu), median(reference.elapsed),
                 median(reference.cpu), median(walk.elapsed), median(walk.cpu));
  }

  std::printf(
      "RESULT files=%zu embedded=%zu probed=%zu first_s=%.3f first_cpu_s=%.3f "
      "first_files_per_s=%.0f first_ms_per_file=%.3f rss_idle_kib=%ld rss_scanned_kib=%ld "
      "rss_trimmed_kib=%ld rss_peak_kib=%ld reconcile_ms=%.1f reconcile_cpu_ms=%.1f "
      "reference_ms=%.1f reference_cpu_ms=%.1f walk_ms=%.1f walk_cpu_ms=%.1f runs=%d "
      "first_self_cpu_s=%.3f first_children_cpu_s=%.3f children_peak_kib=%ld readers=%zu\n",
      files, embedded, probed, firstSeconds, firstCpuSeconds,
      static_cast<double>(files) / firstSeconds, firstSeconds * 1000 / static_cast<double>(files),
      rssIdle, rssScanned, rssTrimmed, rssPeak, median(reconcile.elapsed), median(reconcile.cpu),
      median(reference.elapsed), median(reference.cpu), median(walk.elapsed), median(walk.cpu),
      runs, selfCpuSeconds, childrenCpuSeconds, childrenPeakKiB(), quillmere::scanReaderCount());
  return 0;
}

struct ProbeRuns {
  double seconds = 0;
  std::size_t failed = 0;
};

// Runs `probe` once per file, with the arguments probeAudio uses, and reads each reply whole.
ProbeRuns probeEach(const std::string& probe, const quillmere::libraryscan::ScanResult& walked) {
  std::string output;
  std::array<char, 16384> buffer;
  ProbeRuns runs;
  const auto start = Clock::now();
  for (const auto& f : walked.Files) {
    auto child = quillmere::ChildProcess::spawnCapturingOutput(
        {probe, "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,sample_rate,channels,bit_rate,duration:format=duration,bit_rate", "-of",
         "json", walked.Root + "/" + f.RelativePath});
    if (!child) throw std::runtime_error(child.error().message);
    output.clear();
    for (ssize_t n; (n = ::read(child->output(), buffer.data(), buffer.size())) != 0;) {
      if (n < 0 && errno != EINTR) break;
      if (n > 0) output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const int status = child->wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) ++runs.failed;
  }
  runs.seconds = secondsSince(start);
  return runs;
}

// The first scan with the probe against bare probe runs over the same files, one album folder
// at a time and in alternating order, so that both see the same load on a busy machine.
int probeCompare(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  const auto probe = quillmere::findProbe();
  if (!probe) {
    std::fprintf(stderr, "library_scan_bench: no ffprobe on PATH\n");
    return 2;
  }
  std::vector<fs::path> albums;
  for (const auto& artist : fs::directory_iterator(args[0])) {
    for (const auto& album : fs::directory_iterator(artist.path())) albums.push_back(album.path());
  }
  std::sort(albums.begin(), albums.end());

  double scanSeconds = 0;
  std::size_t files = 0, probed = 0, chunk = 0;
  ProbeRuns bare;
  for (const auto& album : albums) {
    auto walked = quillmere::libraryscan::Scan(album.string());
    if (!walked) throw std::runtime_error(walked.error().message);
    auto made = quillmere::newServer(fs::path(args[1]) / std::to_string(chunk) / "companion.json",
                                     "http://127.0.0.1:8085");
    if (!made) throw std::runtime_error(made.error().message);
    quillmere::server& s = **made;
    {
      std::lock_guard lock(s.mu);
      s.config.Folders = {album.string()};
    }
    s.periods.copySettle = std::chrono::milliseconds(0);
    auto scanOnce = [&] {
      const auto start = Clock::now();
      quillmere::scanNow(s, quillmere::ScanReason::Startup);
      scanSeconds += secondsSince(start);
    };
    auto bareOnce = [&] {
      const ProbeRuns runs = probeEach(*probe, *walked);
      bare.seconds += runs.seconds;
      bare.failed += runs.failed;
    };
    if (chunk++ % 2 == 0) {
      scanOnce();
      bareOnce();
    } else {
      bareOnce();
      scanOnce();
    }
    std::lock_guard lock(s.mu);
    for (const auto& f : *s.library.state.Snapshot->Files) probed += f->DurationMs > 0 ? 1 : 0;
    files += walked->Files.size();
  }
  if (files == 0 || probed != files || bare.failed != 0) {
    std::fprintf(stderr,
                 "library_scan_bench: %zu files, %zu probed by the scan, %zu bare failures\n",
                 files, probed, bare.failed);
    return 1;
  }
  std::printf(
      "RESULT files=%zu folders=%zu scan_s=%.3f scan_ms_per_file=%.3f bare_s=%.3f "
      "bare_ms_per_file=%.3f\n",
      files, albums.size(), scanSeconds, scanSeconds * 1000 / static_cast<double>(files),
      bare.seconds, bare.seconds * 1000 / static_cast<double>(files));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command(argv[1]);
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "make") return make(args);
    if (command == "scan") return scan(args);
    if (command == "probe-compare") return probeCompare(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "library_scan_bench: %s\n", e.what());
    return 2;
  }
  return usage();
}
