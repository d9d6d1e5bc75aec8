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

inline constexpr std::array<trackField, 18> kTrackFields{{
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
}};

// The keys alone, in the table's order, as the reader looks them up.
inline constexpr auto kTrackFieldKeys = [] {
  std::array<std::string_view, kTrackFields.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kTrackFields[i].key;
  return keys;
}();

}  // namespace quillmere
