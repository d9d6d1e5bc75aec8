/*
 * Tries the override, then two places relative to the executable, stops at the first match and
 * records the reason with the choice. The overload without arguments gathers the environment value
 * and the executable's path, and the other decides from those and the file system.
 */
#include "library/probe_choice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quillmere {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

probeChoice chooseProbe(const std::optional<std::string>& override,
                        const std::filesystem::path& executable) {
  if (override && *override == "ffprobe") return {std::nullopt, "QUILLMERE_PROBE is ffprobe"};
  if (override) return {*override, "named by QUILLMERE_PROBE"};
  const auto folder = executable.parent_path();
  // The folder is empty when /proc/self/exe could not be read; without the check, both lookups
  // would search relative to the current directory.
  if (auto beside = folder / proberName; !folder.empty() && isExecutableFile(beside)) {
    return {beside.string(), "found beside the companion"};
  }
  // For /opt/q/bin/companion this gives /opt/q/libexec/quillmere-companion/quillmere-probe; ".."
  // is removed from the text without consulting the file system.
  const auto libexec =
      (folder / ".." / "libexec" / "quillmere-companion" / proberName).lexically_normal();
  if (!folder.empty() && isExecutableFile(libexec)) {
    return {libexec.string(), "found in the package's libexec folder"};
  }
  return {std::nullopt, "no " + std::string(proberName) + " beside the companion or in " +
                            libexec.parent_path().string()};
}

probeChoice chooseProbe() {
  std::optional<std::string> override;
  if (const char* value = std::getenv("QUILLMERE_PROBE"); value && *value) override = value;
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return chooseProbe(override, ec ? std::filesystem::path() : executable);
}

}  // namespace quillmere
