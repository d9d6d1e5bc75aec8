/*
 * Checks how a finished upload gets its final name inside a real temporary folder. Each placement
 * test fills the folder with obstacles, calls place(), and then compares both the returned name
 * and the complete folder listing, so a stray temporary file shows up as a failure. Every TEST_P
 * runs once for each value of the bool handed to placeUpload. The last test covers ConfinedFolder
 * alone.
 */
#include "web/import_placement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::web {
namespace {

using test::readBytes;
using test::TempDir;
using test::writeBytes;

// Lists dot files too, so a leftover ".quillmere-import-00.partial" would be seen. The set makes
// the order of iteration irrelevant.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// A folder, and an upload of `bytes` in its temporary file.
class Placement : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto root = ConfinedFolder::open(dir_.path().string());
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
  }
  std::optional<placedFile> place(const std::string& bytes, const std::string& name = "Song.mp3") {
    auto upload = TemporaryUpload::create(*root_, ".quillmere-import-00.partial");
    EXPECT_TRUE(upload);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and the function leaves by hand.
    if (!upload) return std::nullopt;
    EXPECT_EQ(::write(upload->fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    return placeUpload(*root_, *upload, name, bytes.size(), crypto::sha256(bytes), GetParam());
  }

  TempDir dir_;
  std::optional<ConfinedFolder> root_;
};

TEST_P(Placement, FreeName) {
  auto placed = place("tone");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->name, "Song.mp3");
  EXPECT_FALSE(placed->alreadyPresent);
  EXPECT_EQ(readBytes(dir_ / "Song.mp3"), "tone");
  EXPECT_EQ(std::filesystem::status(dir_ / "Song.mp3").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"Song.mp3"});
}

TEST_P(Placement, IdenticalFileFoundAtAnyCandidate) {
  // With equal sizes, only the contents can tell this file from the upload, so the search has to
  // go on to "Song (2).mp3".
  writeBytes(dir_ / "Song.mp3", "othr");  // same size, other bytes
  writeBytes(dir_ / "Song (2).mp3", "tone");
  auto placed = place("tone");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->name, "Song (2).mp3");
  EXPECT_TRUE(placed->alreadyPresent);
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"Song.mp3", "Song (2).mp3"}));
}

TEST_P(Placement, LinksAndFoldersAreNeitherFollowedNorReplaced) {
  TempDir outside;
  writeBytes(outside / "target.mp3", "tone");
  // The target holds the very bytes being uploaded: if the link were followed, the result would be
  // "Song.mp3" as already present. The second link points nowhere, and creating a file through it
  // would make missing.mp3 outside the folder.
  std::filesystem::create_symlink(outside / "target.mp3", dir_ / "Song.mp3");
  std::filesystem::create_symlink(outside / "missing.mp3", dir_ / "Song (2).mp3");
  std::filesystem::create_directory(dir_ / "Song (3).mp3");
  auto placed = place("tone");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->name, "Song (4).mp3");
  EXPECT_FALSE(placed->alreadyPresent);
  EXPECT_FALSE(std::filesystem::exists(outside / "missing.mp3"));
  EXPECT_EQ(entries(outside.path()), std::set<std::string>{"target.mp3"});
}

TEST_P(Placement, AllCandidatesTaken) {
  writeBytes(dir_ / "Song.MP3", "x");
  // With "Song.MP3" as number 1, this fills all 100 candidates. The one-byte contents differ from
  // the upload, so none counts as already present.
  for (int k = 2; k <= 100; ++k) writeBytes(dir_ / ("Song (" + std::to_string(k) + ").MP3"), "x");
  EXPECT_FALSE(place("tone", "Song.MP3"));
  EXPECT_EQ(entries(dir_.path()).size(), 100u);  // the temporary file is gone too
}

INSTANTIATE_TEST_SUITE_P(RenameOrCopy, Placement, ::testing::Bool());

TEST(ConfinedFolder, RefusesNamesThatLeaveTheFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir / "inner");
  // Opened one level down, so that a file escaping through "../x.mp3" would land in dir and appear
  // in the listing below.
  auto root = ConfinedFolder::open((dir / "inner").string());
  ASSERT_TRUE(root);
  for (const char* name : {"../x.mp3", "..", ".", "", "a/b.mp3", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(root->createExclusive(name, O_WRONLY));
    EXPECT_FALSE(root->lstat(name));
  }
  // The explicit length keeps the NUL; a plain literal would arrive as the valid name "a".
  EXPECT_FALSE(root->createExclusive(std::string("a\0b", 3), O_WRONLY));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"inner"});
  EXPECT_TRUE(entries(dir / "inner").empty());
}

}  // namespace
}  // namespace quillmere::web
