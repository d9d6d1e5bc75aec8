// Whole-file writes that survive a crash: the bytes go to a temporary file beside `path`
// (temporaryPath, mode 0600, created exclusively), are flushed to disk, renamed over `path`,
// and the folder is flushed so the rename itself is durable. A crash at any point leaves
// either the old file or the new one, never a torn one. A write that fails before the rename
// (an error, an exception) removes its temporary file. Each writer has a temporary file of its
// own, so writers of the same path never mix their bytes: the last rename wins, whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.hpp"

namespace quillmere {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR; false with errno
// set when the write fails.
bool writeFully(int fd, std::string_view bytes);

Status writeFileDurably(const std::filesystem::path& path, std::string_view bytes);

// A fresh temporary name for a write of `path`: `path`, a dot, random hex digits and ".tmp".
std::string temporaryPath(const std::filesystem::path& path);

// Takes the bytes of a file in order, piece by piece; an error stops the writing.
using ByteSink = std::function<Status(std::string_view piece)>;
// As above, for content too large to hold whole: `produce` hands the pieces to the sink it is
// given, and its error, or the sink's, ends the write before the rename.
Status writeFileDurably(const std::filesystem::path& path,
                        const std::function<Status(const ByteSink&)>& produce);

// Removes the temporary files that writes of `path` cut short by a crash left beside it
// (temporaryPath's names: `path`, a dot, 16 hex digits, ".tmp"); nothing else. For a process
// that alone writes `path`, before its first write: another writer's file in flight would go.
void removeLeftoverTemporaries(const std::filesystem::path& path);

// Creates `dir` and its missing parents with mode 0700; existing folders keep their modes.
Status makeFolders(const std::filesystem::path& dir);

// Reads a whole file. A missing file is reported with code ENOENT.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace quillmere
