// The notifier against a notification server of the test's own that records every Notify
// call it gets on a private bus. The notifier runs in the notify_client helper process, so
// each run has a fresh session-bus connection.
#include "platform/notifications.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_ptr.hpp"
#include "support/companion_process.hpp"
#include "support/notification_server.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using test::PrivateBus;
using test::TempDir;

using test::NotificationServer;
using test::NotifyCall;

struct ClientOutcome {
  int exitStatus = -1;  // 128 + signal when killed; -1 when it did not end in time
  std::string errors;   // what it wrote to standard error
};

// Runs notify_client with the given posts ("--show"/"--headless", title, body, ...) to its
// end.
ClientOutcome runClient(const TempDir& dir, const std::string& busAddress,
                        const std::vector<std::string>& posts) {
  std::vector<std::string> args{QUILLMERE_NOTIFY_CLIENT, "--bus", busAddress};
  args.insert(args.end(), posts.begin(), posts.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto errorsPath = dir / "client-stderr.txt";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ClientOutcome outcome;
  if (spawned != 0) {
    outcome.errors = "spawn failed";
    return outcome;
  }
  int status = 0;
  if (test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                       std::chrono::seconds(60))) {
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::ostringstream errors;
  errors << std::ifstream(errorsPath).rdbuf();
  outcome.errors = errors.str();
  return outcome;
}

class NotificationsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_.emplace(std::move(*bus));
    auto server = NotificationServer::start(bus_->address());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  // Runs the client, expects it to end cleanly and silently, and returns the calls the
  // server got once `expected` of them have arrived (they may still be on their way when the
  // client ends).
  std::vector<NotifyCall> post(const std::vector<std::string>& posts, std::size_t expected) {
    ClientOutcome outcome = runClient(dir_, bus_->address(), posts);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(test::eventually([&] { return server_->calls().size() >= expected; }));
    return server_->calls();
  }

  TempDir dir_;
  // The client sees only the icons installed here, not a copy installed on the machine.
  test::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_ / "system-data").string()};
  std::optional<PrivateBus> bus_;
  std::unique_ptr<NotificationServer> server_;
};

TEST_F(NotificationsTest, TwoIdenticalNotificationsArriveAsTwoNewOnesWithoutSoundWithTheIcon) {
  auto calls =
      post({"--show", "New music", "2 songs added", "--show", "New music", "2 songs added"}, 2);

  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.appName, "Quillmere");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, "");
    EXPECT_EQ(call.summary, "New music");
    EXPECT_EQ(call.body, "2 songs added");
    EXPECT_EQ(call.suppressSound, std::optional<bool>(true));
    // The logo (square) scaled to 128 pixels on its longer side.
    EXPECT_EQ(call.imageSize, (std::optional<std::pair<int, int>>({128, 128})));
    EXPECT_TRUE(call.imageBytesConsistent);
  }
}

TEST_F(NotificationsTest, HeadlessNotifierPostsNothing) {
  // Posts are queued in order, so anything the headless notifier queued would arrive before
  // the barrier.
  auto calls = post({"--headless", "Hidden", "never shown", "--show", "Barrier", "shown"}, 1);

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Barrier");
}

TEST_F(NotificationsTest, TextsArriveAsValidUtf8) {
  struct Case {
    std::string title, body;
    std::string shownTitle, shownBody;
  };
  const Case cases[] = {
      {"Matching finished", "Added 2 songs \u00b7 Artist \u2014 Album\u2026", "Matching finished",
       "Added 2 songs \u00b7 Artist \u2014 Album\u2026"},
      {"caf\xe9", "\xff\xfe", "caf\ufffd", "\ufffd\ufffd"},
      {"", "", "", ""},
  };
  std::vector<std::string> posts;
  for (const auto& c : cases) posts.insert(posts.end(), {"--show", c.title, c.body});
  auto calls = post(posts, std::size(cases));

  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].summary, cases[i].shownTitle) << i;
    EXPECT_EQ(calls[i].body, cases[i].shownBody) << i;
  }
}

// A server that reads markup in bodies gets "&", "<" and ">" escaped, so that it shows the
// song's and the service's texts as they are; one that does not gets them unchanged. The
// title is never markup.
TEST(Notifications, BodyIsEscapedForAServerThatReadsMarkup) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string shownBody;
  };
  const std::string body = "Added Rock & Roll <Live> by AC/DC > 1 \u2014 \"Q\"";
  const Case cases[] = {
      {"markup",
       {"body", "body-markup", "persistence"},
       "Added Rock &amp; Roll &lt;Live&gt; by AC/DC &gt; 1 \u2014 \"Q\""},
      {"plain text", {"body"}, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    auto server = NotificationServer::start(bus->address(), NotificationServer::Replies::atOnce,
                                            c.capabilities);
    ASSERT_TRUE(server) << server.error().message;
    ClientOutcome outcome =
        runClient(dir, bus->address(), {"--show", "Matching <finished> & done", body});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
    ASSERT_TRUE(test::eventually([&] { return !(*server)->calls().empty(); }));
    const auto calls = (*server)->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Matching <finished> & done");
    EXPECT_EQ(calls[0].body, c.shownBody);
  }
}

TEST(Notifications, NoBusOrNoServerIsSilent) {
  TempDir dir;
  auto emptyBus = PrivateBus::start();
  ASSERT_TRUE(emptyBus) << emptyBus.error().message;
  struct Case {
    const char* what;
    std::string address;
  };
  const Case cases[] = {
      {"no session bus", "unix:path=" + (dir / "absent").string()},
      {"no notification server", emptyBus->address()},
  };
  for (const auto& c : cases) {
    ClientOutcome outcome = runClient(dir, c.address, {"--show", "Nobody", "listens"});
    EXPECT_EQ(outcome.exitStatus, 0) << c.what << ": " << outcome.errors;
    EXPECT_EQ(outcome.errors, "") << c.what;
  }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// An installed companion is named by its themed icon; from a build folder the image is sent.
TEST_F(NotificationsTest, InstalledIconIsNamedAndTheImageSentOtherwise) {
  TempDir data;
  test::ScopedEnv dataHome("XDG_DATA_HOME", (data / "home").string());
  test::ScopedEnv dataDirs("XDG_DATA_DIRS", (data / "system").string());
  auto before = post({"--show", "Not installed", ""}, 1);
  const auto icon = data / "system/icons/hicolor/64x64/apps/quillmere-companion.png";
  std::filesystem::create_directories(icon.parent_path());
  std::ofstream(icon) << "png";
  auto after = post({"--show", "Installed", ""}, 2);

  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].summary, "Not installed");
  EXPECT_EQ(before[0].appIcon, "");
  EXPECT_TRUE(before[0].imageSize.has_value());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].summary, "Installed");
  EXPECT_EQ(after[1].appIcon, "quillmere-companion");
  EXPECT_FALSE(after[1].imageSize.has_value());
}

}  // namespace
}  // namespace quillmere
