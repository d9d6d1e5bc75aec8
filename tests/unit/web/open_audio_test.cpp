/*
 * Checks which recorded files openAudio hands out as an open descriptor and which it refuses. The
 * fixture builds a watched folder, a second folder beside it and a file table that grows through
 * add(). Each test then arranges links, folders or the watched list on disk or in the
 * configuration and asks for a file by its reference. Refusals matter most: the table entry alone
 * is not enough, since the file's present state, its real location and the current watched list
 * count as well.
 */
#include "web/open_audio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillmere::web {
namespace {

namespace fs = std::filesystem;

// A watched folder with one file per case, each entered in the file table under its own
// reference, so that every check of openAudio is met by one entry.
class OpenAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::testServer(dir / "config" / "companion.json");
    // Made canonical first, so that a link in the temporary directory's own path cannot affect the
    // comparisons of real locations.
    root = fs::canonical(dir.path()) / "music";
    outside = fs::canonical(dir.path()) / "elsewhere";
    fs::create_directories(root / "album");
    fs::create_directories(root / "other");
    fs::create_directories(outside);
    test::writeBytes(root / "song.mp3", "0123456789");
    test::writeBytes(root / "other" / "b.mp3", "inside");
    test::writeBytes(outside / "b.mp3", "outside");
    test::writeBytes(root / "album" / "a.mp3", "album");
    s->config.Folders = {root.string()};
  }

  // Returns a 64-character reference made of zeros and the entry's number, so the first ends in 1
  // and the second in 2. The path is not looked at and need not exist yet. The table is rebuilt
  // from all entries so far, which keeps earlier references valid.
  std::string add(const fs::path& path, const fs::path& under) {
    std::string ref(64, '0');
    std::string n = std::to_string(entries.size() + 1);
    ref.replace(64 - n.size(), n.size(), n);
    cachedEntry entry;
    entry.Path = path.string();
    entry.Root = under.string();
    inventoryFile track;
    track.Ref = ref;
    track.Format = "mp3";
    entry.Metadata = std::make_shared<const inventoryFile>(std::move(track));
    entries.emplace_back(ref, std::move(entry));
    s->library.files = std::make_shared<const fileTable>(std::make_shared<const cacheMap>(entries));
    return ref;
  }

  std::vector<cacheMap::value_type> entries;

  test::TempDir dir;
  std::unique_ptr<server> s;
  fs::path root, outside;
};

TEST_F(OpenAudio, OpensARecordedRegularFile) {
  std::string ref = add(root / "song.mp3", root);
  auto opened = openAudio(*s, ref);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->format, "mp3");
  EXPECT_EQ(opened->info.st_size, 10);
  char buf[16];
  // The buffer is larger than the file, so a count of 10 also shows that nothing follows the ten
  // digits.
  EXPECT_EQ(::pread(opened->file.get(), buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string_view(buf, 10), "0123456789");
}

TEST_F(OpenAudio, RefusesTable) {
  std::string good = add(root / "song.mp3", root);
  std::string other = good;
  // Still 64 hexadecimal characters, but add() writes only decimal digits, so no entry can match.
  other.back() = 'f';

  // The target lies in the watched folder and could be opened under its own name; the link as last
  // path component is what gets it refused.
  fs::create_symlink(root / "song.mp3", root / "link.mp3");
  std::string finalLink = add(root / "link.mp3", root);

  std::string escaped = add(root / "gone" / "b.mp3", root);
  // The outside folder does hold a b.mp3, so the refusal comes from the location and not from a
  // missing file.
  fs::create_directory_symlink(outside, root / "gone");

  std::string missing = add(root / "missing.mp3", root);
  fs::create_directory(root / "dir.mp3");
  std::string directory = add(root / "dir.mp3", root);
  // Opening a pipe for reading normally blocks until a writer comes, so a plain open would hang
  // this test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.mp3").c_str(), 0600), 0);
  std::string pipe = add(root / "pipe.mp3", root);
  std::string unwatched = add(outside / "b.mp3", outside);
  std::string brokenLink = add(root / "broken.mp3", root);
  fs::create_symlink(root / "nowhere.mp3", root / "broken.mp3");

  std::string upper = good;
  upper[0] = 'A';
  const struct {
    const char* name;
    std::string ref;
  } cases[] = {
      {"63 characters", good.substr(1)},
      {"65 characters", good + "0"},
      {"not hexadecimal", good.substr(1) + "g"},
      {"upper case of no entry", upper},
      {"not in the table", other},
      {"folder not watched", unwatched},
      {"file replaced by a link inside its folder", finalLink},
      {"broken link", brokenLink},
      {"subfolder replaced by a link outside", escaped},
      {"missing", missing},
      {"directory", directory},
      {"pipe", pipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(openAudio(*s, c.ref));
  }
}

TEST_F(OpenAudio, FolderRemovedFromTheWatchedListIsRefusedAtOnce) {
  std::string ref = add(root / "song.mp3", root);
  ASSERT_TRUE(openAudio(*s, ref));
  // File and table entry stay as they were, so the second call can only be refused by reading the
  // watched list anew.
  s->config.Folders = {outside.string()};
  EXPECT_FALSE(openAudio(*s, ref));
}

TEST_F(OpenAudio, SubfolderLinkThatStaysInsideIsServed) {
  // The real location decides: a link below the folder that resolves inside it is followed.
  fs::create_directory_symlink(root / "other", root / "moved");
  std::string ref = add(root / "moved" / "b.mp3", root);
  auto opened = openAudio(*s, ref);
  ASSERT_TRUE(opened) << opened.error().message;
  // Six bytes are "inside"; the b.mp3 in the other folder holds the seven bytes of "outside".
  EXPECT_EQ(opened->info.st_size, 6);
}

TEST_F(OpenAudio, FolderThatIsAPrefixOfAnotherDoesNotContainIt) {
  fs::create_directories(root.string() + "2");
  test::writeBytes(root.string() + "2/x.mp3", "x");
  // The real path starts with "…/music2", which has the watched "…/music" as a text prefix.
  // Containment must therefore end at a path separator.
  fs::create_directory_symlink(root.string() + "2", root / "sibling");
  std::string ref = add(root / "sibling" / "x.mp3", root);
  EXPECT_FALSE(openAudio(*s, ref));
}

}  // namespace
}  // namespace quillmere::web
