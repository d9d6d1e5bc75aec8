// The JSON fields of a track record (inventoryFile), in the order they are written: the one
// table that both the state file's writer and its reader follow, so a field is named once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine_state.hpp"

namespace quillmere {

struct trackField {
  using member = std::variant<std::string inventoryFile::*, SharedText inventoryFile::*,
                              std::int64_t inventoryFile::*, bool inventoryFile::*>;
  std::string_view key;
  member field;
  bool omitWhenEmpty = false;  // left out of the text when empty or 0
};

inline constexpr auto kTrackFields = std::to_array<trackField>({
    {"ref", &inventoryFile::Ref},
    {"folderRef", &inventoryFile::FolderRef, true},
    {"title", &inventoryFile::Title},
    {"artist", &inventoryFile::Artist},
    {"album", &inventoryFile::Album},
    {"year", &inventoryFile::Year},
    {"trackNumber", &inventoryFile::TrackNumber, true},
    {"discNumber", &inventoryFile::DiscNumber, true},
    {"metadataSource", &inventoryFile::MetadataSource},
    {"hasArtwork", &inventoryFile::HasArtwork},
    {"format", &inventoryFile::Format},
    {"sizeBytes", &inventoryFile::SizeBytes},
    {"durationMs", &inventoryFile::DurationMs, true},
    {"bitrateKbps", &inventoryFile::BitrateKbps, true},
    {"sampleRateHz", &inventoryFile::SampleRateHz, true},
    {"audioChannels", &inventoryFile::AudioChannels, true},
    {"audioCodec", &inventoryFile::AudioCodec, true},
    {"available", &inventoryFile::Available},
});

// Every entry names a key and a member of its own: a field added to the table cannot be left
// half written, nor a member read into twice.
static_assert([] {
  for (std::size_t i = 0; i < kTrackFields.size(); ++i) {
    if (kTrackFields[i].key.empty()) return false;
    if (std::visit([](auto member) { return member == nullptr; }, kTrackFields[i].field))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kTrackFields[j].key == kTrackFields[i].key) return false;
      if (kTrackFields[j].field == kTrackFields[i].field) return false;
    }
  }
  return true;
}());

// The keys alone, in the table's order, as the reader looks them up.
inline constexpr auto kTrackFieldKeys = [] {
  std::array<std::string_view, kTrackFields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kTrackFields[i].key;
  return keys;
}();

}  // namespace quillmere
