/*
 * Tells containers apart by signature, from the first 512 bytes and, if needed, a few bytes
 * further in. Fixed magic words are tried before the looser MPEG frame header, and an ID3v1 tag at
 * the end comes last. Ogg needs a second step, since the codec shows only in the first packet.
 */
#include "library/tag_format.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <span>

#include "util/audio_signature.hpp"
#include "util/read_at.hpp"

namespace quillmere {
namespace {

std::optional<tagFormat> oggCodec(std::span<const std::uint8_t> head) {
  // First page header: 27 bytes, then one lacing value per segment, then the first packet.
  if (head.size() < 27) return std::nullopt;
  // Byte 26 counts the segments: with one segment the packet starts at 28, and with the most, 255,
  // at 282, still inside the 512 bytes sniffed.
  std::size_t packet = 27 + head[26];
  if (startsWith(head, "\x01vorbis", packet)) return tagFormat::oggVorbis;
  if (startsWith(head, "OpusHead", packet)) return tagFormat::oggOpus;
  // The literal is in two parts because a hex escape swallows every hex digit after it, and F is
  // one.
  if (startsWith(head,
                 "\x7F"
                 "FLAC",
                 packet))
    return tagFormat::oggFlac;
  return std::nullopt;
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
  // The span covers just the bytes read; the rest of the buffer is uninitialised.
  std::span<const std::uint8_t> head(buffer.data(), readAt(fd, buffer, 0));

  if (startsWith(head, "ID3")) {
    // An ID3v2 tag may precede FLAC too; anything else behind it is read as MPEG audio.
    if (auto length = id3v2Length(head)) {
      std::array<std::uint8_t, 4> next;
      // The tag may be far longer than the head, so what follows it takes a read of its own; a
      // short read counts as MPEG.
      if (readAt(fd, next, *length) == next.size() && startsWith(next, "fLaC")) {
        return tagFormat::flac;
      }
    }
    return tagFormat::mpeg;
  }
  if (startsWith(head, "fLaC")) return tagFormat::flac;
  if (startsWith(head, "OggS")) return oggCodec(head);
  // A four-byte box size comes before the type.
  if (startsWith(head, "ftyp", 4)) return tagFormat::mp4;
  if (startsWith(head, "RIFF") && startsWith(head, "WAVE", 8)) return tagFormat::wav;
  if (startsWith(head, "FORM") && (startsWith(head, "AIFF", 8) || startsWith(head, "AIFC", 8))) {
    return tagFormat::aiff;
  }
  if (isMpegFrameHeader(head)) return tagFormat::mpeg;

  // A bare ID3v1 tag in the last 128 bytes, whatever comes before it.
  struct stat st;
  // The size check keeps the offset below from going negative.
  if (::fstat(fd, &st) == 0 && st.st_size >= 128) {
    std::array<std::uint8_t, 3> tail;
    if (readAt(fd, tail, st.st_size - 128) == tail.size() && startsWith(tail, "TAG")) {
      return tagFormat::mpeg;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere
