/*
 * Turns an open descriptor into a parsed TagLib file. The content decides the container, fstat
 * gives the size that bounds every read, and the TagLib class for that container then parses
 * through a TagStream over the descriptor. Unknown content, a failed stat, tags TagLib rejects and
 * exceptions during parsing all come back as an error Result, so callers need no try block around
 * the opening.
 */
#include "library/tag_file.hpp"

#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/taglib.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <cerrno>
#include <exception>

#include "library/tag_stream.hpp"

namespace quillmere {
namespace {

// TagLib does not take ownership of a stream passed this way, so the caller must keep it alive
// longer than the file returned.
std::unique_ptr<TagLib::File> makeFile(tagFormat format, TagLib::IOStream* stream) {
  constexpr bool audioProperties = false;
#if TAGLIB_MAJOR_VERSION < 2
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
#endif
  switch (format) {
#if TAGLIB_MAJOR_VERSION >= 2
    // TagLib 2 takes the ID3v2 frame factory last and defaults it; its older order is deprecated.
    case tagFormat::mpeg:
      return std::make_unique<TagLib::MPEG::File>(stream, audioProperties);
    case tagFormat::flac:
      return std::make_unique<TagLib::FLAC::File>(stream, audioProperties);
#else
    case tagFormat::mpeg:
      return std::make_unique<TagLib::MPEG::File>(stream, frames, audioProperties);
    case tagFormat::flac:
      return std::make_unique<TagLib::FLAC::File>(stream, frames, audioProperties);
#endif
    case tagFormat::oggVorbis:
      return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, audioProperties);
    case tagFormat::oggOpus:
      return std::make_unique<TagLib::Ogg::Opus::File>(stream, audioProperties);
    case tagFormat::oggFlac:
      return std::make_unique<TagLib::Ogg::FLAC::File>(stream, audioProperties);
    case tagFormat::mp4:
      return std::make_unique<TagLib::MP4::File>(stream, audioProperties);
    case tagFormat::wav:
      return std::make_unique<TagLib::RIFF::WAV::File>(stream, audioProperties);
    case tagFormat::aiff:
      return std::make_unique<TagLib::RIFF::AIFF::File>(stream, audioProperties);
  }
  // Reached only if `format` holds none of the enumerators; openTagFile reports the null as
  // damaged tags.
  return nullptr;
}

}  // namespace

Result<openedTagFile> openTagFile(int fd) {
  auto format = sniffTagFormat(fd);
  if (!format) return fail("no known tags in this file");
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return systemError("stat", "", errno);
  try {
    // The file starts null because makeFile needs the stream's address first. The stream lives on
    // the heap, so moving `opened` out leaves TagLib's pointer to it valid.
    openedTagFile opened{*format, std::make_unique<TagStream>(fd, st.st_size), nullptr};
    opened.file = makeFile(*format, opened.stream.get());
    // TagLib's constructors report unparsable content through isValid rather than by throwing.
    if (!opened.file || !opened.file->isValid()) {
      return fail("damaged " + std::string(formatName(*format)) + " tags");
    }
    return opened;
  } catch (const std::exception& e) {
    return fail(std::string("tag reader failed: ") + e.what());
  }
}

}  // namespace quillmere
