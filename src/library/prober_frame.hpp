// The framing of the prober's replies: netstrings, "<length in decimal>:<payload>,", the length
// without leading zeros (but for "0") and the payload at most `limit` bytes. A pure function of
// the bytes received so far, so that a reply split over many reads, or followed by more, is
// read the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

struct proberFrame {
  enum class kind { incomplete, complete, invalid } state = kind::incomplete;
  std::string_view payload;  // when complete: inside the bytes given
  std::size_t size = 0;      // when complete: the bytes the whole frame took
};

// The first frame at the start of `received`. Invalid as soon as the bytes cannot start a
// frame whose payload fits in `limit` bytes.
proberFrame readProberFrame(std::string_view received, std::size_t limit);

}  // namespace quillmere
