// One complete scan of every configured music folder: walk, reuse unchanged files, read new
// and changed ones, keep records of unreachable folders, install the new cache, file table and
// inventory, decide whether the inventory must be uploaded again, tell the user, save.
#pragma once

#include <string>
#include <string_view>

#include "core/server.hpp"

namespace quillmere {

// Runs one scan on the calling thread; failures show in the task, issues and activity log.
// Takes scanMu for the whole scan and `mu` only for short steps: call without either.
void scanNow(server& s, std::string_view reason) EXCLUDES(s.scanMu, s.persistMu, s.mu);

// The file reference: SHA-256 of the device identifier, a zero byte and the absolute path.
std::string fileReference(std::string_view deviceId, std::string_view path);
// "<size>:<modification time in ns since 1970>:audio-v2"
std::string fileStamp(std::int64_t sizeBytes, const Time& modified);

}  // namespace quillmere
