// The file backend's own promises: owner-only modes, its file format, refusing a file it
// cannot understand, and never losing the previous file to a failed or interrupted write.
#include "platform/file_secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/sync_control.hpp"
#include "support/temp_dir.hpp"
#include "util/file_write.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st = {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string contentsOf(const fs::path& p) {
  auto text = readFile(p);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path folder_ = dir_ / "config" / "Quillmere";
  FileSecretStore store_{folder_};
};

TEST_F(FileSecretStoreTest, CreatesOwnerOnlyFolderAndFile) {
  ASSERT_TRUE(writeSecret(store_, "credential", "v"));
  EXPECT_EQ(modeOf(dir_ / "config"), 0700u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "credentials.json"), 0600u);
  EXPECT_EQ(store_.path(), folder_ / "credentials.json");
}

TEST_F(FileSecretStoreTest, WritesOneSortedObjectOfStrings) {
  ASSERT_TRUE(writeSecret(store_, "b", "2"));
  ASSERT_TRUE(writeSecret(store_, "a", "<\"1\">"));
  EXPECT_EQ(contentsOf(store_.path()),
            "{\n  \"a\": \"\\u003c\\\"1\\\"\\u003e\",\n  \"b\": \"2\"\n}\n");
  ASSERT_TRUE(deleteSecret(store_, "b"));
  EXPECT_EQ(contentsOf(store_.path()), "{\n  \"a\": \"\\u003c\\\"1\\\"\\u003e\"\n}\n");
}

TEST_F(FileSecretStoreTest, ReadsAFileItDidNotWrite) {
  fs::create_directories(folder_);
  put(store_.path(), R"({"other":"x","credential":"caf\u00e9 \ud83c\udfb5"})");
  auto got = readSecret(store_, "credential");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "café 🎵");
}

TEST_F(FileSecretStoreTest, DeletingFromNoFileCreatesNothing) {
  ASSERT_TRUE(deleteSecret(store_, "credential"));
  EXPECT_FALSE(fs::exists(folder_));
}

struct Unusable {
  std::string name;
  std::string contents;
  bool directory = false;  // a folder where the file should be
};

// A file that cannot be read or parsed is a failing store: reads report it rather than "not
// paired", and writes and deletes leave it alone rather than replace what they cannot read.
TEST_F(FileSecretStoreTest, UnusableFileFailsEveryOperationAndStaysAsItWas) {
  const std::vector<Unusable> table = {
      {"empty file", ""},
      {"not JSON", "credential=v"},
      {"truncated", R"({"credential": "v)"},
      {"array", R"(["credential", "v"])"},
      {"number value", R"({"credential": 5})"},
      {"null value of another key", R"({"credential": "v", "other": null})"},
      {"not UTF-8", "{\"credential\": \"\xff\"}"},
      {"trailing text", R"({"credential": "v"} x)"},
      {"a directory", "", true},
  };
  fs::create_directories(folder_);
  for (const auto& u : table) {
    SCOPED_TRACE(u.name);
    fs::remove_all(store_.path());
    if (u.directory)
      fs::create_directory(store_.path());
    else
      put(store_.path(), u.contents);

    std::string reason;
    auto read = readSecret(store_, "credential", &reason);
    ASSERT_FALSE(read) << "read " << *read;
    EXPECT_EQ(read.error().message, "Credential file " + store_.path().string() + " unavailable");
    EXPECT_NE(reason.find(store_.path().string()), std::string::npos) << reason;
    auto written = writeSecret(store_, "credential", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "Credential file " + store_.path().string() + " could not save credential");
    auto removed = deleteSecret(store_, "credential");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message,
              "Credential file " + store_.path().string() + " could not remove credential");
    if (!u.directory) {
      EXPECT_EQ(contentsOf(store_.path()), u.contents);
    }
  }
}

// A write that cannot complete (here the disk fails at the flush) must leave the previous
// file whole, and no temporary file beside it.
TEST_F(FileSecretStoreTest, FailedWriteKeepsPreviousFile) {
  ASSERT_TRUE(writeSecret(store_, "credential", "old"));
  const std::string before = contentsOf(store_.path());
  std::optional<test::FailingFileSyncs> failing(EIO);

  auto written = writeSecret(store_, "credential", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "Credential file " + store_.path().string() + " could not save credential");
  auto removed = deleteSecret(store_, "credential");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "Credential file " + store_.path().string() + " could not remove credential");
  failing.reset();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});

  EXPECT_EQ(contentsOf(store_.path()), before);
  auto got = readSecret(store_, "credential");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "old");
}

// A crash part-way through a write leaves a partial temporary file beside the real one. It is
// never read, and never written into: it could be another writer's.
TEST_F(FileSecretStoreTest, PartialTemporaryFileFromACrashIsIgnored) {
  ASSERT_TRUE(writeSecret(store_, "credential", "old"));
  put(folder_ / "credentials.json.tmp", R"({"credential": "ne)");

  auto got = readSecret(store_, "credential");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "old");
  ASSERT_TRUE(writeSecret(store_, "credential", "new"));
  got = readSecret(store_, "credential");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "new");
  EXPECT_EQ(contentsOf(folder_ / "credentials.json.tmp"), R"({"credential": "ne)");
}

}  // namespace
}  // namespace quillmere
