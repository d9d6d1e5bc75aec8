// Saving and restoring the engine state of synthetic libraries: persistState wall time (fsync
// included), file size, the longest wait for `mu` seen by another thread during the persists,
// restoreState wall time and peak resident memory (each restore in a fresh process, so memory
// the parent used does not hide the peak), and python3's json module parsing the same file as
// a yardstick. Prints a table and one "RESULT key=value..." line for bench/run.
//
//   engine_state_bench [--tracks=N]... [--runs=R]   (default: 10000 and 100000 tracks, 5 runs)
//   engine_state_bench --restore-child=CONFIG       (one restore; used by the bench itself)
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/server.hpp"
#include "core/state_file.hpp"
#include "engine_state_generator.hpp"
#include "platform/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quillmere::server;

// Each flag keeps its trailing '=', so cutting off the flag's length leaves just the value:
// "--runs=7" gives "7".
constexpr std::string_view kTracksFlag = "--tracks=";
constexpr std::string_view kRunsFlag = "--runs=";
constexpr std::string_view kChildFlag = "--restore-child=";

// Only the first field, the load over the last minute, is kept; the string is empty if the file
// cannot be read.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a field that merely begins with the same letters
    // does not match. atol then skips the padding and stops before the unit.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  // -1 marks a field that was not found, which a real size cannot be.
  return -1;
}

// CPU time (user and system) of the calling thread or of the whole process, in ms.
double cpuMs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Takes its own copy because sorting reorders it. An even count yields the upper of the two middle
// values, not their mean: {10, 20, 30, 40} gives 30. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Reads the child's whole output and its exit status.
struct ChildRun {
  std::string output;
  int status = -1;
};
ChildRun runChild(const std::vector<std::string>& argv) {
  auto child = quillmere::ChildProcess::spawnCapturingOutput(argv);
  // A failed spawn comes back as an ordinary result with the error text as its output. Status -1
  // has its low seven bits set, so WIFEXITED is false and succeeded() rejects it.
  if (!child) return {child.error().message, -1};
  ChildRun run;
  char buf[4096];
  // The output is drained to its end before wait(): a child blocked on a full pipe would never
  // exit if the parent waited first. An interrupted read is retried; another read error ends the
  // loop with what has arrived so far.
  for (;;) {
    const ssize_t n = ::read(child->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  run.status = child->wait();
  return run;
}
bool succeeded(const ChildRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

// key=value pairs of one line.
std::map<std::string, double> figures(std::string_view line) {
  std::map<std::string, double> out;
  while (!line.empty()) {
    // For the last item find() returns npos, which the minimum turns into the rest of the line.
    const auto end = std::min(line.find(' '), line.size());
    const auto item = line.substr(0, end);
    // Words without '=' are skipped, and a repeated key keeps its last value. atof stops at the
    // first character that is not part of a number, so the newline after "tracks=10000" does no
    // harm.
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      out[std::string(item.substr(0, eq))] = std::atof(std::string(item.substr(eq + 1)).c_str());
    }
    // Skips the item and its space; the clamp matters for the last item, where end + 1 would lie
    // past the end of the view.
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return out;
}

// The child side: one restoreState in this fresh process, figures on standard output.
int restoreChild(const std::filesystem::path& configPath) {
  auto made = quillmere::newServer(configPath, std::string(quillmere::kDefaultOrigin));
  if (!made) {
    std::fprintf(stderr, "newServer: %s\n", made.error().message.c_str());
    return 1;
  }
  server& s = **made;
  // The high-water mark covers the process's whole life, so its value before the restore is
  // reported too, as the baseline that start-up and newServer account for.
  const long before = statusKib("VmHWM");
  const double cpuStart = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  auto restored = quillmere::restoreState(s);
  const double ms = msSince(start);
  // The process clock is used so that CPU time spent on other threads during the restore would
  // count as well.
  const double cpu = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
  if (!restored) {
    std::fprintf(stderr, "restoreState: %s\n", restored.error().message.c_str());
    return 1;
  }
  // measure() looks these keys up by name through figures(), where a missing key silently reads as
  // 0. Rename a key here and there together.
  std::printf("restore_ms=%.1f cpu_ms=%.1f hwm_kib=%ld start_kib=%ld tracks=%zu\n", ms, cpu,
              statusKib("VmHWM"), before, s.library.files->size());
  return 0;
}

// Another user of `mu`: locks and unlocks it in a tight loop and keeps the longest wait. Only
// a lock that was taken (try_lock failed) is timed, so that the prober's own preemption on a
// busy machine between two free locks is not counted as waiting for `mu`.
class MuProber {
 public:
  // Probing starts at construction and holds a reference to `mu`, so the mutex must outlive the
  // prober.
  explicit MuProber(quillmere::Mutex& mu)
      : thread_([this, &mu](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // Counts every attempt, free or contended, so it also shows how closely the loop
            // sampled the lock.
            ++locks_;
            if (mu.try_lock()) {
              mu.unlock();
              continue;
            }
            const auto asked = Clock::now();
            mu.lock();
            const auto got = Clock::now();
            mu.unlock();
            // The load and the store are separate steps, which is enough because this thread is
            // the only writer; the atomics are there for readers on other threads.
            longest_ = std::max(longest_.load(), (got - asked).count());
            ++contended_;
          }
        }) {}
  // Call it once: a second join() on the finished thread would throw. The longest wait is taken as
  // nanosecond ticks, so 2,500,000 becomes 2.5 ms.
  double stop() {
    thread_.request_stop();
    thread_.join();
    return static_cast<double>(longest_.load()) / 1e6;
  }
  long locks() const { return locks_.load(); }
  long contended() const { return contended_.load(); }

 private:
  std::atomic<Clock::rep> longest_{0};
  std::atomic<long> locks_{0};
  std::atomic<long> contended_{0};
  // Declared last so that the counters exist before the thread starts using them, and so that
  // destruction, which runs in reverse, joins the thread before they go away.
  std::jthread thread_;
};

// Plain times are medians over the runs and the Max fields the slowest run. muWaitMs is the single
// longest wait across all persists, peakMib the largest peak of any restore child, and startMib
// comes from the last child.
struct SizeFigures {
  int tracks = 0;
  double generateMs = 0;
  double persistMs = 0, persistMaxMs = 0;
  double muWaitMs = 0;
  long muLocks = 0, muContended = 0;
  double persistCpuMs = 0, restoreCpuMs = 0, pythonCpuMs = 0;
  std::uintmax_t fileBytes = 0;
  double restoreMs = 0, restoreMaxMs = 0;
  double peakMib = 0, startMib = 0;
  double pythonMs = 0;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere-state-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a mutable string and becomes
    // the path only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool measure(int tracks, int runs, SizeFigures& out) {
  out.tracks = tracks;
  TempFolder dir;
  const auto configPath = dir.path() / "Quillmere" / "companion.json";
  // This must match the name persistState derives from the config path; file_size and the python
  // run below both open it.
  const std::string statePath = configPath.string() + ".index.json";
  auto made = quillmere::newServer(configPath, std::string(quillmere::kDefaultOrigin));
  if (!made) {
    std::fprintf(stderr, "newServer: %s\n", made.error().message.c_str());
    return false;
  }
  server& s = **made;
  auto start = Clock::now();
  auto state = quillmere::bench::makeEngineState(s.config.DeviceID, tracks);
  out.generateMs = msSince(start);
  {
    std::lock_guard lock(s.mu);
    s.library.state = std::move(state);
  }

  std::vector<double> persists, persistCpus;
  {
    // The prober lives only in this block, so its spinning thread is gone before the restores and
    // python runs are timed.
    MuProber prober(s.mu);
    for (int i = 0; i < runs; ++i) {
      // The thread clock leaves out the prober, whose busy loop would otherwise dominate the CPU
      // figure.
      const double cpuStart = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      start = Clock::now();
      auto written = quillmere::persistState(s);
      persists.push_back(msSince(start));
      persistCpus.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpuStart);
      if (!written) {
        prober.stop();
        std::fprintf(stderr, "persistState: %s\n", written.error().message.c_str());
        return false;
      }
    }
    out.muLocks = prober.locks();
    out.muContended = prober.contended();
    out.muWaitMs = prober.stop();
  }
  out.persistMs = median(persists);
  out.persistCpuMs = median(persistCpus);
  // Dereferencing max_element needs at least one run, which main guarantees by raising the run
  // count to 1.
  out.persistMaxMs = *std::max_element(persists.begin(), persists.end());
  out.fileBytes = std::filesystem::file_size(statePath);

  std::vector<double> restores, restoreCpus;
  for (int i = 0; i < runs; ++i) {
    // /proc/self/exe starts this same binary again, whatever name or working directory it was
    // launched with.
    auto run = runChild({"/proc/self/exe", std::string(kChildFlag) + configPath.string()});
    if (!succeeded(run)) {
      std::fprintf(stderr, "restore child failed: %s\n", run.output.c_str());
      return false;
    }
    auto f = figures(run.output);
    // A restore that came back empty or partial would look fast, so its timing counts only if
    // every generated track is there.
    if (static_cast<int>(f["tracks"]) != tracks) {
      std::fprintf(stderr, "restore child saw %g tracks, not %d\n", f["tracks"], tracks);
      return false;
    }
    restores.push_back(f["restore_ms"]);
    restoreCpus.push_back(f["cpu_ms"]);
    out.peakMib = std::max(out.peakMib, f["hwm_kib"] / 1024);
    out.startMib = f["start_kib"] / 1024;
  }
  out.restoreMs = median(restores);
  out.restoreCpuMs = median(restoreCpus);
  out.restoreMaxMs = *std::max_element(restores.begin(), restores.end());

  // The yardstick reads the file as restoreState does, then parses it.
  std::vector<double> pythons, pythonCpus;
  for (int i = 0; i < runs; ++i) {
    // The script takes its times itself, so starting the interpreter and importing json are left
    // out of the figures.
    auto run =
        runChild({"python3", "-c",
                  "import json,sys,time\n"
                  "t=time.perf_counter()\n"
                  "c=time.process_time()\n"
                  "with open(sys.argv[1],'rb') as f: d=json.load(f)\n"
                  "print('python_ms=%.1f cpu_ms=%.1f files=%d' % ((time.perf_counter()-t)*1e3,"
                  " (time.process_time()-c)*1e3, len(d['snapshot']['files'])))",
                  statePath});
    if (!succeeded(run)) {
      std::fprintf(stderr, "python3 failed: %s\n", run.output.c_str());
      return false;
    }
    auto f = figures(run.output);
    pythons.push_back(f["python_ms"]);
    pythonCpus.push_back(f["cpu_ms"]);
  }
  out.pythonMs = median(pythons);
  out.pythonCpuMs = median(pythonCpus);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // Child mode returns at once, so the child's output holds only its own line of figures.
    if (arg.starts_with(kChildFlag))
      return restoreChild(std::string(arg.substr(kChildFlag.size())));
    if (arg.starts_with(kTracksFlag)) {
      // The view is a suffix of a null-terminated argument, so data() is a valid C string for
      // atoi. The flag may be repeated, and sizes are measured in the order given.
      sizes.push_back(std::atoi(arg.substr(kTracksFlag.size()).data()));
    } else if (arg.starts_with(kRunsFlag)) {
      runs = std::max(1, std::atoi(arg.substr(kRunsFlag.size()).data()));
    } else {
      std::fprintf(stderr, "engine_state_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10'000, 100'000};

  std::vector<SizeFigures> all;
  for (int tracks : sizes) {
    SizeFigures f;
    try {
      // A failure at one size ends the program before anything is printed to standard output, so a
      // RESULT line always covers every requested size.
      if (!measure(tracks, runs, f)) return 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "engine_state_bench: %s\n", e.what());
      return 1;
    }
    all.push_back(f);
  }

  std::printf(
      "engine state, %d runs each: wall time median (max), CPU time median; on %u cores, "
      "load average %s\n",
      runs, std::thread::hardware_concurrency(), loadAverage().c_str());
  std::printf("%7s %8s %27s %10s %27s %12s %19s %14s\n", "tracks", "file MiB",
              "persist ms (fsync incl.)", "mu wait ms", "restore ms", "restore peak",
              "python json ms", "restore/python");
  std::string result = "RESULT";
  for (const auto& f : all) {
    const double mib = static_cast<double>(f.fileBytes) / (1024.0 * 1024.0);
    // Below 1 the restore beats python: 50 ms against 200 ms gives 0.25. The guard avoids dividing
    // by a time that was printed as 0.0.
    const double ratio = f.pythonMs > 0 ? f.restoreMs / f.pythonMs : 0;
    const double cpuRatio = f.pythonCpuMs > 0 ? f.restoreCpuMs / f.pythonCpuMs : 0;
    std::printf(
        "%7d %8.1f %8.0f (%6.0f) cpu %6.0f %10.2f %8.0f (%6.0f) cpu %6.0f %8.0f MiB %8.0f cpu "
        "%6.0f %6.2f cpu %5.2f\n",
        f.tracks, mib, f.persistMs, f.persistMaxMs, f.persistCpuMs, f.muWaitMs, f.restoreMs,
        f.restoreMaxMs, f.restoreCpuMs, f.peakMib, f.pythonMs, f.pythonCpuMs, ratio, cpuRatio);
    // Argument 0 is the track count, appended to each key so that sizes stay apart on the one
    // line, as in persist_ms_10000 and persist_ms_100000.
    result += fmt::format(
        " persist_ms_{0}={1:.1f} persist_max_ms_{0}={2:.1f} persist_cpu_ms_{0}={3:.1f}"
        " mu_wait_ms_{0}={4:.2f} file_bytes_{0}={5} restore_ms_{0}={6:.1f} "
        "restore_max_ms_{0}={7:.1f}"
        " restore_cpu_ms_{0}={8:.1f} restore_peak_mib_{0}={9:.0f} python_ms_{0}={10:.1f}"
        " python_cpu_ms_{0}={11:.1f} ratio_{0}={12:.2f} cpu_ratio_{0}={13:.2f}",
        f.tracks, f.persistMs, f.persistMaxMs, f.persistCpuMs, f.muWaitMs, f.fileBytes, f.restoreMs,
        f.restoreMaxMs, f.restoreCpuMs, f.peakMib, f.pythonMs, f.pythonCpuMs, ratio, cpuRatio);
  }
  for (const auto& f : all) {
    std::printf(
        "  %d tracks: generated in %.0f ms; the prober locked mu %ld times during the persists, "
        "%ld of them contended; each restore child started at %.0f MiB resident\n",
        f.tracks, f.generateMs, f.muLocks, f.muContended, f.startMib);
  }
  std::printf("%s\n", result.c_str());
  return 0;
}
