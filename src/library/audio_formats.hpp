// The twelve file-name extensions the companion treats as audio, the format string each one
// names and the Content-Type it is served with: one table. The table is a constant: safe to
// use from any thread.
#pragma once

#include <string_view>

namespace quillmere::libraryscan {

// The format of a file name: its extension (from the last "." to the end), lower-cased,
// without the dot, when that is one of ".mp3", ".m4a", ".flac", ".wav", ".aiff", ".aif",
// ".ogg", ".opus", ".wma", ".aac", ".ape" and ".alac"; otherwise empty. "Song.AIF" is "aif",
// "song.mp3.part" and "README" are empty. ".aif" and ".aiff" stay two formats.
std::string_view audioFormat(std::string_view name);

// The Content-Type of an audio format ("opus" -> "audio/ogg"), empty for any other format.
std::string_view audioContentType(std::string_view format);

}  // namespace quillmere::libraryscan
