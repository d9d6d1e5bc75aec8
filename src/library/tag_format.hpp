// Recognises which tagged audio container a file holds from its bytes, never its name.
#pragma once

#include <optional>
#include <string_view>

namespace quillmere {

enum class tagFormat {
  mpeg,       // MPEG audio: ID3v2 at the start, ID3v1 (and APE) at the end
  flac,       // native FLAC metadata blocks, with any ID3v2 tag in front
  oggVorbis,  // Ogg streams whose comment header carries the tags
  oggOpus,
  oggFlac,
  mp4,   // ISO media ("ftyp") with iTunes-style items
  wav,   // RIFF WAVE with an "id3 " chunk or INFO list
  aiff,  // IFF AIFF/AIFC with an ID3 chunk
};

std::string_view formatName(tagFormat format);

// Reads the head (and, for a bare ID3v1 tag, the tail) of the open file with pread, so the
// descriptor's offset is left alone. Nothing when the content is no container we read tags
// from.
std::optional<tagFormat> sniffTagFormat(int fd);

}  // namespace quillmere
