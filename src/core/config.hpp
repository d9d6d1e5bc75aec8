// The user's settings file "companion.json": the record, its exact text form, the device
// identifier and the folder reference derived from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillmere {

struct config {
  std::string DeviceID;
  std::vector<std::string> Folders;  // absolute paths, in the order they were added
  bool Notifications = true;
  bool RequirePairing = false;
};

// Two-space indented JSON with the four keys in declared order and no trailing newline.
std::string encodeConfig(const config& c);

// Lenient decoding into `into` (absent keys keep their values); the error carries the
// parser's message.
Status decodeConfig(std::string_view text, config& into);

// A random version 4 UUID in canonical lower-case form.
Result<std::string> newDeviceID();

// SHA-256 over device identifier, the bytes "\0folder\0" and the folder path, as 64 lower-case
// hex digits. Takes no lock: callers pass values they copied under `mu`.
std::string folderReference(std::string_view deviceId, std::string_view folder);

// The last element of a folder path, trailing separators dropped ("/" gives "/").
std::string folderName(std::string_view folder);

}  // namespace quillmere
