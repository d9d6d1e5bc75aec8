// Whole-file writes when the file system refuses to flush the folder after the rename.
#include "util/file_write.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "support/temp_dir.hpp"

namespace {

// The error this binary's fsync gives for a folder; 0 passes every call on to the C library.
std::atomic<int> folderSyncError{0};

}  // namespace

// Takes the place of the C library's fsync in this test binary, so that a test can play a file
// system that refuses to flush folders (as some network and FUSE file systems do).
extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (int err = folderSyncError.load(); err != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = err;
    return -1;
  }
  return real(fd);
}

namespace quillmere {
namespace {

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
    folderSyncError = c.error;
    auto written = writeFileDurably(path, "new");
    folderSyncError = 0;
    EXPECT_EQ(written.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(written.error().message, "sync " + dir.path().string() + ": Input/output error");
    }
    auto text = readFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "new") << "the rename happened either way";
    EXPECT_FALSE(std::filesystem::exists(dir / "companion.json.tmp"));
  }
}

}  // namespace
}  // namespace quillmere
