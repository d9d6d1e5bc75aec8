// Reading tags of every kind from real files made by ffmpeg and tagged at test time, and the
// embedded picture that the artwork route serves.
#include "library/track_tags.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "library/embedded_picture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/audio_tags.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

using test::tagKind;

UniqueFd openForReading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Track and disc are written as "number/total" pairs, so the readers must return 3 and 2. The last
// field, the picture, is empty here and set by the tests that want one.
const test::tagValues kFullTags{"Song Title", "The Artist", "The Album", "2019",
                                "3/12",       "2/5",        std::nullopt};

struct KindCase {
  tagKind kind;
  bool picture;
  int disc;  // ID3v1 has no disc number
};

class TagKinds : public testing::TestWithParam<KindCase> {};

// Makes a tone in the container that suits the tag kind, writes the tags into it and reads them
// back through one descriptor. The expected text and numbers are the same for each kind except the
// disc number.
TEST_P(TagKinds, ReadsTextNumbersAndPicture) {
  const auto [kind, withPicture, disc] = GetParam();
  test::TempDir dir;
  auto path = dir / ("track" + std::string(test::extensionOf(test::toneFor(kind))));
  ASSERT_TRUE(test::makeTone(path, test::toneFor(kind)));
  // A copy, as kFullTags is shared by the tests and has to stay without a picture.
  test::tagValues values = kFullTags;
  if (withPicture) values.picture = test::samplePicture();
  ASSERT_TRUE(test::writeTags(path, kind, values));

  UniqueFd fd = openForReading(path);
  ASSERT_TRUE(fd);
  auto tags = readTrackTags(fd.get());
  ASSERT_TRUE(tags) << tags.error().message;
  EXPECT_EQ(tags->Title, "Song Title");
  EXPECT_EQ(tags->Artist, "The Artist");
  EXPECT_EQ(tags->Album, "The Album");
  EXPECT_EQ(tags->Year, 2019);
  EXPECT_EQ(tags->TrackNumber, 3);
  EXPECT_EQ(tags->DiscNumber, disc);
  EXPECT_EQ(tags->HasPicture, withPicture);

  // Uses the descriptor that readTrackTags has just read from, so neither reader may rely on a
  // fresh one. The result has two layers: the outer tells whether the file could be read, the
  // inner whether it holds a picture. A file without one is a success with an empty inner value.
  auto picture = firstEmbeddedPicture(fd.get());
  ASSERT_TRUE(picture) << picture.error().message;
  if (withPicture) {
    ASSERT_TRUE(picture->has_value());
    EXPECT_EQ(**picture, test::samplePicture());
  } else {
    EXPECT_FALSE(picture->has_value());
  }
}

// GoogleTest needs a unique name for each case. A kind can appear twice in the list, so the
// picture flag is part of the name.
std::string kindCaseName(const testing::TestParamInfo<KindCase>& info) {
  return std::string(test::nameOf(info.param.kind)) + (info.param.picture ? "Picture" : "Plain");
}

// ID3v1 appears only without a picture because its fixed 128 bytes have no room for one.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, TagKinds,
    testing::Values(KindCase{tagKind::id3v22, true, 2}, KindCase{tagKind::id3v22, false, 2},
                    KindCase{tagKind::id3v23, true, 2}, KindCase{tagKind::id3v23, false, 2},
                    KindCase{tagKind::id3v24, true, 2}, KindCase{tagKind::id3v24, false, 2},
                    KindCase{tagKind::id3v1, false, 0}, KindCase{tagKind::mp4, true, 2},
                    KindCase{tagKind::mp4, false, 2}, KindCase{tagKind::flac, true, 2},
                    KindCase{tagKind::flac, false, 2}, KindCase{tagKind::oggVorbis, true, 2},
                    KindCase{tagKind::oggVorbis, false, 2}, KindCase{tagKind::opus, true, 2},
                    KindCase{tagKind::opus, false, 2}, KindCase{tagKind::wavId3, true, 2}),
    kindCaseName);

// The name a file carries says nothing about how its tags are read.
class MisnamedFiles : public testing::TestWithParam<std::pair<tagKind, const char*>> {};

// The file is made and tagged under its proper extension and renamed afterwards, so only the name
// is misleading and the bytes stay those of a correct file. A reader that chose its parser by
// extension would fail here.
TEST_P(MisnamedFiles, ReadByContent) {
  const auto [kind, name] = GetParam();
  test::TempDir dir;
  auto made = dir / ("made" + std::string(test::extensionOf(test::toneFor(kind))));
  ASSERT_TRUE(test::makeTone(made, test::toneFor(kind)));
  test::tagValues values = kFullTags;
  values.picture = test::samplePicture();
  ASSERT_TRUE(test::writeTags(made, kind, values));
  auto misnamed = dir / name;
  std::filesystem::rename(made, misnamed);

  UniqueFd fd = openForReading(misnamed);
  auto tags = readTrackTags(fd.get());
  ASSERT_TRUE(tags) << tags.error().message;
  EXPECT_EQ(tags->Title, "Song Title");
  EXPECT_EQ(tags->DiscNumber, 2);
  auto picture = firstEmbeddedPicture(fd.get());
  ASSERT_TRUE(picture && picture->has_value());
  EXPECT_EQ(**picture, test::samplePicture());
}

INSTANTIATE_TEST_SUITE_P(Names, MisnamedFiles,
                         testing::Values(std::pair{tagKind::flac, "really-flac.mp3"},
                                         std::pair{tagKind::id3v24, "really-mp3.flac"},
                                         std::pair{tagKind::opus, "really-opus.m4a"},
                                         std::pair{tagKind::mp4, "really-mp4.ogg"}),
                         [](const auto& info) {
                           // The kind alone is enough as a name, since each kind occurs once in
                           // this list.
                           return std::string(test::nameOf(info.param.first));
                         });

// The order of the two writes matters: the FLAC tags go in first, then the ID3v2 tag with another
// title and empty fields. "Other" as the title, or an empty album, would show that the front tag
// had been used.
TEST(TrackTags, FlacBehindAnId3v2TagKeepsItsOwnBlocks) {
  test::TempDir dir;
  auto path = dir / "prefixed.flac";
  ASSERT_TRUE(test::makeTone(path, test::toneKind::flac));
  ASSERT_TRUE(test::writeTags(path, tagKind::flac, kFullTags));
  // An ID3v2 tag in front of the native blocks must not make the file read as MPEG audio.
  ASSERT_TRUE(test::writeTags(path, tagKind::id3v22, {"Other", "", "", "", "", "", {}}));

  UniqueFd fd = openForReading(path);
  auto tags = readTrackTags(fd.get());
  ASSERT_TRUE(tags) << tags.error().message;
  EXPECT_EQ(tags->Title, "Song Title");
  EXPECT_EQ(tags->Album, "The Album");
  EXPECT_EQ(tags->DiscNumber, 2);
}

// The caller owns the descriptor, and both readers must leave it open. The tone gets no tags from
// the test, so this also shows that reading such a file succeeds.
TEST(TrackTags, LeavesTheDescriptorOpenForTheCaller) {
  test::TempDir dir;
  auto path = dir / "a.flac";
  ASSERT_TRUE(test::makeTone(path, test::toneKind::flac));
  UniqueFd fd = openForReading(path);
  ASSERT_TRUE(readTrackTags(fd.get()));
  ASSERT_TRUE(firstEmbeddedPicture(fd.get()));
  // F_GETFD changes nothing and gives -1 for a closed descriptor.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
}

// The .mp3 name must not help. Unknown content is an error from both readers, unlike an audio file
// without a picture, which gives an empty success.
TEST(TrackTags, ContentWithoutKnownTagsFails) {
  test::TempDir dir;
  test::writeBytes(dir / "notes.mp3", "just some text that is not audio at all");
  UniqueFd fd = openForReading(dir / "notes.mp3");
  EXPECT_FALSE(readTrackTags(fd.get()));
  EXPECT_FALSE(firstEmbeddedPicture(fd.get()));
}

// Zero stands for "no usable number": empty text, no digits before the slash, a negative number or
// one too large for int. 99999999999 gives 0 rather than a wrapped value, while 2147483647, the
// largest 32-bit int, is still accepted. Blanks and leading zeros are ignored.
TEST(LeadingNumber, TakesTheFirstOfAPair) {
  struct Case {
    const char* text;
    int want;
  };
  for (auto [text, want] :
       {Case{"3/12", 3}, Case{"03", 3}, Case{" 7 ", 7}, Case{"", 0}, Case{"/4", 0}, Case{"-1/2", 0},
        Case{"x", 0}, Case{"99999999999/1", 0}, Case{"2147483647", 2147483647}}) {
    EXPECT_EQ(leadingNumber(text), want) << text;
  }
}

}  // namespace
}  // namespace quillmere
