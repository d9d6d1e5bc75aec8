// Fuzz target for the multipart reader and the media-type parser: the first input byte picks
// the size of the pieces the body arrives in, the rest is the body; every part is read to its
// end and its disposition parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/media_type.hpp"
#include "http/multipart.hpp"

namespace {

class Pieces final : public quillmere::http::BodySource {
 public:
  Pieces(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  quillmere::Result<std::size_t> read(std::span<char> into) override {
    std::size_t n = std::min({piece_, into.size(), data_.size()});
    std::copy_n(data_.data(), n, into.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Pieces source(body, static_cast<std::size_t>(data[0]) + 1);
  quillmere::http::MultipartReader reader(
      source, "b", {.window = 256, .lineBytes = 64, .headerBytes = 128, .headerFields = 8});
  char buffer[7];
  for (int parts = 0; parts < 64; ++parts) {
    auto part = reader.nextPart();
    if (!part || !*part) break;
    (void)quillmere::http::parseMediaType((*part)->get("Content-Disposition"));
    while (true) {
      auto n = reader.read(buffer);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
