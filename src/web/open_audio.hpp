// Opens the audio file behind a file reference, for the audio and artwork routes: only a file
// the latest scan recorded, inside a folder that is still watched, that is a regular file and
// whose real location lies inside that folder. The checks hold for the descriptor returned,
// not only for the path: a file swapped for a link between check and open is refused.
// Thread-safe; takes `mu` only for the table look-up.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/server.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::web {

struct openedTrack {
  UniqueFd file;          // read-only
  struct stat info = {};  // of the stored path, its final component not followed
  std::string format;
};

// Callers answer every error alike; the message says which check failed, for tests only.
Result<openedTrack> openAudio(server& s, std::string_view ref) EXCLUDES(s.mu);

}  // namespace quillmere::web
