// The names an imported music file may take: the rules an uploaded file name must pass, the
// numbered variants tried when a name is taken, and the temporary name the upload is written
// under. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::web {

inline constexpr std::size_t kMaxImportNameBytes = 240;
inline constexpr int kImportCandidates = 100;

// 1 to 240 bytes; no "/", "\", NUL, CR or LF; not starting with "."; well-formed UTF-8;
// ending in one of the twelve audio extensions of the folder walk, compared in lower case.
bool importNameAllowed(std::string_view name);

// Candidate k (1 to 100): the name itself, then "Song (2).mp3" … "Song (100).mp3", the
// extension kept as sent. `name` must have passed importNameAllowed.
std::string candidateName(std::string_view name, int k);

// ".quillmere-import-" + 24 lower-case hex digits + ".partial".
std::string temporaryImportName(const std::array<std::uint8_t, 12>& random);

}  // namespace quillmere::web
