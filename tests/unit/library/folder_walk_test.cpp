/*
 * Builds real folder trees in temporary folders, walks them with Scan or ScanInto, and compares
 * the files and issues that come back. The largest tree comes from one table, whose rows say both
 * what to create and what the walk must make of it. The remaining tests cover file metadata, reuse
 * of a result, how the root is resolved or refused, and paths too long to open. An unreadable
 * folder below the root costs an issue, while an unreadable root fails the call, and checks that
 * depend on permissions allow for a run as root.
 */
#include "library/folder_walk.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillmere::libraryscan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Creates missing parent folders too, so tests can name a nested file directly. The content is
// only filler: the size is what counts.
void writeBytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The effective user decides, since that is the one whose access the system checks. Permission
// bits do not stop root from reading a folder, so tests with a locked one expect a different
// outcome.
bool runningAsRoot() {
  return ::geteuid() == 0;
}

// Keeps the order of the result, so that comparisons also check the sorting.
std::vector<std::string> relativePaths(const ScanResult& result) {
  std::vector<std::string> paths;
  for (const File& f : result.Files) paths.push_back(f.RelativePath);
  return paths;
}

// A locked folder is one with no permissions left and an audio file inside.
enum class Kind { kFile, kFolder, kLink, kFifo, kLockedFolder };
// kNotListed also demands silence: the item is neither a file nor an issue. kIssue means that the
// folder is reported and nothing inside it is listed.
enum class Outcome { kListed, kNotListed, kIssue };

// One row drives both the creation of an item in SetUp and the check of its outcome, so a new case
// needs only a new row, plus an entry in the expected order if it is listed.
struct Row {
  const char* what;
  const char* path;  // relative to the walked root
  Kind kind;
  const char* target;  // link target, for kLink
  Outcome outcome;
  const char* format;  // for kListed
};

// Every item sits below the root; its fate is decided by its own row. Folders a row needs
// for its path ("Live.flac/", "a b/") come with it.
const Row kRows[] = {
    {"upper-case extension", "Track.MP3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"upper-case .AIF keeps its own format", "Song.AIF", Kind::kFile, "", Outcome::kListed, "aif"},
    {".aiff is not merged into aif", "Other.aiff", Kind::kFile, "", Outcome::kListed, "aiff"},
    {"partial download", "song.mp3.part", Kind::kFile, "", Outcome::kNotListed, ""},
    {"no extension", "README", Kind::kFile, "", Outcome::kNotListed, ""},
    {"bare dot", "dot.", Kind::kFile, "", Outcome::kNotListed, ""},
    {"folder with an audio name is not listed", "Live.flac", Kind::kFolder, "", Outcome::kNotListed,
     ""},
    {"but is descended into", "Live.flac/01 Intro.flac", Kind::kFile, "", Outcome::kListed, "flac"},
    {"link to a file", "x.mp3", Kind::kLink, "Track.MP3", Outcome::kNotListed, ""},
    {"link to a folder", "linked", Kind::kLink, "Live.flac", Outcome::kNotListed, ""},
    {"so nothing is listed through it", "linked/02 Outro.flac", Kind::kFile, "",
     Outcome::kNotListed, ""},
    {"link loop", "loop", Kind::kLink, ".", Outcome::kNotListed, ""},
    {"dangling link", "gone.ogg", Kind::kLink, "nowhere.ogg", Outcome::kNotListed, ""},
    {"hidden file", "._track.mp3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"file in hidden folder", ".hidden/deep.opus", Kind::kFile, "", Outcome::kListed, "opus"},
    {"pipe with an audio name", "pipe.wav", Kind::kFifo, "", Outcome::kNotListed, ""},
    {"space sorts before slash", "a b/x.mp3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"nested", "a/x.mp3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"dash sorts before slash", "a-b.mp3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"digit sorts after slash", "a0.mp3", Kind::kFile, "", Outcome::kListed, "mp3"},
    {"capitals sort first", "B.wma", Kind::kFile, "", Outcome::kListed, "wma"},
    {"lower case", "a.m4a", Kind::kFile, "", Outcome::kListed, "m4a"},
    {"empty folder", "empty", Kind::kFolder, "", Outcome::kNotListed, ""},
    {"unreadable folder", "locked", Kind::kLockedFolder, "", Outcome::kIssue, ""},
    {"sibling of the unreadable folder", "locked2/ok.aac", Kind::kFile, "", Outcome::kListed,
     "aac"},
};

class FolderWalkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the rows matters. "linked" must exist as a link to Live.flac before "linked/02
    // Outro.flac" is written, so that the file lands in Live.flac and is reachable by two paths;
    // with the rows swapped, "linked" would become a plain folder.
    for (const Row& row : kRows) {
      const fs::path path = tmp_ / "music" / row.path;
      fs::create_directories(path.parent_path());
      switch (row.kind) {
        case Kind::kFile:
          writeBytes(path, 3);
          break;
        case Kind::kFolder:
          fs::create_directories(path);
          break;
        case Kind::kLink:
          // The target is stored as written and resolved from the link's own folder. It need not
          // exist, which is how the dangling link can be made.
          fs::create_symlink(row.target, path);
          break;
        case Kind::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
          break;
        case Kind::kLockedFolder:
          // The file has to go in first, because once the permissions are gone only root could
          // still create it.
          writeBytes(path / "inside.mp3", 3);
          fs::permissions(path, fs::perms::none);
          break;
      }
    }
  }

  bool skipsRow(const Row& row) const {
    // Root reads every folder whatever its mode.
    return row.kind == Kind::kLockedFolder && runningAsRoot();
  }

  test::TempDir tmp_;
};

TEST_F(FolderWalkTable, EachItemMeetsItsFate) {
  auto result = Scan((tmp_ / "music").string());
  ASSERT_TRUE(result) << result.error().message;

  // Maps by path let the rows be checked in any order, independent of the order of the walk.
  std::map<std::string, std::string> listed;
  for (const File& f : result->Files) listed[f.RelativePath] = f.Format;
  std::map<std::string, std::string> issues;
  for (const Issue& i : result->Issues) issues[i.RelativePath] = i.Message;

  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.path);
    if (skipsRow(row)) {
      std::cout << "row \"" << row.what << "\" not checked: running as root\n";
      continue;
    }
    switch (row.outcome) {
      case Outcome::kListed:
        // For a path that was not listed, the lookup yields an empty format, which differs from
        // the one a listed row expects, so a missing file fails here as well.
        EXPECT_EQ(listed[row.path], row.format);
        EXPECT_FALSE(issues.contains(row.path));
        break;
      case Outcome::kNotListed:
        EXPECT_FALSE(listed.contains(row.path));
        EXPECT_FALSE(issues.contains(row.path));
        break;
      case Outcome::kIssue:
        // The row names the folder, so the file in it is looked up by its own path. The message
        // must hold both the system's reason and the full path below the resolved root.
        EXPECT_FALSE(listed.contains(std::string(row.path) + "/inside.mp3"));
        EXPECT_THAT(issues[row.path], HasSubstr(std::strerror(EACCES)));
        EXPECT_THAT(issues[row.path], HasSubstr(result->Root + "/" + row.path));
        break;
    }
  }
  // Catches an issue about a path that no row names. The locked folder is the only one expected,
  // and root can read even that.
  EXPECT_EQ(result->Issues.size(), runningAsRoot() ? 0u : 1u);
}

TEST_F(FolderWalkTable, FilesComeBackInByteOrderOfTheirPaths) {
  auto result = Scan((tmp_ / "music").string());
  ASSERT_TRUE(result) << result.error().message;
  // Whole paths are compared as bytes, where space < "-" < "." < "/" < "0". So "a b/x.mp3",
  // "a-b.mp3" and "a.m4a" come before "a/x.mp3", and "a0.mp3" after it; sorting names folder by
  // folder would put the contents of "a" first. "02 Outro.flac" was written through the link but
  // appears once, under its real folder.
  std::vector<std::string> expected = {"._track.mp3",
                                       ".hidden/deep.opus",
                                       "B.wma",
                                       "Live.flac/01 Intro.flac",
                                       "Live.flac/02 Outro.flac",
                                       "Other.aiff",
                                       "Song.AIF",
                                       "Track.MP3",
                                       "a b/x.mp3",
                                       "a-b.mp3",
                                       "a.m4a",
                                       "a/x.mp3",
                                       "a0.mp3",
                                       "locked2/ok.aac"};
  // Root reads the locked folder too.
  if (runningAsRoot()) expected.insert(expected.end() - 1, "locked/inside.mp3");
  // By the same order "locked/" sorts before "locked2/", as "/" is below "2", which is why the
  // extra file for root goes in just before the last entry.
  EXPECT_THAT(relativePaths(*result), ElementsAreArray(expected));
}

TEST(FolderWalk, ReportsSizeAndNanosecondModificationTime) {
  test::TempDir tmp;
  writeBytes(tmp / "a.flac", 1234);
  // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time. Its nanoseconds are not a round number, so a loss of precision would show.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.flac").c_str(), times, 0), 0);

  auto result = Scan(tmp.path().string());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->Files.size(), 1u);
  EXPECT_EQ(result->Files[0].SizeBytes, 1234);
  EXPECT_EQ(result->Files[0].ModifiedAt.unixSeconds, 1700000000);
  EXPECT_EQ(result->Files[0].ModifiedAt.nanos, 123456789);
  // The time is given in UTC, whatever zone the machine is set to.
  EXPECT_EQ(result->Files[0].ModifiedAt.offsetSeconds, 0);
  EXPECT_FALSE(result->ScannedAt.isZero());
}

// An empty folder is a successful walk, not an error.
TEST(FolderWalk, EmptyFolderGivesEmptyLists) {
  test::TempDir tmp;
  auto result = Scan(tmp.path().string());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(result->Files, IsEmpty());
  EXPECT_THAT(result->Issues, IsEmpty());
}

// A result reused from a larger walk of another folder, with an issue, holds only the new walk.
TEST(FolderWalk, ScanIntoAUsedResultHoldsOnlyThisWalk) {
  test::TempDir big, small;
  // The first walk leaves four files and, unless run as root, an issue, against two files and no
  // issue in the second. Anything not cleared or cut off in the reused result would therefore
  // stand out.
  for (const char* name : {"a.mp3", "b/c.flac", "d.ogg", "e.m4a"}) writeBytes(big / name, 3);
  fs::create_directories(big / "locked");
  fs::permissions(big / "locked", fs::perms::none);
  writeBytes(small / "x" / "y.opus", 7);
  writeBytes(small / "z.wav", 9);

  ScanResult result;
  ASSERT_TRUE(ScanInto(big.path().string(), result));
  EXPECT_EQ(result.Files.size(), 4u);
  EXPECT_EQ(result.Issues.size(), runningAsRoot() ? 0u : 1u);
  ASSERT_TRUE(ScanInto(small.path().string(), result));
  // A walk into a new result is the reference for the reused one, covering the fields whose values
  // the test does not spell out.
  auto fresh = Scan(small.path().string());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(result.Root, fresh->Root);
  EXPECT_THAT(relativePaths(result), ElementsAre("x/y.opus", "z.wav"));
  ASSERT_EQ(result.Files.size(), fresh->Files.size());
  // Slots that held other files must have been fully overwritten: "a.mp3" with 3 bytes was first,
  // and now "x/y.opus" with 7 is.
  for (std::size_t i = 0; i < result.Files.size(); ++i) {
    EXPECT_EQ(result.Files[i].Format, fresh->Files[i].Format);
    EXPECT_EQ(result.Files[i].SizeBytes, fresh->Files[i].SizeBytes);
    EXPECT_EQ(result.Files[i].ModifiedAt, fresh->Files[i].ModifiedAt);
  }
  EXPECT_THAT(result.Issues, IsEmpty());
  fs::permissions(big / "locked", fs::perms::owner_all);

  // A root that does not exist fails here as well, even with a result that was filled before.
  EXPECT_FALSE(ScanInto((small / "missing").string(), result));
}

// Links within the tree are not followed, but links on the way to the root are, since the root was
// named by the caller.
TEST(FolderWalk, RootThroughLinksIsResolvedAndWalked) {
  test::TempDir tmp;
  writeBytes(tmp / "real" / "music" / "a.mp3", 1);
  fs::create_symlink(tmp / "real", tmp / "via");
  fs::create_symlink(tmp / "via" / "music", tmp / "shortcut");
  // Resolved here too, because the temporary folder may itself lie behind a link.
  const std::string resolved = fs::canonical(tmp / "real" / "music").string();

  // Three spellings of one folder: a link whose target passes through another link, a linked
  // parent with a trailing slash, and a path with "." and ".." in it. They must give the same Root
  // and the same relative paths.
  for (const std::string& root : {(tmp / "shortcut").string(), (tmp / "via" / "music/").string(),
                                  (tmp / "real" / "." / "music" / ".." / "music").string()}) {
    SCOPED_TRACE(root);
    auto result = Scan(root);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->Root, resolved);
    EXPECT_THAT(relativePaths(*result), ElementsAre("a.mp3"));
  }
}

TEST(FolderWalk, RootThatCannotBeWalkedFailsTheCall) {
  test::TempDir tmp;
  writeBytes(tmp / "file.mp3", 1);
  fs::create_symlink(tmp / "file.mp3", tmp / "link-to-file");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  // System errors are matched in part, since the message also carries the path.
  struct Case {
    std::string root;
    std::string message;  // exact text, or a part of it for system errors
    bool exact;
  };
  // A root of nothing but white space counts as no choice. A link is judged by what it leads to:
  // one to a file is "not a folder", a dangling one is reported as missing. A path that goes on
  // below a file gets the system's ENOTDIR instead.
  const Case cases[] = {
      {"", "choose a music folder", true},
      {"   ", "choose a music folder", true},
      {" \t\n", "choose a music folder", true},
      {(tmp / "file.mp3").string(), "selected path is not a folder", true},
      {(tmp / "link-to-file").string(), "selected path is not a folder", true},
      {(tmp / "missing").string(), std::strerror(ENOENT), false},
      {(tmp / "dangling").string(), std::strerror(ENOENT), false},
      {(tmp / "file.mp3" / "below").string(), std::strerror(ENOTDIR), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root \"" + c.root + "\"");
    auto result = Scan(c.root);
    ASSERT_FALSE(result);
    if (c.exact) {
      EXPECT_EQ(result.error().message, c.message);
    } else {
      EXPECT_THAT(result.error().message, HasSubstr(c.message));
      // The message must name the root as the caller gave it, so that the user can recognise it.
      EXPECT_THAT(result.error().message, HasSubstr(c.root));
    }
  }
}

TEST(FolderWalk, UnreadableRootFailsTheCall) {
  if (runningAsRoot()) GTEST_SKIP() << "root reads every folder whatever its mode";
  test::TempDir tmp;
  writeBytes(tmp / "locked" / "a.mp3", 1);
  fs::permissions(tmp / "locked", fs::perms::none);
  // A locked folder below the root costs only an issue, but with the root itself unreadable there
  // is nothing to return, so the call fails.
  auto result = Scan((tmp / "locked").string());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr(std::strerror(EACCES)));
}

// A folder whose path is longer than the system accepts cannot be opened by the readers
// that come after the walk: it costs one issue and its siblings are still listed. Unlike
// a mode, this holds for root too.
TEST(FolderWalk, FolderBeyondThePathLimitIsOneIssue) {
  test::TempDir tmp;
  // The lengths below are measured on the resolved path; a link in the temporary folder's own path
  // would otherwise shift them.
  const fs::path root = fs::canonical(tmp.path());
  // Folders down to where one more name of `lastName`'s length reaches the limit, while a
  // short file name still fits.
  fs::path deepest = root;
  while (deepest.string().size() < PATH_MAX - 1 - NAME_MAX) deepest /= std::string(200, 'd');
  // PATH_MAX includes the final null, so the longest usable path has PATH_MAX - 1 characters. A
  // slash and this name bring the path to exactly PATH_MAX, one too many. With limits of 4096 and
  // 255, the loop stops at a length from 3840 to 4040, which leaves a name of 255 down to 55
  // characters, itself within NAME_MAX.
  const std::string lastName(PATH_MAX - 1 - deepest.string().size(), 'e');
  fs::create_directories(deepest);
  writeBytes(deepest / "reachable.mp3", 1);
  writeBytes(root / "sibling.mp3", 1);

  // The last folder is made relative to its parent, as its own path is too long to name.
  const int parent = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0) << std::strerror(errno);
  // Only the short name goes to the system here, with the open descriptor standing for the long
  // part, so the limit on paths does not apply.
  ASSERT_EQ(::mkdirat(parent, lastName.c_str(), 0700), 0) << std::strerror(errno);

  // The result is checked only after the overlong folder is removed and the descriptor closed, as
  // a failed ASSERT would leave the test before that.
  auto result = Scan(root.string());
  ::unlinkat(parent, lastName.c_str(), AT_REMOVEDIR);
  ::close(parent);
  ASSERT_TRUE(result) << result.error().message;

  const std::string deepRelative = fs::relative(deepest, root).string();
  // The file beside the overlong folder is still listed, so one folder that cannot be opened does
  // not end the walk of its parent.
  EXPECT_THAT(relativePaths(*result), ElementsAre(deepRelative + "/reachable.mp3", "sibling.mp3"));
  ASSERT_EQ(result->Issues.size(), 1u);
  EXPECT_EQ(result->Issues[0].RelativePath, deepRelative + "/" + lastName);
  // The reason must be the length of the path, which shows that the folder was found and then
  // could not be opened.
  EXPECT_THAT(result->Issues[0].Message, HasSubstr(std::strerror(ENAMETOOLONG)));
}

}  // namespace
}  // namespace quillmere::libraryscan
