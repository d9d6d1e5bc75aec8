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

// The first audio stream's values as the probe writes them, before any range check: text as
// printed, empty where the probe printed nothing.
struct probeFields {
  std::string codecName;
  std::string sampleRate;
  std::int64_t channels = 0;
  std::string bitRate;
  std::string duration;
  std::string formatDuration;
  std::string formatBitRate;
};

// The values of `fields` that are in their plausible ranges, with the bit rate rounded to the
// nearest kbit/s, and the stream's bit rate and duration falling back on the container's (a
// lossless stream states no bit rate of its own).
audioProperties propertiesOf(const probeFields& fields);

// Reads the first audio stream of a reply such as
//   {"streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2,
//                "bit_rate":"320000","duration":"215.340000"}],
//    "format":{"duration":"215.340000","bit_rate":"320412"}}
// A reply that does not parse, holds a value of the wrong JSON type, or lists no stream gives
// nothing at all.
audioProperties parseProbeReply(std::string_view json);

// Reads the payload of the prober's reply: "key=value\n" lines with the keys codec_name,
// sample_rate, channels, bit_rate, duration, format_duration and format_bit_rate, each at most
// once; other keys are ignored. An empty payload gives nothing; so does one that is not such lines
// or whose channel count is not a decimal integer.
audioProperties parseProberPayload(std::string_view payload);

}  // namespace quillmere
