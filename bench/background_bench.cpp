// The background work's two periodic costs, measured in one process on the state a companion
// left behind, driven by bench/run (group "background"):
//
//   background_bench measure CONFIG_FILE RUNS
//       restores the engine state saved beside CONFIG_FILE (the companion's own, of its
//       configured library), then RUNS times each: scanNow "reconcile", which must end at the
//       change test, and one watch resynchronisation of the configured folders after a first
//       one has watched every directory.
//
// Prints one "RESULT key=value ..." line; progress goes to standard error.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/server.hpp"
#include "core/state_file.hpp"
#include "library/scan_engine.hpp"
#include "platform/inotify.hpp"
#include "sync/watch_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double cpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timing {
  std::vector<double> elapsed, cpu;
  template <class Step>
  void run(Step&& step) {
    const auto began = Clock::now();
    const double cpuBegan = cpuMs();
    step();
    cpu.push_back(cpuMs() - cpuBegan);
    elapsed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
};

int usage() {
  std::fprintf(stderr, "usage: background_bench measure CONFIG_FILE RUNS\n");
  return 2;
}

int measure(const std::string& configFile, int runs) {
  auto made = quillmere::newServer(configFile, "http://127.0.0.1:8085");
  if (!made) {
    std::fprintf(stderr, "background_bench: %s\n", made.error().message.c_str());
    return 2;
  }
  quillmere::server& s = **made;
  if (auto restored = quillmere::restoreState(s); !restored) {
    std::fprintf(stderr, "background_bench: restore: %s\n", restored.error().message.c_str());
    return 2;
  }
  const auto snapshot = s.library.state.Snapshot;
  const std::size_t files = snapshot->Files ? snapshot->Files->size() : 0;
  const std::vector<std::string> folders = s.config.Folders;

  // One set of buffers for every run, as the scan worker keeps its own.
  quillmere::scanBuffers buffers;
  Timing reconcile;
  for (int i = 0; i < runs; ++i)
    reconcile.run([&] { quillmere::scanNow(s, quillmere::ScanReason::Reconcile, buffers); });
  {
    std::lock_guard lock(s.mu);
    if (s.library.state.Snapshot != snapshot) {
      std::fprintf(stderr, "background_bench: the reconcile scan saw a change and indexed\n");
      return 1;
    }
  }

  auto inotify = quillmere::Inotify::create();
  if (!inotify) {
    std::fprintf(stderr, "background_bench: %s\n", inotify.error().message.c_str());
    return 2;
  }
  quillmere::WatchSet watches(*inotify);
  Timing first, resync;
  first.run([&] { watches.resync(folders); });
  for (int i = 0; i < runs; ++i) resync.run([&] { watches.resync(folders); });
  std::fprintf(stderr,
               "  %zu files: reconcile median %.1f ms (%.1f ms of CPU); %zu folders watched, first "
               "resynchronisation %.1f ms, then median %.1f ms (%.1f ms of CPU)\n",
               files, median(reconcile.elapsed), median(reconcile.cpu), watches.watched().size(),
               first.elapsed.front(), median(resync.elapsed), median(resync.cpu));
  std::printf(
      "RESULT files=%zu reconcile_ms=%.1f reconcile_cpu_ms=%.1f watched=%zu first_resync_ms=%.1f "
      "resync_ms=%.1f resync_cpu_ms=%.1f runs=%d\n",
      files, median(reconcile.elapsed), median(reconcile.cpu), watches.watched().size(),
      first.elapsed.front(), median(resync.elapsed), median(resync.cpu), runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "measure") return usage();
  // On a thread of its own, as the companion's workers run them: a thread's allocations come
  // from an arena of its own, which glibc gives back to the system differently from the main
  // thread's heap, and that changes the page faults a scan costs.
  int status = 2;
  std::thread([&] {
    try {
      status = measure(argv[2], std::stoi(argv[3]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background_bench: %s\n", e.what());
    }
  }).join();
  return status;
}
