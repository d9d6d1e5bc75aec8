// What FFmpeg may use to read a file's audio properties, in the prober and in the per-file
// `ffprobe` alike: the demuxers of the audio formats a scan picks up (by content, whatever
// the file's extension), and the plain file protocol. A file that only another demuxer claims
// (a playlist, a session description that opens network streams, an image sequence) gives
// nothing.
#pragma once

namespace quillmere {

// FFmpeg's names, comma-separated, as its "format_whitelist" option takes them: MP3 (and the
// other MPEG audio layers), MP4/M4A (AAC, ALAC), FLAC, WAV, AIFF, Ogg (Vorbis, Opus, FLAC),
// ASF (WMA), raw AAC (ADTS) and Monkey's Audio.
inline constexpr const char* probeDemuxers = "mp3,mov,flac,wav,aiff,ogg,asf,aac,ape";

// As its "protocol_whitelist" option takes them.
inline constexpr const char* probeProtocols = "file";

}  // namespace quillmere
