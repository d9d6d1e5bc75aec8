// Turns the JSON that the audio probe prints into a track's audio properties, keeping each
// value only when it is in its plausible range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Each field is set only when the probe gave a usable value for it; the scan copies the set
// ones into the track's record and leaves the others as they are.
struct audioProperties {
  std::optional<std::int64_t> DurationMs;
  std::optional<int> BitrateKbps;
  std::optional<int> SampleRateHz;
  std::optional<int> AudioChannels;
  std::optional<std::string> AudioCodec;

  bool operator==(const audioProperties&) const = default;

  // Copies the set fields into any record with fields of these names.
  template <class Record>
  void applyTo(Record& file) const {
    if (DurationMs) file.DurationMs = *DurationMs;
    if (BitrateKbps) file.BitrateKbps = *BitrateKbps;
    if (SampleRateHz) file.SampleRateHz = *SampleRateHz;
    if (AudioChannels) file.AudioChannels = *AudioChannels;
    if (AudioCodec) file.AudioCodec = *AudioCodec;
  }
};

// Reads the first audio stream of a reply such as
//   {"streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2,
//                "bit_rate":"320000","duration":"215.340000"}],
//    "format":{"duration":"215.340000"}}
// A reply that does not parse, holds a value of the wrong JSON type, or lists no stream gives
// nothing at all.
audioProperties parseProbeReply(std::string_view json);

}  // namespace quillmere
