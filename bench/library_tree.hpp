// Synthetic music libraries for benchmarks: "Artist 001/Album 01/01 Track Title.mp3", twelve
// tracks and one cover image per album, eight albums per artist, a mix of mp3, flac and m4a.
// The audio files are empty: the folder walk only lists and reads details, and later
// benchmarks that need real audio write their own. Header-only because each *_bench.cpp is
// its own executable.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillmere::bench {

struct LibraryShape {
  int tracksPerAlbum = 12;
  int albumsPerArtist = 8;
};

inline void touchFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::close(fd);
}

// Writes `audioFiles` audio files (plus their albums' cover images) below `root`.
inline void makeLibraryTree(const std::filesystem::path& root, int audioFiles,
                            LibraryShape shape = {}) {
  static constexpr const char* kExtensions[] = {"mp3", "flac", "mp3", "m4a",
                                                "mp3", "flac", "mp3", "mp3"};
  int made = 0;
  for (int artist = 1; made < audioFiles; ++artist) {
    for (int album = 1; album <= shape.albumsPerArtist && made < audioFiles; ++album) {
      const auto folder =
          root / fmt::format("Artist {:03}", artist) / fmt::format("Album {:02}", album);
      std::filesystem::create_directories(folder);
      touchFile(folder / "cover.jpg");
      for (int track = 1; track <= shape.tracksPerAlbum && made < audioFiles; ++track, ++made) {
        touchFile(folder / fmt::format("{:02} Track Title Number {}.{}", track, made,
                                       kExtensions[made % std::size(kExtensions)]));
      }
    }
  }
}

// A library in a fresh temporary folder, removed with everything in it when the object dies.
class TempLibrary {
 public:
  explicit TempLibrary(int audioFiles, LibraryShape shape = {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    makeLibraryTree(root_, audioFiles, shape);
  }
  ~TempLibrary() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace quillmere::bench
