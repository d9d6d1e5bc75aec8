// Synthetic music libraries of real audio for the scan benchmarks: tiny tagged MP3, FLAC, M4A
// and Ogg Vorbis files in "Artist 0001/Album 01/03 Track Title.ext" folders, with non-audio
// files (covers, playlists, notes) mixed in. A few one-second tones are encoded once with
// ffmpeg and tagged with TagLib; the bulk is either hard links to a pool of tagged seeds
// (large libraries, where only the walk and the change test matter) or copies tagged one by
// one (libraries whose tags are read, so that no two files read alike). Header-only because
// each *_bench.cpp is its own executable; failures throw, the benchmark's main reports them.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"

namespace quillmere::bench {

struct AudioLibraryShape {
  int audioFiles = 2'000;
  int folders = 200;       // album folders, ten per artist
  int otherFiles = 400;    // non-audio files, spread over the album folders
  bool hardLinks = false;  // links to a pool of tagged seeds instead of tagged copies
};

struct AudioFormat {
  const char* extension;
  std::vector<std::string> encoder;  // ffmpeg output options
};

inline const std::array<AudioFormat, 4>& audioFormats() {
  static const std::array<AudioFormat, 4> formats = {{
      {"mp3",
       {"-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0", "-write_id3v1", "0", "-f",
        "mp3"}},
      {"flac", {"-c:a", "flac", "-f", "flac"}},
      {"m4a", {"-c:a", "aac", "-b:a", "32k", "-f", "ipod"}},
      {"ogg", {"-c:a", "libvorbis", "-q:a", "0", "-f", "ogg"}},
  }};
  return formats;
}

// One second of a tone at a low rate, untagged.
inline void encodeTone(const std::filesystem::path& path, const AudioFormat& format,
                       int frequency) {
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   fmt::format("sine=frequency={}:duration=1", frequency),
                                   "-ac",
                                   "1",
                                   "-ar",
                                   "22050",
                                   "-map_metadata",
                                   "-1",
                                   "-fflags",
                                   "+bitexact"};
  argv.insert(argv.end(), format.encoder.begin(), format.encoder.end());
  argv.push_back(path.string());
  auto child = ChildProcess::spawn(argv);
  if (!child) throw std::runtime_error("ffmpeg: " + child.error().message);
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed to write " + path.string());
  }
}

struct TrackTags {
  std::string title, artist, album;
  unsigned year = 0, track = 0;
};

inline void writeTags(const std::filesystem::path& path, const TrackTags& tags) {
  TagLib::FileRef file(path.c_str(), false);
  if (file.isNull() || file.tag() == nullptr) {
    throw std::runtime_error("TagLib cannot open " + path.string());
  }
  TagLib::Tag* tag = file.tag();
  tag->setTitle(TagLib::String(tags.title, TagLib::String::UTF8));
  tag->setArtist(TagLib::String(tags.artist, TagLib::String::UTF8));
  tag->setAlbum(TagLib::String(tags.album, TagLib::String::UTF8));
  tag->setYear(tags.year);
  tag->setTrack(tags.track);
  if (!file.save()) throw std::runtime_error("TagLib cannot save " + path.string());
}

inline void writeSmallFile(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("short write to " + path.string());
}

inline void hardLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "link " + to.string());
  }
}

// Writes the library below `root` (which must not exist yet); `seeds` is a scratch folder
// beside it, on the same file system so that hard links work.
inline void makeAudioLibrary(const std::filesystem::path& root, const std::filesystem::path& seeds,
                             const AudioLibraryShape& shape) {
  namespace fs = std::filesystem;
  constexpr int kAlbumsPerArtist = 10;
  constexpr int kSeedsPerFormat = 8;
  static constexpr std::array<const char*, 4> kOtherNames = {"cover.jpg", "album.m3u", "notes.txt",
                                                             "scans.pdf"};
  const auto& formats = audioFormats();
  fs::create_directories(seeds);

  // Untagged tones, one per format: the copies start from these.
  std::vector<fs::path> tones;
  for (std::size_t f = 0; f < formats.size(); ++f) {
    tones.push_back(seeds / fmt::format("tone.{}", formats[f].extension));
    encodeTone(tones.back(), formats[f], 440 + 110 * static_cast<int>(f));
  }
  // Tagged seeds for the links: several per format, each with its own tags.
  std::vector<fs::path> tagged;
  if (shape.hardLinks) {
    for (int k = 0; k < kSeedsPerFormat; ++k) {
      for (std::size_t f = 0; f < formats.size(); ++f) {
        tagged.push_back(seeds / fmt::format("seed {} {}.{}", k, f, formats[f].extension));
        fs::copy_file(tones[f], tagged.back());
        writeTags(tagged.back(), {fmt::format("Seed Song {}", k), fmt::format("Seed Artist {}", k),
                                  fmt::format("Seed Album {}", f), 2000u + k, 1u + k});
      }
    }
  }
  const fs::path otherSeed = seeds / "other";
  writeSmallFile(otherSeed, "not audio: a cover, a playlist or a note\n");

  fs::create_directories(root);
  const int folders = std::max(shape.folders, 1);
  int audioMade = 0;
  int otherMade = 0;
  for (int folder = 0; folder < folders; ++folder) {
    const int artist = folder / kAlbumsPerArtist + 1;
    const int album = folder % kAlbumsPerArtist + 1;
    const fs::path dir =
        root / fmt::format("Artist {:04}", artist) / fmt::format("Album {:02}", album);
    fs::create_directories(dir);
    // Spread the counts evenly: folder i holds the files up to its share of the total.
    const int audioEnd =
        static_cast<int>(static_cast<long long>(shape.audioFiles) * (folder + 1) / folders);
    const int otherEnd =
        static_cast<int>(static_cast<long long>(shape.otherFiles) * (folder + 1) / folders);
    for (int track = 1; audioMade < audioEnd; ++track, ++audioMade) {
      const std::size_t f = static_cast<std::size_t>(audioMade) % formats.size();
      const fs::path file =
          dir / fmt::format("{:02} Track Title {}.{}", track, audioMade, formats[f].extension);
      if (shape.hardLinks) {
        hardLink(tagged[static_cast<std::size_t>(audioMade) % tagged.size()], file);
      } else {
        fs::copy_file(tones[f], file);
        writeTags(file, {fmt::format("Track Title {}", audioMade), fmt::format("Artist {}", artist),
                         fmt::format("Album {} of Artist {}", album, artist),
                         1970u + static_cast<unsigned>(folder % 50), static_cast<unsigned>(track)});
      }
    }
    for (int k = 0; otherMade < otherEnd; ++k, ++otherMade) {
      const fs::path file = k < static_cast<int>(kOtherNames.size())
                                ? dir / kOtherNames[static_cast<std::size_t>(k)]
                                : dir / fmt::format("extra {}.txt", k);
      hardLink(otherSeed, file);
    }
  }
}

}  // namespace quillmere::bench
