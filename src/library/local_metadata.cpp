/*
 * Opens a music file and fills a track's descriptive fields in layers: the stem of the file name
 * first, embedded tags over it, then a split of the stem when the tags added no text of their own.
 * The overload taking a path opens the file and hands the descriptor to the other, so both apply
 * the same rules.
 */
#include "library/local_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "library/file_name_metadata.hpp"
#include "library/track_tags.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {

UniqueFd openMusicFile(const std::string& path, std::int64_t* size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st = {};
  // Opened with O_NONBLOCK, the descriptor has that flag cleared by F_SETFL once fstat shows a
  // regular file.
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
             ::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0)) {
    fd.reset();
  }
  if (fd && size) *size = st.st_size;
  return fd;
}

localMetadata readLocalMetadata(const std::string& path, std::string_view relative) {
  return readLocalMetadata(openMusicFile(path), relative);
}

localMetadata readLocalMetadata(const UniqueFd& file, std::string_view relative) {
  const std::string_view stem = fileNameStem(relative);
  localMetadata m;
  m.Title = stem;

  if (file) {
    if (auto tags = readTrackTags(file.get())) {
      if (!tags->Title.empty()) m.Title = tags->Title;
      m.Artist = tags->Artist;
      m.Album = tags->Album;
      m.Year = tags->Year;
      m.TrackNumber = tags->TrackNumber;
      m.DiscNumber = tags->DiscNumber;
      m.HasArtwork = tags->HasPicture;
      // A tag title equal to the stem, with no artist or album, leaves the source as "filename",
      // so the split below still runs; year and numbers from the tags stay.
      if (!m.Artist.empty() || !m.Album.empty() || m.Title != stem) m.MetadataSource = "embedded";
    }
  } else {
    m.Unreadable = true;
  }

  if (m.MetadataSource == "filename") {
    if (auto split = splitArtistTitle(stem)) {
      m.Artist = std::move(split->Artist);
      m.Title = std::move(split->Title);
    }
  }
  return m;
}

}  // namespace quillmere
