/*
 * Parses a frame from its start on every call and keeps nothing between calls, so a caller with an
 * incomplete frame appends bytes and asks again. For "5:hello," the payload starts at offset 2 and
 * the frame takes 8 bytes.
 */
#include "library/prober_frame.hpp"

namespace quillmere {

proberFrame readProberFrame(std::string_view received, std::size_t limit) {
  using kind = proberFrame::kind;
  std::size_t length = 0;
  std::size_t digits = 0;
  for (; digits < received.size() && received[digits] != ':'; ++digits) {
    const char c = received[digits];
    if (c < '0' || c > '9' || (digits == 1 && received[0] == '0')) return {kind::invalid, {}, 0};
    length = length * 10 + static_cast<std::size_t>(c - '0');
    // Checking after each digit stops a long run of digits before it can grow `length` far past
    // the limit.
    if (length > limit) return {kind::invalid, {}, 0};
  }
  // Must precede the check for no digits: empty input is incomplete, while a leading ":" is
  // invalid.
  if (digits == received.size()) return {};
  if (digits == 0) return {kind::invalid, {}, 0};
  const std::size_t start = digits + 1;
  if (received.size() < start + length + 1) return {};
  if (received[start + length] != ',') return {kind::invalid, {}, 0};
  return {kind::complete, received.substr(start, length), start + length + 1};
}

}  // namespace quillmere
