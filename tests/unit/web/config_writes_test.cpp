// The three routes that change the configuration file, while its write is held up and when
// it then fails: the write runs outside `mu`, so every other user of `mu` goes on, and a
// failed write leaves memory and file as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/server.hpp"
#include "support/companion_process.hpp"
#include "support/sync_control.hpp"
#include "support/temp_dir.hpp"
#include "util/file_write.hpp"
#include "util/unique_fd.hpp"
#include "web/folder_routes.hpp"
#include "web/status_routes.hpp"

namespace quillmere::web {
namespace {

class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> into) override {
    std::size_t n = std::min(into.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

TEST(ConfigWrites, HeldUpWriteLeavesMuFreeAndItsFailureChangesNothing) {
  struct Case {
    const char* name;
    void (*route)(server&, http::Request&, http::Response&);
    std::string body, index;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {"notification preference", notificationSettings, R"({"enabled":false})", "", 500,
       "Preferences could not be saved\n"},
      {"folder added", pickMusicFolder, "", "", 500, "could not save folder\n"},
      {"folder removed", removeFolder, "", "0", 500, "could not remove folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Jazz");
    std::filesystem::create_directories(dir / "Rock");
    const auto jazz = std::filesystem::canonical(dir / "Jazz").string();
    const auto rock = std::filesystem::canonical(dir / "Rock").string();
    auto made = newServer(dir / "Quillmere" / "companion.json", "http://127.0.0.1:8085");
    ASSERT_TRUE(made) << made.error().message;
    server& s = **made;
    s.config.Folders = {jazz};
    ASSERT_TRUE(save(s));
    const config before = s.config;
    const std::string fileBefore = *readFile(s.configPath);
    s.desktop.pickFolder = [&](std::stop_token, auto) -> Result<std::string> { return rock; };
    // The write is held at its flush until the test has looked; then it fails at its rename,
    // where a folder now holds the file's name.
    test::FileSyncHold hold;

    StringBody body(c.body);
    http::Request req;
    req.body = &body;
    if (!c.index.empty()) req.params["index"] = c.index;
    http::Response res;
    std::thread call([&] { c.route(s, req, res); });
    EXPECT_TRUE(hold.waitHeld());
    config seen;  // what a user of mu sees while the write is held up
    bool muFree = test::eventually([&] {
      std::unique_lock lock(s.mu, std::try_to_lock);
      if (lock.owns_lock()) seen = s.config;
      return lock.owns_lock();
    });
    EXPECT_TRUE(muFree) << "the write holds up every user of mu";
    if (muFree) {
      EXPECT_EQ(seen.Notifications, before.Notifications) << "installed before it was written";
      EXPECT_EQ(seen.Folders, before.Folders) << "installed before it was written";
    }
    const auto moved = s.configPath.string() + ".moved";
    std::filesystem::rename(s.configPath, moved);
    std::filesystem::create_directories(s.configPath / "inside");
    hold.release();
    call.join();
    std::filesystem::remove_all(s.configPath);
    std::filesystem::rename(moved, s.configPath);

    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(s.config.Notifications, before.Notifications);
    EXPECT_EQ(s.config.Folders, before.Folders);
    EXPECT_EQ(*readFile(s.configPath), fileBefore);
    EXPECT_FALSE(s.wake.tryTake().has_value()) << "no scan requested";
  }
}

}  // namespace
}  // namespace quillmere::web
