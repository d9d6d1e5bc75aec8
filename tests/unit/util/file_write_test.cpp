// Whole-file writes: a file system that refuses to flush the folder after the rename, writes
// that fail before it, and two writers of one file at once.
#include "util/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <set>
#include <thread>

#include "support/sync_control.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

void writeBytes(const std::filesystem::path& path) {
  ASSERT_TRUE(writeFileDurably(path, "bytes"));
}

std::set<std::string> names(const test::TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    out.insert(e.path().filename().string());
  return out;
}

TEST(WriteFileDurably, FolderFlushRefusedAfterTheRename) {
  struct Case {
    const char* name;
    int error;
    bool ok;
  };
  const Case cases[] = {
      {"not supported by the file system", EINVAL, true},
      {"input/output error", EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "companion.json";
    ASSERT_TRUE(writeFileDurably(path, "old"));
    test::failFolderSyncs(c.error);
    auto written = writeFileDurably(path, "new");
    test::failFolderSyncs(0);
    EXPECT_EQ(written.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(written.error().message, "sync " + dir.path().string() + ": Input/output error");
    }
    auto text = readFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "new") << "the rename happened either way";
    EXPECT_EQ(names(dir), std::set<std::string>{"companion.json"}) << "no temporary file left";
  }
}

// Every way a write can fail before its rename leaves the folder as it was: the old file
// whole, and no temporary file holding on to space a full disk lacks.
TEST(WriteFileDurably, FailedWriteRemovesItsTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> arrange;
    std::function<Status(const ByteSink&)> produce;
    bool throws = false;
  };
  const Case cases[] = {
      {"the content's maker throws", [](const test::TempDir&) {},
       [](const ByteSink& sink) -> Status {
         if (auto s = sink("half of it"); !s) return s;
         throw std::bad_alloc();
       },
       true},
      {"the content cannot be made", [](const test::TempDir&) {},
       [](const ByteSink& sink) -> Status {
         if (auto s = sink("half of it"); !s) return s;
         return fail("out of memory");
       }},
      {"the rename fails (a folder holds the name)",
       [](const test::TempDir& dir) {
         std::filesystem::remove(dir / "companion.json");
         std::filesystem::create_directories(dir / "companion.json" / "inside");
       },
       [](const ByteSink& sink) { return sink("new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_TRUE(writeFileDurably(dir / "companion.json", "old"));
    c.arrange(dir);
    const auto before = names(dir);
    if (c.throws) {
      EXPECT_THROW((void)writeFileDurably(dir / "companion.json", c.produce), std::bad_alloc);
    } else {
      EXPECT_FALSE(writeFileDurably(dir / "companion.json", c.produce));
    }
    EXPECT_EQ(names(dir), before);
    // The old content stays, where a file held it (not where a folder took its name).
    auto text = readFile(dir / "companion.json");
    if (text) {
      EXPECT_EQ(*text, "old");
    }
  }
}

// What a crash in the middle of writes leaves beside a file: the temporary files of its writes
// go, and nothing else does, however alike its name.
TEST(RemoveLeftoverTemporaries, OnlyTheWritesOfThatFile) {
  test::TempDir dir;
  const std::string hex = "0123456789abcdef";
  ASSERT_TRUE(writeFileDurably(dir / "companion.json", "settings"));
  const std::set<std::string> removed = {
      "companion.json." + hex + ".tmp",
      "companion.json.ffffffffffffffff.tmp",
  };
  const std::set<std::string> kept = {
      "companion.json",
      "companion.json.index.json." + hex + ".tmp",  // another file's write
      "notes." + hex + ".tmp",
      "companion.json." + hex.substr(1) + ".tmp",  // 15 digits
      "companion.json." + hex + "0.tmp",           // 17 digits
      "companion.json.0123456789ABCDEF.tmp",       // upper case: not ours
      "companion.json." + hex + ".tmp.keep",
      "companion.json." + hex,
      "xcompanion.json." + hex + ".tmp",
  };
  for (const auto& name : removed) writeBytes(dir / name);
  for (const auto& name : kept)
    if (name != "companion.json") writeBytes(dir / name);
  // A folder of such a name is not a write.
  std::filesystem::create_directories(dir / ("companion.json.aaaaaaaaaaaaaaaa.tmp") / "inside");
  auto expected = kept;
  expected.insert("companion.json.aaaaaaaaaaaaaaaa.tmp");

  removeLeftoverTemporaries(dir / "companion.json");
  EXPECT_EQ(names(dir), expected);
  auto text = readFile(dir / "companion.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "settings");
  // A folder that does not exist has nothing to remove.
  removeLeftoverTemporaries(dir / "missing" / "companion.json");
}

// Two writers of one file at once (two launches saving the settings): each write succeeds
// and the file always holds one of them whole, never a mix or a half.
TEST(WriteFileDurably, WritersOfOneFileAtOnceNeverMix) {
  test::TempDir dir;
  const auto path = dir / "companion.json";
  ASSERT_TRUE(writeFileDurably(path, std::string(256 * 1024, 'a')));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      if (auto text = readFile(path))
        seen.insert(text->substr(0, 1) + std::to_string(text->size()) +
                    (text->find_first_not_of(text->front()) == std::string::npos ? "" : " mixed"));
    }
  });
  auto writer = [&](char fill) {
    for (int i = 0; i < 100; ++i)
      if (!writeFileDurably(path, std::string(256 * 1024, fill))) ++failures;
  };
  std::thread x(writer, 'x'), y(writer, 'y');
  x.join();
  y.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  for (const auto& s : seen) EXPECT_TRUE(s == "a262144" || s == "x262144" || s == "y262144") << s;
  EXPECT_EQ(names(dir), std::set<std::string>{"companion.json"});
}

}  // namespace
}  // namespace quillmere
