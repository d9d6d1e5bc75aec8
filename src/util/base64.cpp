// Base64url without padding (RFC 4648 section 5), table driven (see crypto.hpp).
#include <array>
#include <cstdint>

#include "util/crypto.hpp"

namespace quillmere::crypto {
namespace {

// A character's position is its six-bit value, and the decode table is built from the same order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot be mistaken for a decoded value, as those end at 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Covers all 256 byte values, so a lookup by unsigned char needs no range check.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  const auto in = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint8_t>(bytes[i]);
  };
  std::string out;
  // The exact length, 4/3 rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = in(i) << 16 | in(i + 1) << 8 | in(i + 2);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  if (const std::size_t left = bytes.size() - i; left == 1) {
    // The missing low bits are zero: the byte 0xFF splits into 63 and 48, written "_w".
    const std::uint32_t group = in(i) << 16;
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
  } else if (left == 2) {
    const std::uint32_t group = in(i) << 16 | in(i + 1) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A lone character in the last group carries only six bits: not a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t tail = text.size() % 4;
  // Full groups give three bytes each, a tail of two or three characters one or two more: 6
  // characters make 3 + 1 = 4 bytes.
  std::string out(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(text[i + k])];
      if (value == kInvalid) return std::nullopt;
      bits = bits << 6 | value;
    }
    *to++ = static_cast<char>(bits >> 16);
    *to++ = static_cast<char>(bits >> 8 & 0xFF);
    *to++ = static_cast<char>(bits & 0xFF);
  }
  // The tail is gathered without padding zeros: "_w" gives 63 << 6 | 48 = 4080, and 4080 >> 4 is
  // 255 again.
  std::uint32_t bits = 0;
  for (; i < text.size(); ++i) {
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) return std::nullopt;
    bits = bits << 6 | value;
  }
  // Leftover bits below the last whole byte are ignored, whatever their value.
  if (tail == 2) {
    *to++ = static_cast<char>(bits >> 4);
  } else if (tail == 3) {
    *to++ = static_cast<char>(bits >> 10);
    *to++ = static_cast<char>(bits >> 2 & 0xFF);
  }
  return out;
}

}  // namespace quillmere::crypto
