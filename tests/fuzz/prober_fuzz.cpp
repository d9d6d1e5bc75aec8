// libFuzzer target for what the companion reads from its prober: the reply framing must
// survive any bytes and never point outside them, and any payload must parse without harm, its
// values within the ranges the probe's rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/probe_reply.hpp"
#include "library/prober_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view rest = bytes;
  while (true) {
    auto frame = readProberFrame(rest, 256);
    if (frame.state != proberFrame::kind::complete) break;
    if (frame.size > rest.size() || frame.payload.size() > 256 ||
        frame.payload.data() < rest.data() ||
        frame.payload.data() + frame.payload.size() > rest.data() + rest.size()) {
      std::abort();
    }
    rest.remove_prefix(frame.size);
  }
  auto p = parseProberPayload(bytes);
  if ((p.SampleRateHz && (*p.SampleRateHz < 1 || *p.SampleRateHz > 1'000'000)) ||
      (p.AudioChannels && (*p.AudioChannels < 1 || *p.AudioChannels > 64)) ||
      (p.DurationMs && (*p.DurationMs < 0 || *p.DurationMs > 86'400'000)) ||
      (p.BitrateKbps && (*p.BitrateKbps < 0 || *p.BitrateKbps > 100'000))) {
    std::abort();
  }
  return 0;
}
