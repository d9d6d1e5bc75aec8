// The watch set over real directories: what a resynchronisation watches, what it drops when
// the configuration changes, and the removal of a directory with everything below it.
#include "sync/watch_set.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/companion_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

struct Tree {
  test::TempDir dir;
  Inotify inotify = std::move(*Inotify::create());
  WatchSet set{inotify};
  std::string at(const std::string& rel) const { return (dir / rel).string(); }
  void mkdirs(std::initializer_list<const char*> rels) {
    for (auto r : rels) fs::create_directories(dir / r);
  }
  std::set<std::string> expect(std::initializer_list<const char*> rels) const {
    std::set<std::string> out;
    for (auto r : rels) out.insert(at(r));
    return out;
  }
};

TEST(WatchSet, WatchesEveryDirectoryButNotLinksOrFiles) {
  Tree t;
  t.mkdirs({"a/x/deep", "a/y", "b", "outside/z"});
  std::ofstream(t.dir / "a" / "song.mp3") << "x";
  fs::create_directory_symlink(t.dir / "outside", t.dir / "a" / "link");
  t.set.resync({t.at("a"), t.at("b") + "/"});
  EXPECT_EQ(t.set.watched(), t.expect({"a", "a/x", "a/x/deep", "a/y", "b"}));
}

TEST(WatchSet, FollowsTheConfiguration) {
  Tree t;
  t.mkdirs({"a/x", "b/y", "missing-later"});
  t.set.resync({t.at("a")});
  t.set.resync({t.at("b"), t.at("not-there")});
  EXPECT_EQ(t.set.watched(), t.expect({"b", "b/y"}));
  t.set.resync({});
  EXPECT_TRUE(t.set.watched().empty());
}

TEST(WatchSet, NestedFoldersShareWatches) {
  Tree t;
  t.mkdirs({"a/b/c"});
  t.set.resync({t.at("a"), t.at("a/b")});
  EXPECT_EQ(t.set.watched(), t.expect({"a", "a/b", "a/b/c"}));
  t.set.resync({t.at("a/b")});
  EXPECT_EQ(t.set.watched(), t.expect({"a/b", "a/b/c"}));
}

TEST(WatchSet, DropBelowTakesThePathAndItsSubtreeOnly) {
  Tree t;
  t.mkdirs({"m/sub/in", "m/sub-2", "m/sub.x", "m/subway"});
  t.set.resync({t.at("m")});
  t.set.dropBelow(t.at("m/sub"));
  EXPECT_EQ(t.set.watched(), t.expect({"m", "m/sub-2", "m/sub.x", "m/subway"}));
  t.set.dropBelow(t.at("m/nothing"));
  EXPECT_EQ(t.set.watched().size(), 4u);
  // The dropped directories are watched again at the next resynchronisation.
  t.set.resync({t.at("m")});
  EXPECT_EQ(t.set.watched().size(), 6u);
}

// A resynchronisation lists only the directories whose times moved since they were listed,
// and still finds a folder made deep inside an otherwise unchanged tree: one whose create
// event never arrived (lost in a queue overflow) is watched after the next resynchronisation.
TEST(WatchSet, ListsOnlyChangedDirectoriesAndFindsAFolderMadeDeepInside) {
  Tree t;
  t.mkdirs({"m/a/b/c", "m/d", "m/e/f"});
  // Times within 20 ms of a listing prove nothing; the tree settles within a few rounds.
  WatchSet set(t.inotify, std::chrono::milliseconds(20));
  const std::vector<std::string> folders = {t.at("m")};
  ASSERT_TRUE(test::eventually([&] {
    set.resync(folders);
    return set.listedAgain() == 0;
  })) << "an unchanged tree is only looked up";
  EXPECT_EQ(set.watched(), t.expect({"m", "m/a", "m/a/b", "m/a/b/c", "m/d", "m/e", "m/e/f"}));

  fs::create_directories(t.dir / "m/a/b/c/new/deeper");
  set.resync(folders);
  EXPECT_EQ(set.listedAgain(), 3u) << "the changed parent and the two new folders";
  EXPECT_EQ(set.watched(), t.expect({"m", "m/a", "m/a/b", "m/a/b/c", "m/a/b/c/new",
                                     "m/a/b/c/new/deeper", "m/d", "m/e", "m/e/f"}));

  // The same set as a resynchronisation that lists everything.
  auto other = Inotify::create();
  ASSERT_TRUE(other);
  WatchSet full(*other);
  full.resync(folders);
  EXPECT_EQ(full.watched(), set.watched());

  // A folder replaced by another of the same name, and a folder moved to another parent.
  fs::remove_all(t.dir / "m/e");
  fs::create_directories(t.dir / "m/e/g");
  fs::rename(t.dir / "m/d", t.dir / "m/a/d2");
  set.dropBelow(t.at("m/e"));  // as the remove and rename events do
  set.dropBelow(t.at("m/d"));
  set.resync(folders);
  EXPECT_EQ(set.watched(), t.expect({"m", "m/a", "m/a/b", "m/a/b/c", "m/a/b/c/new",
                                     "m/a/b/c/new/deeper", "m/a/d2", "m/e", "m/e/g"}));
}

TEST(WatchSet, FolderHelpers) {
  EXPECT_EQ(cleanFolder("/music/"), "/music");
  EXPECT_EQ(cleanFolder("/music/./a/../b"), "/music/b");
  EXPECT_EQ(cleanFolder("/"), "/");
}

}  // namespace
}  // namespace quillmere
