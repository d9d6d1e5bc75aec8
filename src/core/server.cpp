#include "core/server.hpp"

#include <cerrno>

#include "platform/folder_picker.hpp"
#include "util/file_write.hpp"

namespace quillmere {

Result<std::unique_ptr<server>> newServer(std::filesystem::path configPath, std::string origin) {
  auto s = std::make_unique<server>();
  s->configPath = std::move(configPath);
  s->origin = std::move(origin);
  s->pickFolder = nativePickFolder;

  auto text = readFile(s->configPath);
  if (!text && text.error().code != ENOENT) return std::unexpected(text.error());
  if (text) {
    if (auto d = decodeConfig(*text, s->config); !d)
      return std::unexpected(d.error().wrapped("read companion configuration: "));
  }
  if (s->config.DeviceID.empty()) {
    auto id = newDeviceID();
    if (!id) return std::unexpected(id.error());
    s->config.DeviceID = std::move(*id);
    if (auto saved = save(*s); !saved) return std::unexpected(saved.error());
  }
  return s;
}

Status save(server& s) {
  if (auto made = makeFolders(s.configPath.parent_path()); !made) return made;
  return writeFileDurably(s.configPath, encodeConfig(s.config));
}

}  // namespace quillmere
