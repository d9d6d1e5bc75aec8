// Finds the first picture embedded in an opened file's tags: the first attached picture frame
// of an ID3v2 tag (APIC, or PIC in version 2.2), the first "covr" item of MP4, the first FLAC
// picture block, or the first METADATA_BLOCK_PICTURE of an Ogg comment header.
#pragma once

#include <taglib/tbytevector.h>

#include <optional>

#include "library/tag_file.hpp"

namespace quillmere {

// The picture's data (possibly empty), or nothing when the tags hold no picture. The bytes are
// shared with TagLib's copy, so the answer is cheap when only its presence matters.
std::optional<TagLib::ByteVector> firstPicture(openedTagFile& opened);

}  // namespace quillmere
