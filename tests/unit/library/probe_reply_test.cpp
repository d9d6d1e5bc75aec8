// Reading the probe's JSON reply: which values are kept and which are dropped.
#include "library/probe_reply.hpp"

#include <gtest/gtest.h>

#include "library/prober_frame.hpp"

namespace quillmere {
namespace {

// Tables of fixed input go through parseProbeReply, parseProberPayload and readProberFrame, and
// the results are compared with the expected ones. JSON cases are mostly built by reply, which
// wraps the stream text in a document and adds a format duration of 1.5 s unless given another
// format; hence the many rows that expect 1'500. Two kinds of bad input are kept apart: a value
// out of range loses only its own field, while a wrong JSON type or a malformed line empties the
// whole result. The last test covers applyTo, which carries the set fields over into a record.
std::string reply(std::string_view stream, std::string_view format = R"({"duration":"1.5"})") {
  return std::string(R"({"programs":[],"streams":[)") + std::string(stream) + R"(],"format":)" +
         std::string(format) + "}";
}

// In want the order is duration in ms, bit rate in kbit/s, sample rate in Hz, channels, codec. A
// codec of "" means the input was read but named none; a want of {} means nothing was taken from
// it at all. For ParseProberPayload, json holds the prober's lines instead.
struct ReplyCase {
  const char* name;
  std::string json;
  audioProperties want;
};

// Types are strict where values are lenient. Channels must be a JSON integer and the sample rate a
// string, so "2", 2.0 and a bare 44100 each empty the result, codec included, whereas null or
// "N/A" just leaves the field unset. Without a first stream the result is empty even if the format
// has a duration. Key names match in any case.
TEST(ParseProbeReply, ValueRules) {
  const std::string full =
      R"({"codec_name":"mp3","sample_rate":"44100","channels":2,"bit_rate":"320000","duration":"215.340000"})";
  // Bit rates round to the nearest thousand, halves up: 128499 gives 128, 128500 gives 129, and 1
  // gives 0, which still counts as set. The limit applies before rounding, so 100000001 is dropped
  // although it would round to the accepted 100'000. A stream value that is absent, "N/A" or zero
  // gives way to the format's. One day, 86'400'000 ms, is the longest duration kept.
  const ReplyCase cases[] = {
      {"full stream", reply(full), {215'340, 320, 44'100, 2, "mp3"}},
      {"bit rate rounds down below a half",
       reply(R"({"codec_name":"aac","bit_rate":"128499"})"),
       {1'500, 128, {}, {}, "aac"}},
      {"bit rate rounds a half up",
       reply(R"({"codec_name":"aac","bit_rate":"128500"})"),
       {1'500, 129, {}, {}, "aac"}},
      {"bit rate at its limits", reply(R"({"bit_rate":"1"})"), {1'500, 0, {}, {}, ""}},
      {"bit rate of 100 Mbit/s",
       reply(R"({"bit_rate":"100000000"})"),
       {1'500, 100'000, {}, {}, ""}},
      {"bit rate over 100 Mbit/s", reply(R"({"bit_rate":"100000001"})"), {1'500, {}, {}, {}, ""}},
      {"bit rate zero or text",
       reply(R"({"bit_rate":"0","sample_rate":"N/A"})"),
       {1'500, {}, {}, {}, ""}},
      {"no stream bit rate uses the format's (lossless)",
       reply(R"({"codec_name":"flac"})", R"({"duration":"1.5","bit_rate":"121499"})"),
       {1'500, 121, {}, {}, "flac"}},
      {"stream bit rate N/A uses the format's, a half up",
       reply(R"({"codec_name":"opus","bit_rate":"N/A"})", R"({"bit_rate":"64500"})"),
       {{}, 65, {}, {}, "opus"}},
      {"stream bit rate zero uses the format's",
       reply(R"({"bit_rate":"0"})", R"({"duration":"1.5","bit_rate":"96000"})"),
       {1'500, 96, {}, {}, ""}},
      {"the stream's bit rate wins over the format's",
       reply(R"({"bit_rate":"320000"})", R"({"duration":"1.5","bit_rate":"330000"})"),
       {1'500, 320, {}, {}, ""}},
      {"a format bit rate out of range sets none",
       reply(R"({"codec_name":"flac"})", R"({"duration":"1.5","bit_rate":"100000001"})"),
       {1'500, {}, {}, {}, "flac"}},
      {"stream duration N/A uses the format's",
       reply(R"({"duration":"N/A"})", R"({"duration":"215.340000"})"),
       {215'340, {}, {}, {}, ""}},
      {"stream duration zero uses the format's",
       reply(R"({"duration":"0.000000"})", R"({"duration":"2.0005"})"),
       {2'000, {}, {}, {}, ""}},
      {"a whole day", reply(R"({"duration":"86400"})"), {86'400'000, {}, {}, {}, ""}},
      {"longer than a day", reply(R"({"duration":"86400.001"})"), {{}, {}, {}, {}, ""}},
      {"negative durations",
       reply(R"({"duration":"-3"})", R"({"duration":"-1"})"),
       {{}, {}, {}, {}, ""}},
      {"not-a-number durations",
       reply(R"({"duration":"nan"})", R"({"duration":"inf"})"),
       {{}, {}, {}, {}, ""}},
      {"no format", R"({"streams":[{"codec_name":"opus"}]})", {{}, {}, {}, {}, "opus"}},
      {"channels 0, sample rate 0, codec still set",
       reply(R"({"codec_name":"flac","channels":0,"sample_rate":"0"})"),
       {1'500, {}, {}, {}, "flac"}},
      {"channels 65", reply(R"({"channels":65})"), {1'500, {}, {}, {}, ""}},
      {"channels 64 and sample rate 1 MHz",
       reply(R"({"channels":64,"sample_rate":"1000000"})"),
       {1'500, {}, 1'000'000, 64, ""}},
      {"sample rate over 1 MHz", reply(R"({"sample_rate":"1000001"})"), {1'500, {}, {}, {}, ""}},
      {"sample rate with a fraction",
       reply(R"({"sample_rate":"44100.0"})"),
       {1'500, {}, {}, {}, ""}},
      {"only the first stream counts",
       reply(R"({"codec_name":"aac"},{"codec_name":"mp3","channels":2})"),
       {1'500, {}, {}, {}, "aac"}},
      {"key names in another case",
       reply(R"({"CODEC_NAME":"alac","Channels":1})"),
       {1'500, {}, {}, 1, "alac"}},
      {"unknown keys ignored",
       reply(R"({"codec_name":"mp3","tags":{"x":[1]}})"),
       {1'500, {}, {}, {}, "mp3"}},
      {"null values leave fields unset",
       reply(R"({"codec_name":null,"channels":null,"duration":null})"),
       {1'500, {}, {}, {}, ""}},
      {"empty streams", R"({"streams":[],"format":{"duration":"1"}})", {}},
      {"no streams", R"({"format":{"duration":"1"}})", {}},
      {"channels as text", reply(R"({"codec_name":"mp3","channels":"2"})"), {}},
      {"channels as a fraction", reply(R"({"codec_name":"mp3","channels":2.0})"), {}},
      {"sample rate as a number", reply(R"({"codec_name":"mp3","sample_rate":44100})"), {}},
      {"format as text", reply(R"({"codec_name":"mp3"})", R"("json")"), {}},
      {"streams as an object", R"({"streams":{"codec_name":"mp3"}})", {}},
      {"a stream as text", R"({"streams":["mp3"]})", {}},
      {"top level array", R"([{"streams":[]}])", {}},
      {"garbage", "\x01\xFF not json at all", {}},
      {"cut short", R"({"streams":[{"codec_name":"mp3")", {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProbeReply(c.json), c.want) << c.name;
  }
}

// The target for applyTo. The sevens differ from every value applied below, so a field left alone
// can be told from one overwritten with 0 or an empty string.
struct Record {
  std::int64_t DurationMs = 7;
  int BitrateKbps = 7, SampleRateHz = 7, AudioChannels = 7;
  std::string AudioCodec = "seven";
};

// The prober's payload goes through the same value rules as the JSON reply; what is checked
// here is the reading of its lines.
TEST(ParseProberPayload, LinesOfTheProber) {
  // The format's values have keys of their own, so the stream's win by key and not by position. A
  // last line without its newline may be cut short, so it empties the result instead of giving a
  // partial codec. A repeated key does the same, as neither value is preferred. A second equals
  // sign, as in profile=x=y, does not make a line malformed.
  const ReplyCase cases[] = {
      {"full stream",
       "codec_name=mp3\nsample_rate=44100\nchannels=2\nbit_rate=128500\nduration=215.340000\n"
       "format_duration=215.400000\n",
       {215'340, 129, 44'100, 2, "mp3"}},
      {"no stream duration uses the format's",
       "codec_name=flac\nformat_duration=1.5\n",
       {1'500, {}, {}, {}, "flac"}},
      {"no stream bit rate uses the format's",
       "codec_name=flac\nformat_duration=1.5\nformat_bit_rate=121500\n",
       {1'500, 122, {}, {}, "flac"}},
      {"the stream's bit rate wins over the format's",
       "codec_name=mp3\nbit_rate=128000\nformat_bit_rate=131000\n",
       {{}, 128, {}, {}, "mp3"}},
      {"format bit rate twice", "codec_name=flac\nformat_bit_rate=1\nformat_bit_rate=2\n", {}},
      {"no codec name", "sample_rate=8000\nchannels=1\n", {{}, {}, 8'000, 1, ""}},
      {"unknown keys are ignored", "codec_name=opus\nprofile=x=y\n", {{}, {}, {}, {}, "opus"}},
      {"values out of range",
       "codec_name=mp3\nchannels=65\nsample_rate=0\nduration=86401\n",
       {{}, {}, {}, {}, "mp3"}},
      {"empty: nothing read", "", {}},
      {"line without newline", "codec_name=mp3", {}},
      {"line without equals", "codec_name=mp3\nnonsense\n", {}},
      {"key twice", "codec_name=mp3\ncodec_name=aac\n", {}},
      {"channels not a number", "codec_name=mp3\nchannels=two\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProberPayload(c.json), c.want) << c.name;
}

// size counts the bytes of received that the frame takes up, length, colon and comma included, so
// the next frame starts there: "5:hello," is 1 + 1 + 5 + 1 = 8. It is 0 unless the frame is
// complete.
struct FrameCase {
  const char* name;
  std::string received;
  proberFrame::kind want;
  std::string payload;
  std::size_t size = 0;
};

TEST(ReadProberFrame, Netstrings) {
  using kind = proberFrame::kind;
  // Incomplete means that more bytes could still finish the frame; invalid means that none could.
  // So "17:" is refused on its length alone, before any payload arrives, and forty digits are
  // refused instead of waited on. The length decides where the payload ends, so a comma, colon or
  // zero byte inside it is plain data. A leading zero is invalid, but "0:," is a proper empty
  // frame.
  const FrameCase cases[] = {
      {"whole", "5:hello,", kind::complete, "hello", 8},
      {"empty payload", "0:,", kind::complete, "", 3},
      {"followed by more", "2:ab,3:cde,", kind::complete, "ab", 5},
      {"payload with any byte", std::string("3:\0,:,", 6), kind::complete, std::string("\0,:", 3),
       6},
      {"nothing yet", "", kind::incomplete, "", 0},
      {"length only", "12", kind::incomplete, "", 0},
      {"half a payload", "5:hel", kind::incomplete, "", 0},
      {"no comma yet", "5:hello", kind::incomplete, "", 0},
      {"wrong terminator", "5:hello;", kind::invalid, "", 0},
      {"no length", ":x,", kind::invalid, "", 0},
      {"not a digit", "x:", kind::invalid, "", 0},
      {"leading zero", "05:hello,", kind::invalid, "", 0},
      {"at the limit", "16:" + std::string(16, 'x') + ",", kind::complete, std::string(16, 'x'),
       20},
      {"over the limit", "17:", kind::invalid, "", 0},
      {"endless digits", std::string(40, '1'), kind::invalid, "", 0},
  };
  for (const auto& c : cases) {
    // The largest payload accepted is 16 bytes: that frame has size 2 + 1 + 16 + 1 = 20.
    auto got = readProberFrame(c.received, 16);
    EXPECT_EQ(got.state, c.want) << c.name;
    EXPECT_EQ(got.payload, c.payload) << c.name;
    EXPECT_EQ(got.size, c.size) << c.name;
  }
}

TEST(AudioProperties, ApplyToTouchesOnlySetFields) {
  Record r;
  // Only the bit rate and the channels are set here; {} leaves a field unset, also for the codec.
  audioProperties{{}, 128, {}, 2, {}}.applyTo(r);
  EXPECT_EQ(r.DurationMs, 7);
  EXPECT_EQ(r.BitrateKbps, 128);
  EXPECT_EQ(r.SampleRateHz, 7);
  EXPECT_EQ(r.AudioChannels, 2);
  EXPECT_EQ(r.AudioCodec, "seven");
  // An empty codec is a set value and replaces "seven", unlike the {} above. A reply that was read
  // but named no codec therefore clears an old name when applied.
  audioProperties{{}, {}, {}, {}, ""}.applyTo(r);
  EXPECT_EQ(r.AudioCodec, "");
}

}  // namespace
}  // namespace quillmere
