// The library layer: walking the music folders, reading tags (TagLib) and audio properties
// (ffprobe), and the scan engine that turns files into the inventory. It uses core, platform
// and util.
//
// A track's descriptive fields for the inventory: its tags where they say something, its file
// name where they do not. Never fails; touches no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/unique_fd.hpp"

namespace quillmere {

struct localMetadata {
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string MetadataSource = "filename";  // "embedded" or "filename"
  int Year = 0;
  int TrackNumber = 0;
  int DiscNumber = 0;
  bool HasArtwork = false;
  // The file could not be opened (gone, no permission, a failing disk): the values are the
  // file name's alone and say nothing of the file.
  bool Unreadable = false;

  // Moves the descriptive fields into any record with fields of these names; `text` makes the
  // record's form of a text that repeats from track to track (artist, album, source).
  template <class Record, class Text>
  void moveInto(Record& record, Text&& text) {
    record.Title = std::move(Title);
    record.Artist = text(Artist);
    record.Album = text(Album);
    record.Year = Year;
    record.TrackNumber = TrackNumber;
    record.DiscNumber = DiscNumber;
    record.MetadataSource = text(MetadataSource);
    record.HasArtwork = HasArtwork;
  }
};

// Opens the music file at `path` for reading: nothing unless it is a regular file. The open
// does not wait (a FIFO put where a file was must not stall a scan); reads then may. `size`,
// when given, receives the file's size.
UniqueFd openMusicFile(const std::string& path, std::int64_t* size = nullptr);

// `file` is the music file open for reading (none: it could not be opened, and the values are
// the file name's), `relative` its path below its music folder ("/"-separated), whose last
// component gives the file-name values.
localMetadata readLocalMetadata(const UniqueFd& file, std::string_view relative);
// As above, opening the file at its absolute `path`.
localMetadata readLocalMetadata(const std::string& path, std::string_view relative);

}  // namespace quillmere
