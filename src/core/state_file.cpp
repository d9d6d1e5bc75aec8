#include "core/state_file.hpp"

#include <cerrno>

#include "core/state_codec.hpp"
#include "util/file_write.hpp"
#include "util/log.hpp"
#include "util/mapped_file.hpp"

namespace quillmere {

std::filesystem::path statePath(const std::filesystem::path& configPath) {
  return configPath.string() + ".index.json";
}

Status restoreState(server& s) {
  // Mapped, not read: the file can be large, and a copy of it would only be parsed once.
  auto file = MappedFile::open(statePath(s.configPath));
  if (!file) {
    if (file.error().code == ENOENT) return {};
    return std::unexpected(file.error());
  }
  // The text read so far goes back to the page cache as the decoding moves on, so the file
  // and the records made from it are never resident in full at the same time.
  auto decoded = decodeState(
      file->text(), [&file](std::size_t from, std::size_t to) { file->release(from, to); });
  if (!decoded) return std::unexpected(decoded.error());
  MutexLock lock(s.mu);
  if (decoded->Snapshot->DeviceID != s.config.DeviceID)
    return fail("saved inventory belongs to another computer");

  // A snapshot of no completed scan was named only for the check above (see persistState):
  // until a scan completes, the inventory names no device.
  if (decoded->Snapshot->ScannedAt.isZero() && !decoded->Snapshot->DeviceID.empty()) {
    auto unnamed = std::make_shared<inventory>(*decoded->Snapshot);
    unnamed->DeviceID.clear();
    decoded->Snapshot = std::move(unnamed);
  }
  s.library.files = std::make_shared<const fileTable>(decoded->Cache);
  s.library.state = std::move(*decoded);
  return {};
}

Status persistState(server& s) {
  MutexLock writer(s.persistMu);
  engineState copy;
  {
    // Only pointers and the small fields are copied under `mu`; the cache and inventories
    // are immutable, so they can be encoded after it is released.
    MutexLock lock(s.mu);
    copy = s.library.state;
    // Before any scan has completed the snapshot names no device, and a file whose snapshot
    // names none is refused at start. A cache that checkpoints of an unfinished first scan
    // filled is worth keeping, so the file names the device for it; restoreState takes the
    // name off again.
    if (copy.Snapshot->DeviceID.empty() && !copy.Cache->empty()) {
      auto named = std::make_shared<inventory>(*copy.Snapshot);
      named->DeviceID = s.config.DeviceID;
      copy.Snapshot = std::move(named);
    }
  }
  // Encoded in pieces straight into the file: the whole text is never held in memory.
  auto written = writeFileDurably(statePath(s.configPath),
                                  [&](const ByteSink& sink) { return encodeState(copy, sink); });
  if (!written && !s.stateSaveFailing) {
    logLine("Engine state could not be saved: " + written.error().message);
  } else if (written && s.stateSaveFailing) {
    logLine("Engine state saved again");
  }
  s.stateSaveFailing = !written;
  return written;
}

void persistStateOrLog(server& s) {
  (void)persistState(s);
}

}  // namespace quillmere
