// An audio file opened for tag reading through TagLib, read-only, with its kind taken from
// its content. Shared by the track tag reader and the embedded picture reader. Not thread-safe:
// one openedTagFile belongs to one thread.
#pragma once

#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include <memory>

#include "library/tag_format.hpp"
#include "util/error.hpp"

namespace quillmere {

struct openedTagFile {
  tagFormat format;
  // The file reads through the stream, so it is declared after it and destroyed first.
  std::unique_ptr<TagLib::IOStream> stream;
  std::unique_ptr<TagLib::File> file;
};

// Opens the tags of the file open on `fd`, which stays the caller's and must outlive the result
// (TagLib reads it at offsets of its own: tag_stream.hpp). Audio properties are not read. Fails
// when the content is no container the reader knows or its tags cannot be parsed.
Result<openedTagFile> openTagFile(int fd);

}  // namespace quillmere
