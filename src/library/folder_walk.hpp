// The walk of one music folder: a flat, sorted list of the audio files beneath it and the
// items below it that could not be read. It reads directory listings and, for names with an
// audio extension only, file details; it never opens a file and never follows a link below
// the folder. `Scan` keeps no state: any thread may call it, several at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace quillmere::libraryscan {

// One audio file found.
struct File {
  std::string RelativePath;  // "Artist/Album/01 Song.flac": "/" between components, no "./"
  std::string Format;        // one of the twelve format strings of audioFormat()
  std::int64_t SizeBytes = 0;
  Time ModifiedAt;  // UTC, nanosecond precision
};

// One item below the root that failed to be read.
// A folder that cannot be listed hides what lies beneath it: the items of the issue are
// RelativePath itself and every path below it.
struct Issue {
  std::string RelativePath;
  std::string Message;  // the system error met, e.g. "open /m/Locked: Permission denied"
};

// What a walk returns. Named ScanResult rather than Result so that it cannot hide
// quillmere::Result<T> inside this namespace.
struct ScanResult {
  std::string Root;           // the walked folder, absolute, every symbolic link resolved
  Time ScannedAt;             // UTC, taken just before the walk began
  std::vector<File> Files;    // ascending by the bytes of RelativePath
  std::vector<Issue> Issues;  // in the order the walk met them
  std::uint64_t Device = 0;   // the file system the root lies on (its device number)
  bool RootEmpty = false;     // the root holds no entry at all, as a mount point with no drive
};

inline constexpr std::string_view kChooseFolderMessage = "choose a music folder";
inline constexpr std::string_view kNotAFolderMessage = "selected path is not a folder";

// Walks the folder `root` as configured (made absolute against the current directory when
// relative). Fails, with no partial result, when `root` is blank ("choose a music folder"),
// cannot be read or resolved (the system's error), is not a folder ("selected path is not a
// folder"), or cannot be listed. A symbolic link as `root` is followed; links below it never
// are. Anything below the root that cannot be read becomes one Issue and the walk goes on.
Result<ScanResult> Scan(std::string_view root);

// Scan into `out`, reusing the memory its lists hold from an earlier walk, for a caller that
// walks the same large folders again and again. On failure `out` holds nothing of use.
Status ScanInto(std::string_view root, ScanResult& out);

}  // namespace quillmere::libraryscan
