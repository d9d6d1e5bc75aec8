// A track's title, artist and album from its tags, else its file name; damaged and unreadable
// files fall back on the name without failing.
#include "library/local_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/audio_fixtures.hpp"
#include "support/audio_tags.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

// Each test gives readLocalMetadata the path to open and a relative path whose last component
// supplies the fallback, then compares the fields that come back. The first table names a file
// that does not exist, so it pins the name rules alone; the later tests write real tones, tag
// them, and then damage or shorten the bytes. A MetadataSource of "filename" or "embedded" tells
// where title, artist and album came from, while year, numbers and artwork can come from tags even
// when it says "filename".
struct NameCase {
  const char* relative;
  const char* title;
  const char* artist;
};

// No file at all: only the name speaks.
TEST(ReadLocalMetadata, FileNameRules) {
  // The stem splits at its first " - ", so "X - Y - Z" gives artist "X" and title "Y - Z", both
  // trimmed. If one side is empty, as in "Artist - ", the whole stem stays the title, spaces
  // included, and the artist is empty. Folders have no say: "A - B/Deep/C - D.m4a" gives "C" and
  // "D". Just the last extension goes, so "a.b.c.mp3" keeps "a.b.c".
  const NameCase cases[] = {
      {"Artist - Title.mp3", "Title", "Artist"},
      {"X - Y - Z.flac", "Y - Z", "X"},
      {" - Intro.mp3", " - Intro", ""},
      {"Artist - .mp3", "Artist - ", ""},
      {"  Spaced  -  Out  .ogg", "Out", "Spaced"},
      {"Artist-Title.mp3", "Artist-Title", ""},
      {"Intro.wav", "Intro", ""},
      {"Album/01 Song.mp3", "01 Song", ""},
      {"A - B/Deep/C - D.m4a", "D", "C"},
      {"dotted.dir/no extension", "no extension", ""},
      {"a.b.c.mp3", "a.b.c", ""},
      {".mp3", "", ""},
      {"._track.mp3", "._track", ""},
  };
  // Nothing is created at "missing", so the values can only come from the second argument.
  test::TempDir dir;
  for (const auto& c : cases) {
    auto m = readLocalMetadata((dir / "missing").string(), c.relative);
    EXPECT_EQ(m.Title, c.title) << c.relative;
    EXPECT_EQ(m.Artist, c.artist) << c.relative;
    EXPECT_EQ(m.Album, "") << c.relative;
    EXPECT_EQ(m.MetadataSource, "filename") << c.relative;
    EXPECT_EQ(m.Year, 0);
    EXPECT_EQ(m.TrackNumber, 0);
    EXPECT_EQ(m.DiscNumber, 0);
    EXPECT_FALSE(m.HasArtwork);
  }
}

TEST(ReadLocalMetadata, UntaggedAudioUsesItsName) {
  test::TempDir dir;
  // A missing tone would give these same name values, so a failure to write one has to stop the
  // test here rather than let it pass.
  ASSERT_TRUE(test::makeTone(dir / "Intro.wav", test::toneKind::wav));
  ASSERT_TRUE(test::makeTone(dir / "Artist - Title.mp3", test::toneKind::mp3));
  auto wav = readLocalMetadata((dir / "Intro.wav").string(), "Intro.wav");
  EXPECT_EQ(wav.Title, "Intro");
  EXPECT_EQ(wav.Artist, "");
  EXPECT_EQ(wav.Album, "");
  EXPECT_EQ(wav.MetadataSource, "filename");
  auto mp3 = readLocalMetadata((dir / "Artist - Title.mp3").string(), "Artist - Title.mp3");
  EXPECT_EQ(mp3.Title, "Title");
  EXPECT_EQ(mp3.Artist, "Artist");
  EXPECT_EQ(mp3.MetadataSource, "filename");
}

// In want the order is title, artist, album, source, year, track, disc, artwork; name only labels
// a failure.
struct TagCase {
  const char* name;
  test::tagValues tags;
  localMetadata want;
};

// Every file is named "Artist - Title.mp3" and carries an ID3v2.4 tag with the given values.
TEST(ReadLocalMetadata, TagsAgainstTheFileName) {
  const std::string picture = test::samplePicture();
  // "3/12" keeps the part before the slash, 3. U+00A0 and U+3000 count as blank, so that title and
  // artist fall back on the split name. A title equal to the whole stem, with no artist, is split
  // too. An album alone counts as embedded and leaves the stem unsplit as the title. Numbers and a
  // picture are kept but do not change the source from "filename".
  const TagCase cases[] = {
      {"full tags",
       {"Song", "Band", "Record", "2019", "3/12", "1/2", picture},
       {"Song", "Band", "Record", "embedded", 2019, 3, 1, true}},
      {"title equal to the stem",
       {"Artist - Title", "", "", "", "", "", {}},
       {"Title", "Artist", "", "filename", 0, 0, 0, false}},
      {"other title without artist",
       {"Other", "", "", "", "", "", {}},
       {"Other", "", "", "embedded", 0, 0, 0, false}},
      {"padded title",
       {"  Padded\t", "", "", "", "", "", {}},
       {"Padded", "", "", "embedded", 0, 0, 0, false}},
      {"blank title and artist",
       {" \xC2\xA0 ", "\xE3\x80\x80", "", "", "", "", {}},
       {"Title", "Artist", "", "filename", 0, 0, 0, false}},
      {"album only",
       {"", "", "Record", "", "", "", {}},
       {"Artist - Title", "", "Record", "embedded", 0, 0, 0, false}},
      {"numbers and picture only",
       {"", "", "", "2001", "3/12", "2", picture},
       {"Title", "Artist", "", "filename", 2001, 3, 2, true}},
  };
  for (const auto& c : cases) {
    // A new directory for each case means a fresh tone, so no tag of an earlier case can satisfy
    // this one.
    test::TempDir dir;
    auto path = dir / "Artist - Title.mp3";
    ASSERT_TRUE(test::makeTone(path, test::toneKind::mp3));
    ASSERT_TRUE(test::writeTags(path, test::tagKind::id3v24, c.tags));
    auto m = readLocalMetadata(path.string(), "Artist - Title.mp3");
    EXPECT_EQ(m.Title, c.want.Title) << c.name;
    EXPECT_EQ(m.Artist, c.want.Artist) << c.name;
    EXPECT_EQ(m.Album, c.want.Album) << c.name;
    EXPECT_EQ(m.MetadataSource, c.want.MetadataSource) << c.name;
    EXPECT_EQ(m.Year, c.want.Year) << c.name;
    EXPECT_EQ(m.TrackNumber, c.want.TrackNumber) << c.name;
    EXPECT_EQ(m.DiscNumber, c.want.DiscNumber) << c.name;
    EXPECT_EQ(m.HasArtwork, c.want.HasArtwork) << c.name;
  }
}

// Writes v as four bytes, most significant first, as MP4 and ID3v2.3 store sizes: 24 gives 00 00
// 00 18. Zero bytes are kept, since the string is built from a character list and not from a C
// string.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Unreadable content gives the file-name values and never fails or crashes.
TEST(ReadLocalMetadata, DamagedContentFallsBackOnTheName) {
  // Explicit lengths keep the zero bytes at which a C string would end. Four 7F bytes are an ID3
  // size of 7 bits each, 2^28 - 1. An MP4 size of 1 announces a 64-bit size, and here the file
  // ends before it. RIFF sizes are little-endian, so the last one reads as 0xF0FFFFFF, still far
  // past the end.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "not audio, just words"},
      {"id3 header claiming 256 MB", std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10)},
      {"id3 frame larger than its tag", std::string("ID3\x03\x00\x00\x00\x00\x00\x14", 10) +
                                            "TIT2" + be32(0x7FFFFFF0) +
                                            std::string("\0\0\0Title", 8)},
      {"flac with a cut block", "fLaC" + std::string("\x00\x00\x00\x22", 4) + "short"},
      {"flac with a huge block", "fLaC" + std::string("\x84\xFF\xFF\xFF", 4) + "x"},
      {"ogg header only", "OggS" + std::string(22, '\0') + "\x01\x1E\x01vorbis"},
      {"mp4 atom larger than the file",
       be32(24) + "ftypM4A " + be32(0) + be32(0) + be32(0xFFFFFFF0) + "moov" + "udta"},
      {"mp4 atom of size 1", be32(16) + "ftypM4A " + be32(0) + be32(1) + "moov"},
      {"wave chunk larger than the file",
       "RIFF" + be32(0xFFFFFFFF) + "WAVEid3 " + be32(0xFFFFFFF0)},
  };
  test::TempDir dir;
  for (const auto& [name, content] : cases) {
    auto path = dir / "Artist - Title.mp3";
    test::writeBytes(path, content);
    auto m = readLocalMetadata(path.string(), "Artist - Title.mp3");
    EXPECT_EQ(m.Title, "Title") << name;
    EXPECT_EQ(m.Artist, "Artist") << name;
    EXPECT_EQ(m.MetadataSource, "filename") << name;
  }
}

// Files cut anywhere, as by a copy still in progress. Whatever part of the tags survives is
// used, field by field, and the rest falls back on the name; no field ever holds a fragment
// (the sanitizers watch every read meanwhile).
TEST(ReadLocalMetadata, TruncatedFilesGiveWholeFieldsOrTheName) {
  // An ID3v1 tag is the last 128 bytes of a file, so each cut below damages or removes it, while
  // an ID3v2 tag at the front can survive whole.
  const test::tagKind kinds[] = {
      test::tagKind::id3v22, test::tagKind::id3v24,    test::tagKind::id3v1, test::tagKind::mp4,
      test::tagKind::flac,   test::tagKind::oggVorbis, test::tagKind::opus};
  using testing::AnyOf;
  using testing::Eq;
  for (auto kind : kinds) {
    test::TempDir dir;
    auto whole = dir / "whole";
    ASSERT_TRUE(test::makeTone(whole, test::toneFor(kind)));
    test::tagValues values{"Song", "Band", "Record", "2019", "3/12", "1/2", test::samplePicture()};
    ASSERT_TRUE(test::writeTags(whole, kind, values));
    const std::string bytes = test::readBytes(whole);
    // The name ends in .mp3 for each kind, so FLAC, Ogg and MP4 bytes are read here under an
    // extension that does not match them.
    auto cut = dir / "Artist - Title.mp3";
    // Steps 1 to 39 stop short of the whole file: 10,000 bytes are cut at 250, 500 and so on up to
    // 9,750.
    for (std::size_t step = 1; step < 40; ++step) {
      std::size_t length = bytes.size() * step / 40;
      test::writeBytes(cut, std::string_view(bytes).substr(0, length));
      auto m = readLocalMetadata(cut.string(), "Artist - Title.mp3");
      SCOPED_TRACE(std::string(test::nameOf(kind)) + " cut at " + std::to_string(length));
      // Under "embedded" at least one text field survived. A lost title then shows as the unsplit
      // stem, as in the album-only case above, and a bare "Title" would be wrong.
      if (m.MetadataSource == "filename") {
        EXPECT_EQ(m.Title, "Title");
        EXPECT_EQ(m.Artist, "Artist");
        EXPECT_EQ(m.Album, "");
      } else {
        EXPECT_THAT(m.Title, AnyOf(Eq("Song"), Eq("Artist - Title")));
        EXPECT_THAT(m.Artist, AnyOf(Eq("Band"), Eq("")));
        EXPECT_THAT(m.Album, AnyOf(Eq("Record"), Eq("")));
      }
      // Checked for both sources, since numbers can survive without any text field. A year of 20
      // or 201 would be a fragment.
      EXPECT_THAT(m.Year, AnyOf(Eq(2019), Eq(0)));
      EXPECT_THAT(m.TrackNumber, AnyOf(Eq(3), Eq(0)));
    }
  }
}

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a reader
// that simply opened it would hang this test rather than fail it.
TEST(ReadLocalMetadata, NonRegularFilesDoNotStall) {
  test::TempDir dir;
  auto fifo = dir / "Artist - Pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "Folder - Name.flac");
  auto fromFifo = readLocalMetadata(fifo.string(), "Artist - Pipe.mp3");
  EXPECT_EQ(fromFifo.Title, "Pipe");
  auto fromFolder = readLocalMetadata((dir / "Folder - Name.flac").string(), "Folder - Name.flac");
  EXPECT_EQ(fromFolder.Title, "Name");
  EXPECT_EQ(fromFolder.Artist, "Folder");
}

}  // namespace
}  // namespace quillmere
