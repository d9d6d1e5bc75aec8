/*
 * Turns the settings record into JSON and back, and derives the identifiers and display names that
 * go with it. A device identifier is made from random bytes, and folderReference hashes it
 * together with a folder path, so the same folder gets a different reference under another device
 * identifier.
 */
#include "core/config.hpp"

#include <array>

#include "util/crypto.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere {

std::string encodeConfig(const config& c) {
  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  w.key("deviceId");
  w.value(c.DeviceID);
  w.key("folders");
  w.beginArray();
  for (const auto& f : c.Folders) w.value(f);
  w.endArray();
  w.key("notifications");
  w.value(c.Notifications);
  w.key("requirePairing");
  w.value(c.RequirePairing);
  w.endObject();
  return out;
}

Status decodeConfig(std::string_view text, config& into) {
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, text);
  if (!doc) return std::unexpected(doc.error());
  // Null: nothing to merge. A failed read leaves `into` as it was.
  return json::withObject(*doc, [&into](json::Object o) -> Status {
    // Starting from a copy of the current values is what lets absent keys keep them.
    config next = into;
    auto s = json::Fields(o)
                 .field("deviceId", next.DeviceID)
                 .field("folders", next.Folders)
                 .field("notifications", next.Notifications)
                 .field("requirePairing", next.RequirePairing)
                 .status();
    if (!s) return s;
    into = std::move(next);
    return {};
  });
}

Result<std::string> newDeviceID() {
  std::array<std::uint8_t, 16> b{};
  if (auto s = crypto::randomBytes(b); !s) return std::unexpected(s.error());
  // These two lines set the UUID's version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = crypto::hex(b);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20, 12);
}

std::string folderReference(std::string_view deviceId, std::string_view folder) {
  crypto::Sha256 h;
  h.update(deviceId);
  // The length is given because the text starts with a zero byte; read as a C string it would be
  // empty.
  h.update(std::string_view("\0folder\0", 8));
  h.update(folder);
  return crypto::hex(h.finish());
}

std::string folderName(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // Only an empty argument gets here empty, since the loop keeps the last character.
  // "/music/jazz/" goes on as "/music/jazz" and gives "jazz".
  if (folder.empty()) return ".";
  if (folder == "/") return "/";
  auto slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

}  // namespace quillmere
