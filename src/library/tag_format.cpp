#include "library/tag_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

namespace quillmere {
namespace {

// Reads up to `out.size()` bytes at `offset`; returns how many were read.
std::size_t readAt(int fd, std::span<std::uint8_t> out, off_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

// An MPEG audio frame header (layer I, II or III) with a usable bit rate and sample rate.
bool isMpegFrameHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
  unsigned bitrate = b[2] >> 4, sampleRate = (b[2] >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 15 && sampleRate != 3;
}

std::optional<tagFormat> oggCodec(std::span<const std::uint8_t> head) {
  // First page header: 27 bytes, then one lacing value per segment, then the first packet.
  if (head.size() < 27) return std::nullopt;
  std::size_t packet = 27 + head[26];
  if (startsWith(head, "\x01vorbis", packet)) return tagFormat::oggVorbis;
  if (startsWith(head, "OpusHead", packet)) return tagFormat::oggOpus;
  if (startsWith(head,
                 "\x7F"
                 "FLAC",
                 packet))
    return tagFormat::oggFlac;
  return std::nullopt;
}

// Total length of the ID3v2 tag that opens `head` (header, body and optional footer).
std::optional<off_t> id3v2Length(std::span<const std::uint8_t> head) {
  if (head.size() < 10 || !startsWith(head, "ID3")) return std::nullopt;
  off_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (head[i] & 0x80) return std::nullopt;
    size = (size << 7) | head[i];
  }
  bool footer = head[3] >= 4 && (head[5] & 0x10);
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace

std::string_view formatName(tagFormat format) {
  switch (format) {
    case tagFormat::mpeg:
      return "MPEG";
    case tagFormat::flac:
      return "FLAC";
    case tagFormat::oggVorbis:
      return "Ogg Vorbis";
    case tagFormat::oggOpus:
      return "Ogg Opus";
    case tagFormat::oggFlac:
      return "Ogg FLAC";
    case tagFormat::mp4:
      return "MP4";
    case tagFormat::wav:
      return "WAV";
    case tagFormat::aiff:
      return "AIFF";
  }
  return "unknown";
}

std::optional<tagFormat> sniffTagFormat(int fd) {
  std::array<std::uint8_t, 512> buffer;
  std::span<const std::uint8_t> head(buffer.data(), readAt(fd, buffer, 0));

  if (startsWith(head, "ID3")) {
    // An ID3v2 tag may precede FLAC too; anything else behind it is read as MPEG audio.
    if (auto length = id3v2Length(head)) {
      std::array<std::uint8_t, 4> next;
      if (readAt(fd, next, *length) == next.size() && startsWith(next, "fLaC")) {
        return tagFormat::flac;
      }
    }
    return tagFormat::mpeg;
  }
  if (startsWith(head, "fLaC")) return tagFormat::flac;
  if (startsWith(head, "OggS")) return oggCodec(head);
  if (startsWith(head, "ftyp", 4)) return tagFormat::mp4;
  if (startsWith(head, "RIFF") && startsWith(head, "WAVE", 8)) return tagFormat::wav;
  if (startsWith(head, "FORM") && (startsWith(head, "AIFF", 8) || startsWith(head, "AIFC", 8))) {
    return tagFormat::aiff;
  }
  if (isMpegFrameHeader(head)) return tagFormat::mpeg;

  // A bare ID3v1 tag in the last 128 bytes, whatever comes before it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= 128) {
    std::array<std::uint8_t, 3> tail;
    if (readAt(fd, tail, st.st_size - 128) == tail.size() && startsWith(tail, "TAG")) {
      return tagFormat::mpeg;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere
