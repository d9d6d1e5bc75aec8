// Reads the audio properties of one file with FFmpeg's libraries, as the prober answers them:
// the first audio stream's codec name (from the codec descriptor), sample rate, channel count,
// bit rate (only when positive) and duration in seconds, and the container's duration, each
// value written the way `ffprobe` writes it in its JSON output ("%f" seconds, whole numbers in
// decimal). FFmpeg is given the open file and nothing else: only the demuxers of the policy
// may read it, and any further file or URL a demuxer asks for is refused.
#pragma once

#include <string>

namespace quillmere::prober {

// The reply's payload: one "key=value\n" line per known value (keys codec_name, sample_rate,
// channels, bit_rate, duration, format_duration), or nothing at all when the file cannot be
// read, is no regular file, only another demuxer claims it, or it has no audio stream. `fd` is
// the file, open for reading, `path` its name (for the demuxers that weigh an extension).
std::string probeFile(int fd, const char* path);

}  // namespace quillmere::prober
