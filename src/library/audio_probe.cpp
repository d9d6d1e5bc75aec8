/*
 * Finds an ffprobe program, runs it on one file under a time and output limit, and hands its JSON
 * reply to the parser. The program is looked up again on every call, so a change to PATH takes
 * effect at the next probe.
 */
#include "library/audio_probe.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/run_with_deadline.hpp"
#include "util/probe_allow_lists.hpp"

namespace quillmere {
namespace {

// stat follows symbolic links, so a link to an executable counts. One execute bit, for owner,
// group or others, is enough.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool existsAndIsNotDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> findProbe(const probeOptions& options) {
  std::string_view searchPath;
  // A search path that is set but empty still overrides PATH, and leads straight to the fallbacks.
  if (options.searchPath) {
    searchPath = *options.searchPath;
  } else if (const char* env = std::getenv("PATH")) {
    searchPath = env;
  }
  while (!searchPath.empty()) {
    auto colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    // The last entry has no colon after it; emptying the view there ends the loop.
    searchPath =
        colon == std::string_view::npos ? std::string_view() : searchPath.substr(colon + 1);
    // Empty and relative entries name the working directory, which is no place to pick a
    // program from.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += "ffprobe";
    if (isExecutableFile(candidate)) return candidate;
  }
  for (const auto& fallback : options.fallbacks) {
    if (existsAndIsNotDirectory(fallback)) return fallback;
  }
  return std::nullopt;
}

audioProperties probeAudio(const std::string& path, const probeOptions& options) {
  auto program = findProbe(options);
  if (!program) return {};
  // Taken after the lookup, so time spent searching directories does not shorten the probe's run.
  auto deadline = std::chrono::steady_clock::now() + options.deadline;
  auto run = runWithDeadline(
      {*program, "-v", "error", "-select_streams", "a:0", "-show_entries",
       "stream=codec_name,sample_rate,channels,bit_rate,duration:format=duration,bit_rate", "-of",
       "json",
       // Only the formats scanned, and nothing opened but the file itself.
       "-format_whitelist", probeDemuxers, "-protocol_whitelist", probeProtocols, path},
      deadline, probeOutputLimit, options.stop);
  // The exit code means something only for a normal exit, so WIFEXITED is tested first; a probe
  // ended by a signal gives no values.
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return {};
  return parseProbeReply(run->output);
}

}  // namespace quillmere
