#include "core/state_file.hpp"

#include <cerrno>

#include "core/state_codec.hpp"
#include "util/file_write.hpp"

namespace quillmere {
namespace {

std::filesystem::path statePath(const server& s) { return s.configPath.string() + ".index.json"; }

}  // namespace

Status restoreState(server& s) {
  auto text = readFile(statePath(s));
  if (!text) {
    if (text.error().code == ENOENT) return {};
    return std::unexpected(text.error());
  }
  auto decoded = decodeState(*text);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->Snapshot->DeviceID != s.config.DeviceID)
    return fail("saved inventory belongs to another computer");

  auto files = std::make_shared<fileTable>();
  for (const auto& [ref, entry] : *decoded->Cache)
    files->emplace_hint(files->end(), ref, localTrack{entry.Path, entry.Root, entry.Metadata.Format});
  s.state = std::move(*decoded);
  s.files = std::move(files);
  return {};
}

Status persistState(server& s) {
  std::lock_guard writer(s.persistMu);
  engineState copy;
  {
    // Only pointers and the small fields are copied under `mu`; the cache and inventories
    // are immutable, so they can be encoded after it is released.
    std::lock_guard lock(s.mu);
    copy = s.state;
  }
  return writeFileDurably(statePath(s), encodeState(copy));
}

}  // namespace quillmere
