// libFuzzer target for the engine state reader (the validating JSON cursor and the bindings
// of the state file on it): any bytes must be read or refused without harm, and a state it
// reads must be written back into text that it reads again to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/state_codec.hpp"
#include "util/json_cursor.hpp"

namespace {

using namespace quillmere;

// The cursor alone: skipping the value and finishing must not go past the text.
void skipAnything(std::string_view text) {
  auto cursor = json::Cursor::over(text);
  if (!cursor) return;
  (void)cursor->peek();
  if (cursor->skipValue()) (void)cursor->finish();
  if (cursor->offset() > text.size()) std::abort();
}

void readAndWriteBack(std::string_view text) {
  auto state = decodeState(text);
  if (!state) return;
  const std::string written = encodeState(*state);
  auto again = decodeState(written);
  if (!again) std::abort();  // the writer produced a state the reader refuses
  if (encodeState(*again) != written) std::abort();  // reading it again changed it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  skipAnything(text);
  readAndWriteBack(text);
  return 0;
}
