/*
 * Derives a fallback title, and where possible an artist, from a track's path.
 */
#include "library/file_name_metadata.hpp"

#include "util/trim_space.hpp"

namespace quillmere {

std::string_view fileNameStem(std::string_view relative) {
  std::string_view name = relative;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Searched after the folders are removed, so a dot in a folder name is ignored. Only the last
  // extension goes: "a.b.mp3" gives "a.b".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return name;
}

std::optional<artistAndTitle> splitArtistTitle(std::string_view stem) {
  // The spaces are part of the separator: "A-B - Song - Live" gives "A-B" and "Song - Live".
  constexpr std::string_view separator = " - ";
  auto at = stem.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view artist = trimSpace(stem.substr(0, at));
  std::string_view title = trimSpace(stem.substr(at + separator.size()));
  if (artist.empty() || title.empty()) return std::nullopt;
  return artistAndTitle{std::string(artist), std::string(title)};
}

}  // namespace quillmere
