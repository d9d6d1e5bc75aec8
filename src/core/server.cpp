/*
 * Builds the server record from its configuration file and writes later changes of the settings
 * back. Start-up decodes the file over the defaults and makes a device identifier when none is
 * set. After that changeConfig goes copy, edit, write, install, and shares with save the one
 * helper that creates the folder and writes the file.
 */
#include "core/server.hpp"

#include <cerrno>

#include "util/file_write.hpp"

namespace quillmere {

// Both fill the record before any other thread can see it, so its fields need no lock yet.
std::unique_ptr<server> newServerWith(config settings, std::filesystem::path configPath,
                                      std::string origin) NO_THREAD_SAFETY_ANALYSIS {
  auto s = std::make_unique<server>();
  s->configPath = std::move(configPath);
  s->origin = std::move(origin);
  s->config = std::move(settings);
  return s;
}

Result<std::unique_ptr<server>> newServer(std::filesystem::path configPath, std::string origin,
                                          identitySave firstSave) NO_THREAD_SAFETY_ANALYSIS {
  config settings;
  auto text = readFile(configPath);
  // A missing file means the defaults stand. Any other read error must stop here, or the empty
  // DeviceID would count as a first start and a new file could replace the unread one.
  if (!text && text.error().code != ENOENT) return std::unexpected(text.error());
  if (text) {
    if (auto d = decodeConfig(*text, settings); !d)
      return std::unexpected(d.error().wrapped("read companion configuration: "));
  }
  const bool firstStart = settings.DeviceID.empty();
  if (firstStart) {
    auto id = newDeviceID();
    if (!id) return std::unexpected(id.error());
    settings.DeviceID = std::move(*id);
  }
  auto s = newServerWith(std::move(settings), std::move(configPath), std::move(origin));
  if (firstStart && firstSave == identitySave::now) {
    if (auto saved = save(*s); !saved) return std::unexpected(saved.error());
  }
  return s;
}

namespace {

Status writeConfig(const std::filesystem::path& path, const config& c) {
  if (auto made = makeFolders(path.parent_path()); !made) return made;
  return writeFileDurably(path, encodeConfig(c));
}

}  // namespace

Status save(server& s) {
  return writeConfig(s.configPath, s.config);
}

Result<config> changeConfig(server& s, const std::function<bool(config&)>& change) {
  // Held from the copy to the install: two changes that started from the same copy would otherwise
  // lose the edit of the first.
  MutexLock writer(s.configMu);
  config copy;
  {
    MutexLock lock(s.mu);
    copy = s.config;
  }
  // On false nothing is written or installed, yet the copy is returned, so `change` must leave it
  // unedited then.
  if (!change(copy)) return copy;
  if (auto written = writeConfig(s.configPath, copy); !written)
    return std::unexpected(written.error());
  MutexLock lock(s.mu);
  s.config = copy;
  return copy;
}

}  // namespace quillmere
