#include "library/scan_probe.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "util/log.hpp"

namespace quillmere {
namespace {

// Files whose loss to the prober is logged one by one in a scan; past them only their count.
constexpr std::size_t kLossesLogged = 20;

// What confines the prober, as its greeting says ("quillmere-probe 2 landlock=7 seccomp"):
// nothing a greeting does not claim.
std::string confinementOf(std::string_view greeting) {
  std::string landlock = "none";
  bool seccomp = false;
  while (!greeting.empty()) {
    const auto space = greeting.find(' ');
    const std::string_view word = greeting.substr(0, space);
    greeting = space == std::string_view::npos ? std::string_view() : greeting.substr(space + 1);
    if (word.starts_with("landlock=") && word.size() > 9)
      landlock = "ABI " + std::string(word.substr(9));
    if (word == "seccomp") seccomp = true;
  }
  return fmt::format("Landlock {}, seccomp {}", landlock, seccomp ? "on" : "none");
}

}  // namespace

ScanProbe::~ScanProbe() {
  if (unloggedLosses_ > 0) {
    logLine(
        fmt::format("Audio probe: {} more files got no values from the prober", unloggedLosses_));
  }
}

void ScanProbe::WakeOnStop::operator()() const {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

ScanProbe::ScanProbe(scanProbeOptions options) : options_(std::move(options)) {
  if (options_.stop.stop_possible()) {
    // Without the descriptor a stop would wait for the prober's deadline instead of ending it.
    stopped_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopped_) onStop_.emplace(options_.stop, WakeOnStop{stopped_.get()});
  }
}

std::optional<int> ScanProbe::proberPid() const {
  if (!prober_) return std::nullopt;
  return prober_->pid();
}

void ScanProbe::tellChoice(std::string line) {
  if (options_.choiceLog) {
    (*options_.choiceLog)(std::move(line));
  } else {
    logLine(line);
  }
}

void ScanProbe::useFfprobe(const std::string& why, bool log) {
  program_.reset();
  prober_.reset();
  if (log) tellChoice("Audio probe: ffprobe for each file (" + why + ")");
}

bool ScanProbe::startProber(ProberProcess::clock::time_point deadline, bool log) {
  auto started = ProberProcess::start(*program_, deadline, stopped_.get());
  if (started) {
    prober_.emplace(std::move(*started));
    return true;
  }
  if (!options_.stop.stop_requested()) {
    useFfprobe(fmt::format("{} could not start: {}", *program_, started.error().message), log);
  }
  return false;
}

void ScanProbe::choose() {
  chosen_ = true;
  const bool tell = !options_.choiceLogged || !options_.choiceLogged->exchange(true);
  probeChoice choice = options_.choice ? *options_.choice : chooseProbe();
  if (!choice.prober) {
    useFfprobe(choice.why, tell);
    return;
  }
  program_ = *choice.prober;
  if (!startProber(ProberProcess::clock::now() + options_.deadline, tell)) return;
  if (tell) {
    tellChoice(fmt::format("Audio probe: {} ({}), {}", *program_, choice.why,
                           confinementOf(prober_->greeting())));
  }
}

void ScanProbe::lost(const std::string& path, const std::string& what) {
  if (loggedLosses_ == kLossesLogged) {
    ++unloggedLosses_;
    return;
  }
  ++loggedLosses_;
  logLine(
      fmt::format("Audio probe: no values for {}: {}{}", path, what,
                  loggedLosses_ == kLossesLogged ? " (further such files are only counted)" : ""));
}

audioProperties ScanProbe::probeAudio(const std::string& path, int file) {
  if (options_.stop.stop_requested()) return {};
  if (!chosen_) choose();
  if (options_.stop.stop_requested()) return {};
  if (!program_) {
    probeOptions ffprobe;
    ffprobe.searchPath = options_.ffprobeSearchPath;
    ffprobe.deadline = options_.deadline;
    ffprobe.stop = options_.stop;
    return quillmere::probeAudio(path, ffprobe);
  }
  // A prober that has ended or spoken out of turn since its last reply, or has served its
  // share of files, is replaced before it is asked: the file has cost nothing yet.
  if (prober_ && (prober_->asked() >= options_.restartEvery || !prober_->ready())) {
    prober_.reset();
  }
  if (!prober_ && !startProber(ProberProcess::clock::now() + options_.deadline)) {
    return program_ ? audioProperties{} : probeAudio(path, file);
  }
  auto payload =
      prober_->ask(path, ProberProcess::clock::now() + options_.deadline, stopped_.get(), file);
  if (!payload) {
    prober_.reset();  // kills it: the next file gets a fresh one
    if (!options_.stop.stop_requested()) lost(path, payload.error().message);
    return {};
  }
  auto properties = parseProberPayload(*payload);
  // Any reply with a stream in it names a codec, if only as "": a payload that gave nothing
  // was garbage, and the prober that wrote it is not asked again.
  if (!payload->empty() && !properties.AudioCodec) {
    prober_.reset();
    lost(path, "the prober's reply made no sense");
  }
  return properties;
}

}  // namespace quillmere
