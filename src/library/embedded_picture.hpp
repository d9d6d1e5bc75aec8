// The picture embedded in an audio file's tags, as the artwork route serves it and the scan
// flags it. Safe to call from several threads on different descriptors.
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace quillmere {

// The bytes of the first picture in the tags of the file open on `fd` (which stays the
// caller's; its file offset may move). Nothing when the tags hold no picture; an error when
// the file carries no tags the reader knows or they are damaged. The bytes may be empty, and
// are returned whole, so callers bound them themselves.
Result<std::optional<std::string>> firstEmbeddedPicture(int fd);

}  // namespace quillmere
