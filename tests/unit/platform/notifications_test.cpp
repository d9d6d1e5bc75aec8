// The notifier against a real notification server: a small org.freedesktop.Notifications
// peer written here records every Notify call it gets on a private bus. The notifier runs in
// the notify_client helper process, so each run has a fresh session-bus connection.
#include "platform/notifications.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "support/temp_dir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using test::PrivateBus;
using test::TempDir;

using test::NotificationServer;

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
    server_ = std::make_unique<NotificationServer>(bus_->address());
    ASSERT_TRUE(server_->started()) << server_->started().error().message;
  }

  // Runs the client and expects it to end cleanly and silently.
  void post(const std::vector<std::string>& posts) {
    ClientOutcome outcome = runClient(dir_, bus_->address(), posts);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
  }

  TempDir dir_;
  std::optional<PrivateBus> bus_;
  std::unique_ptr<NotificationServer> server_;
};

TEST_F(NotificationsTest, TwoIdenticalNotificationsArriveAsTwoNewOnesWithoutSound) {
  post({"--show", "New music", "2 songs added", "--show", "New music", "2 songs added"});

  auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.appName, "Quillmere");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.summary, "New music");
    EXPECT_EQ(call.body, "2 songs added");
    EXPECT_EQ(call.suppressSound, std::optional<bool>(true));
  }
}

TEST_F(NotificationsTest, HeadlessNotifierPostsNothing) {
  // Posts are queued in order, so anything the headless notifier queued would arrive before
  // the barrier.
  post({"--headless", "Hidden", "never shown", "--show", "Barrier", "shown"});

  auto calls = server_->calls();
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
  post(posts);

  auto calls = server_->calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].summary, cases[i].shownTitle) << i;
    EXPECT_EQ(calls[i].body, cases[i].shownBody) << i;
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
