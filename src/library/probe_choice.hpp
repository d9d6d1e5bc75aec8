// Which audio probe a scan uses: the long-lived prober (quillmere-probe) where one is found,
// else the external `ffprobe` run once per file. The environment variable QUILLMERE_PROBE
// overrides the search: the path of a prober to use, or the word "ffprobe" for the per-file
// `ffprobe`. Without it the prober is looked for beside the companion's executable, then in the
// package's libexec folder beside the executable's folder (../libexec/quillmere-companion).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

inline constexpr const char* proberName = "quillmere-probe";

struct probeChoice {
  std::optional<std::string> prober;  // nothing: `ffprobe` for each file
  std::string why;                    // for the log line, "found beside the companion", …

  bool operator==(const probeChoice&) const = default;
};

// The choice for the value of QUILLMERE_PROBE (`override`, nothing when unset or empty) and the
// companion's executable at `executable`.
probeChoice chooseProbe(const std::optional<std::string>& override,
                        const std::filesystem::path& executable);

// The choice for this process: its environment and /proc/self/exe.
probeChoice chooseProbe();

}  // namespace quillmere
