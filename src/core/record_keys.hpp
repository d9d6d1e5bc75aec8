// The JSON keys of the task and inventory records, in the order they are written: the one
// list that both the state file's writer and its reader follow, so a key is spelled once. The
// enumerators name the positions; the reader's record binding reports a key by position.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quillmere {

enum class taskKey : std::size_t {
  phase,
  message,
  total,
  processed,
  newFiles,
  issues,
  scanId,
  lastScan,
  lastSynced,
};

inline constexpr std::array<std::string_view, 9> kTaskKeys = {
    "phase",  "message", "total",    "processed", "newFiles",
    "issues", "scanId",  "lastScan", "lastSynced"};
static_assert(static_cast<std::size_t>(taskKey::lastSynced) + 1 == kTaskKeys.size());

enum class inventoryKey : std::size_t {
  deviceId,
  deviceName,
  folderCount,
  scannedAt,
  files,
  issues,
};

inline constexpr std::array<std::string_view, 6> kInventoryKeys = {
    "deviceId", "deviceName", "folderCount", "scannedAt", "files", "issues"};
static_assert(static_cast<std::size_t>(inventoryKey::issues) + 1 == kInventoryKeys.size());

// The key at a position, for the writer.
constexpr std::string_view keyOf(taskKey k) {
  return kTaskKeys[static_cast<std::size_t>(k)];
}
constexpr std::string_view keyOf(inventoryKey k) {
  return kInventoryKeys[static_cast<std::size_t>(k)];
}

}  // namespace quillmere
