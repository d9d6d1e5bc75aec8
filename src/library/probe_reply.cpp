/*
 * Reads two reply forms, JSON and key=value lines, into the same set of raw text fields, which
 * propertiesOf then converts and checks against ranges. The two stages fail differently: a
 * malformed reply yields no properties at all, while a number that is unreadable or out of range
 * drops only its own property. The readers keep no state between calls.
 */
#include "library/probe_reply.hpp"

#include <charconv>
#include <vector>

#include "util/json_reader.hpp"

namespace quillmere {
namespace {

struct probeStream {
  std::string codec_name;
  std::string sample_rate;
  std::int64_t channels = 0;
  std::string bit_rate;
  std::string duration;
};

struct probeFormat {
  std::string duration;
  std::string bit_rate;
};

struct probeReply {
  std::vector<probeStream> streams;
  probeFormat format;
};

Status readStream(json::Element e, probeStream& s) {
  // A null stream is an empty one.
  return json::withObject(e, [&s](json::Object o) {
    return json::Fields(o)
        .field("codec_name", s.codec_name)
        .field("sample_rate", s.sample_rate)
        .field("channels", s.channels)
        .field("bit_rate", s.bit_rate)
        .field("duration", s.duration)
        .status();
  });
}

Status readStreams(json::Element e, std::vector<probeStream>& out) {
  // Null leaves the list empty, which parseProbeReply treats like a reply that lists no stream.
  if (e.is_null()) return {};
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) {
    return fail("expected array, got " + std::string(json::typeName(e)));
  }
  for (json::Element item : array) {
    probeStream s;
    // One malformed stream fails the whole reply, even a later one whose values would not be used.
    if (auto st = readStream(item, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Status readFormat(json::Element e, probeFormat& format) {
  return json::withObject(e, [&format](json::Object o) {
    return json::Fields(o)
        .field("duration", format.duration)
        .field("bit_rate", format.bit_rate)
        .status();
  });
}

// A whole decimal integer, optionally signed; nothing for anything else ("", "N/A", "12.5").
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so a plus is dropped first; "+-5" keeps its
  // plus and is rejected. A number too large for 64 bits also gives nothing.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole text must be a number, as in parseInteger. from_chars also reads "nan" and "inf", so
// the caller's comparisons have to exclude them.
std::optional<double> parseSeconds(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

audioProperties propertiesOf(const probeFields& s) {
  audioProperties p;
  if (auto rate = parseInteger(s.sampleRate); rate && *rate >= 1 && *rate <= 1'000'000) {
    p.SampleRateHz = static_cast<int>(*rate);
  }
  auto bits = parseInteger(s.bitRate);
  // The container's rate steps in only when the stream's is missing, unreadable or not positive. A
  // stream rate above the upper limit does not fall back; it leaves the bit rate unset.
  if (!bits || *bits <= 0) bits = parseInteger(s.formatBitRate);
  if (bits && *bits >= 1 && *bits <= 100'000'000) {
    // Adding half of 1000 before the integer division rounds to nearest: 320412 gives 320, 127500
    // gives 128.
    p.BitrateKbps = static_cast<int>((*bits + 500) / 1000);
  }
  if (s.channels >= 1 && s.channels <= 64) p.AudioChannels = static_cast<int>(s.channels);
  auto seconds = parseSeconds(s.duration);
  // Written as a negation so that NaN, which fails every comparison, also falls back to the
  // container's duration.
  if (!seconds || !(*seconds > 0)) seconds = parseSeconds(s.formatDuration);
  if (seconds && *seconds > 0 && *seconds <= 86'400) {
    // Fractions of a millisecond are cut off, not rounded: 1.9996 seconds becomes 1999. The upper
    // bound of one day keeps infinity out of this conversion.
    p.DurationMs = static_cast<std::int64_t>(*seconds * 1000);
  }
  p.AudioCodec = s.codecName;
  return p;
}

audioProperties parseProbeReply(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = json::parse(parser, text);
  if (!root) return {};
  auto obj = json::asObject(*root);
  if (!obj || !*obj) return {};
  probeReply reply;
  auto read = json::Fields(**obj)
                  .field("streams", reply.streams, readStreams)
                  .field("format", reply.format, readFormat)
                  .status();
  if (!read || reply.streams.empty()) return {};
  const probeStream& s = reply.streams.front();
  return propertiesOf({s.codec_name, s.sample_rate, s.channels, s.bit_rate, s.duration,
                       reply.format.duration, reply.format.bit_rate});
}

audioProperties parseProberPayload(std::string_view payload) {
  if (payload.empty()) return {};
  probeFields fields;
  // Runs parallel to `keys`, so the two must keep the same order. The null slot marks channels,
  // the one value stored as a number instead of text.
  std::string* const slots[] = {&fields.codecName,    &fields.sampleRate, nullptr,
                                &fields.bitRate,      &fields.duration,   &fields.formatDuration,
                                &fields.formatBitRate};
  constexpr std::string_view keys[] = {"codec_name",     "sample_rate", "channels",
                                       "bit_rate",       "duration",    "format_duration",
                                       "format_bit_rate"};
  bool seen[std::size(keys)] = {};
  while (!payload.empty()) {
    const auto newline = payload.find('\n');
    // The last line needs its newline too: a payload cut off in the middle of a line gives
    // nothing, not a partial set of values.
    if (newline == std::string_view::npos) return {};
    const std::string_view line = payload.substr(0, newline);
    payload.remove_prefix(newline + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return {};
    // Splitting at the first "=" leaves any later one in the value.
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      if (key != keys[i]) continue;
      // A repeated known key rejects the payload, even when both values agree; an unknown key
      // matches no entry and may repeat.
      if (seen[i]) return {};
      seen[i] = true;
      if (slots[i]) {
        *slots[i] = value;
      } else if (auto channels = parseInteger(value)) {
        fields.channels = *channels;
      } else {
        return {};
      }
    }
  }
  return propertiesOf(fields);
}

}  // namespace quillmere
