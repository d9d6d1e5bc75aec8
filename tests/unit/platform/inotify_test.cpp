// The inotify watcher: kinds and paths of events, watches ended by remove, and lost events
// reported when the kernel's queue overflows.
#include "platform/inotify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/file_write.hpp"

namespace quillmere {
namespace {

// Everything queued once the first event arrived (bounded wait).
fsBatch readSome(Inotify& w) {
  // The result of the poll is not looked at. After 5 s without an event the read still runs, finds
  // nothing queued, and the caller's check on the kinds is what fails.
  pollfd p{w.fd(), POLLIN, 0};
  ::poll(&p, 1, 5000);
  return w.read();
}

// Merges every event for exactly this path into one mask, so separate create and write events for
// a file read back as both bits, and 0 means the path was not reported at all.
unsigned kindsFor(const fsBatch& b, const std::string& path) {
  unsigned kinds = 0;
  for (const auto& e : b.events)
    if (e.path == path) kinds |= e.kinds;
  return kinds;
}

TEST(Inotify, ReportsKindsWithFullPaths) {
  test::TempDir dir;
  auto w = Inotify::create();
  ASSERT_TRUE(w);
  const std::string root = dir.path().string();
  // The watch has to exist before the file does, since inotify reports only what happens after it
  // was added.
  ASSERT_TRUE(w->add(root));

  const std::string file = root + "/a.mp3";
  std::ofstream(file) << "x";
  auto created = readSome(*w);
  EXPECT_TRUE(kindsFor(created, file) & fsCreate);
  EXPECT_TRUE(kindsFor(created, file) & fsWrite);

  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(kindsFor(readSome(*w), file) & fsAttrib);

  std::filesystem::rename(file, root + "/b.mp3");
  auto moved = readSome(*w);
  // Compared as a whole mask rather than by bit: the old name must carry only the rename and the
  // new name only the create.
  EXPECT_EQ(kindsFor(moved, file), unsigned{fsRename});
  EXPECT_EQ(kindsFor(moved, root + "/b.mp3"), unsigned{fsCreate});

  std::filesystem::remove(root + "/b.mp3");
  EXPECT_EQ(kindsFor(readSome(*w), root + "/b.mp3"), unsigned{fsRemove});
}

TEST(Inotify, RefusesFilesAndEndsRemovedWatches) {
  test::TempDir dir;
  auto w = Inotify::create();
  ASSERT_TRUE(w);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(w->add((dir / "file").string()));
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "sub", dir / "link");
  EXPECT_FALSE(w->add((dir / "link").string()));

  ASSERT_TRUE(w->add((dir / "sub").string()));
  w->remove((dir / "sub").string());
  // Made after the remove, so a watch that was still alive would put this file into the batch
  // below.
  std::ofstream(dir / "sub" / "new") << "x";
  pollfd p{w->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);  // only the end of the watch is queued
  auto b = w->read();
  EXPECT_TRUE(b.events.empty());
  EXPECT_FALSE(b.ended);
}

TEST(Inotify, ReportsAnOverflowedQueue) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  test::TempDir dir;
  auto w = Inotify::create();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add(dir.path().string()));
  // Runs to limit inclusive, one file more than the queue has room for. Each name is new, so the
  // kernel cannot merge the events, and nothing is read meanwhile.
  for (long i = 0; i <= limit; ++i) {
    int fd = ::open((dir / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  int overflows = 0;
  // A batch with neither events nor overflows means the queue is drained.
  for (fsBatch b = w->read(); !b.events.empty() || b.overflows > 0; b = w->read())
    overflows += b.overflows;
  EXPECT_EQ(overflows, 1);
}

}  // namespace
}  // namespace quillmere
