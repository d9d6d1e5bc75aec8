// The bytes that mark MPEG audio, shared by the tag reader's format sniffing and the prober's
// choice of demuxer. Header-only: the prober uses it too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere {

// Whether `bytes` holds `magic` at `at`.
inline bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic,
                       std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

// An MPEG audio frame header (layer I, II or III) with a usable bit rate and sample rate; raw
// AAC (ADTS) has the same sync bits but layer 0.
inline bool isMpegFrameHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
  const unsigned bitrate = b[2] >> 4, sampleRate = (b[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 15 && sampleRate != 3;
}

// Total length of the ID3v2 tag that opens `head` (header, body and the footer version 4 may
// flag); nothing when `head` opens with no valid tag header.
inline std::optional<std::int64_t> id3v2Length(std::span<const std::uint8_t> head) {
  if (head.size() < 10 || !startsWith(head, "ID3")) return std::nullopt;
  std::int64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (head[i] & 0x80) return std::nullopt;
    size = (size << 7) | head[i];
  }
  const bool footer = head[3] >= 4 && (head[5] & 0x10);
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace quillmere
