/*
 * Runs nativePickFolder against stub zenity and kdialog scripts in a private PATH, or against a
 * file chooser portal on a private bus. Each stub notes its process id and arguments before its
 * script runs, so tests can check the command line and that the process is gone. The fixture
 * replaces PATH and clears the bus variables first, which keeps the host's own dialogs out; the
 * portal tests then set the address of their own bus. A pick ends in a path, a cancel or a
 * failure, and isPickCancelled separates the last two.
 */
#include "platform/folder_picker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/companion_process.hpp"
#include "support/file_chooser_portal.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A PATH holding only the stub dialogs a test writes, and no session bus.
class PickerTest : public ::testing::Test {
 protected:
  // The script runs after the two notes are written, so both exist even if it kills itself.
  // Arguments are stored one to a line.
  void stub(const std::string& program, const std::string& script) {
    std::filesystem::create_directories(dir_ / "bin");
    auto path = dir_ / "bin" / program;
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << (dir_ / (program + ".pid")).string()
                        << "'\nprintf '%s\\n' \"$@\" > '" << (dir_ / (program + ".args")).string()
                        << "'\n"
                        << script << "\n";
    // The stream creates a file that is not executable, and the picker could not start it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A missing file reads as an empty string, which pidOf relies on while it waits for a stub to
  // start.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives 0 until the id is there. The shell creates the file before echo fills it, so an empty
  // file is possible too.
  pid_t pidOf(const std::string& program) {
    std::string text = read(program + ".pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // The time starts to run at this call, so build the context right where the picker is called.
  static pickContext within(std::chrono::milliseconds ms, std::stop_token stop = {}) {
    return {stop, std::chrono::steady_clock::now() + ms};
  }

  // Starts a private bus with the host's PATH, where dbus-daemon is.
  Result<test::PrivateBus> startBus() {
    // The private PATH has no dbus-daemon. The host's one is in force only until this function
    // returns.
    ScopedEnv host("PATH", hostPath_);
    return test::PrivateBus::start();
  }

  TempDir dir_;
  // Must stay between dir_ and path_: members are initialised in this order, path_ needs dir_, and
  // once path_ is set the host's value can no longer be read here.
  std::string hostPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Cleared as well because a session bus can be found through a socket in this folder even
  // without an address.
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(PickerTest, ProgramAnswers) {
  struct Case {
    const char* name;
    const char* zenity;   // script, or nullptr for no zenity
    const char* kdialog;  // script, or nullptr for no kdialog
    const char* path;     // the answer, or nullptr for an error
    bool cancelled;
  };
  // Status 1 is a cancel only when nothing was printed; with output it is a failure, as is any
  // other bad status or a signal. Trimming touches only the ends, so "  /m y " becomes "/m y". In
  // the first case kdialog would fail with 3, which proves that it is not asked.
  const Case cases[] = {
      {"chosen", "printf '/music/Jazz/\\n'; exit 0", "exit 3", "/music/Jazz/", false},
      {"white space trimmed", "printf '  /m y \\n\\n'", nullptr, "/m y", false},
      {"cancel", "exit 1", nullptr, nullptr, true},
      {"success without output", "exit 0", nullptr, nullptr, true},
      {"failure status", "exit 5", nullptr, nullptr, false},
      {"output with status 1", "echo /x; exit 1", nullptr, nullptr, false},
      {"killed", "kill -9 $$", nullptr, nullptr, false},
      {"kdialog when no zenity", nullptr, "echo /from/kdialog", "/from/kdialog", false},
      {"kdialog cancel", nullptr, "exit 1", nullptr, true},
      {"nothing installed", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zenity left from the previous case would be used before kdialog and hide it.
    std::filesystem::remove_all(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "bin");
    if (c.zenity) stub("zenity", c.zenity);
    if (c.kdialog) stub("kdialog", c.kdialog);
    auto got = nativePickFolder(within(std::chrono::seconds(30)));
    if (c.path) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(isPickCancelled(got.error()), c.cancelled) << got.error().message;
    }
  }
}

TEST_F(PickerTest, DialogArguments) {
  stub("zenity", "echo /z");
  stub("kdialog", "echo /k");
  // With both programs present zenity is the one used; kdialog gets its turn once zenity is
  // removed.
  ASSERT_TRUE(nativePickFolder(within(std::chrono::seconds(30))));
  EXPECT_EQ(read("zenity.args"),
            "--file-selection\n--directory\n--title=Choose your music folder\n");
  std::filesystem::remove(dir_ / "bin" / "zenity");
  ASSERT_TRUE(nativePickFolder(within(std::chrono::seconds(30))));
  EXPECT_EQ(read("kdialog.args"), "--title\nChoose your music folder\n--getexistingdirectory\n");
}

TEST_F(PickerTest, NoDialogIsAFailureNotACancel) {
  auto got = nativePickFolder(within(std::chrono::seconds(5)));
  ASSERT_FALSE(got);
  EXPECT_FALSE(isPickCancelled(got.error()));
  EXPECT_NE(got.error().message.find("no folder dialog"), std::string::npos);
}

TEST_F(PickerTest, DeadlineKillsTheDialog) {
  // The full path is needed as PATH holds only stubs. With exec, sleep takes over the process id
  // already noted, so the check below looks at the process that really waits.
  stub("zenity", "exec /bin/sleep 60");
  auto got = nativePickFolder(within(std::chrono::milliseconds(500)));
  ASSERT_FALSE(got);
  EXPECT_FALSE(isPickCancelled(got.error()));
  pid_t pid = pidOf("zenity");
  // An id of 0 would make kill address the test's own process group.
  ASSERT_GT(pid, 0);
  // Killed, and reaped in the background: no zombie stays.
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(PickerTest, StopKillsTheDialog) {
  stub("zenity", "exec /bin/sleep 60");
  std::stop_source stop;
  // Waits for the noted id so that the stop arrives while the dialog is running, not before it
  // starts. Declared after stop, the thread is joined before the source it refers to goes away.
  std::jthread stopper([&] {
    test::eventually([&] { return pidOf("zenity") > 0; }, std::chrono::seconds(20));
    stop.request_stop();
  });
  auto got = nativePickFolder(within(std::chrono::seconds(60), stop.get_token()));
  ASSERT_FALSE(got);
  EXPECT_FALSE(isPickCancelled(got.error()));
  const pid_t pid = pidOf("zenity");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
}

// The text must be the whole message or follow a "prefix: ". The third case ends with the same
// words but has no colon before them, so comparing only the end would not do.
TEST(CancelError, WrappedOrNot) {
  EXPECT_TRUE(isPickCancelled(Error{"folder selection cancelled"}));
  EXPECT_TRUE(isPickCancelled(Error{"osascript: folder selection cancelled"}));
  EXPECT_FALSE(isPickCancelled(Error{"no folder selection cancelled"}));
  EXPECT_FALSE(isPickCancelled(Error{"folder selection cancelled later"}));
}

// The portal comes first when it is on the bus; its answers map like the programs' ones.
TEST_F(PickerTest, Portal) {
  // Present during the whole test: a portal answer that is a cancel or an error must not lead on
  // to this program, which would return a path.
  stub("zenity", "echo /from/zenity");
  auto bus = startBus();
  ASSERT_TRUE(bus) << bus.error().message;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus->address());
  struct Case {
    const char* name;
    test::FileChooserPortal::Answer answer;
    const char* path;
    bool cancelled;
  };
  // The number is the portal's response code: 0 is success, 1 a cancel, 2 any other end. Success
  // without a URI still counts as a cancel. The path is percent-decoded, so My%20Music becomes "My
  // Music".
  const Case cases[] = {
      {"chosen", {true, 0, "file:///srv/My%20Music"}, "/srv/My Music", false},
      {"cancelled", {true, 1, ""}, nullptr, true},
      {"chosen nothing", {true, 0, ""}, nullptr, true},
      {"closed with Escape", {true, 2, ""}, nullptr, true},
      {"not a file URI", {true, 0, "https://example.com/x"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new portal for each case, so its call count starts at zero, and none is left on the bus
    // after the loop.
    auto portal = test::FileChooserPortal::start(bus->address(), c.answer);
    ASSERT_TRUE(portal) << portal.error().message;
    auto got = nativePickFolder(within(std::chrono::seconds(30)));
    if (c.path) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(isPickCancelled(got.error()), c.cancelled) << got.error().message;
    }
    auto seen = (*portal)->seen();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.title, "Choose your music folder");
    EXPECT_TRUE(seen.directory);
    // An answered request is already over and must not be closed again.
    EXPECT_FALSE(seen.closed);
  }
  // Without a portal on the bus the program is used.
  auto got = nativePickFolder(within(std::chrono::seconds(30)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "/from/zenity");
}

TEST_F(PickerTest, PortalRequestClosedAtDeadline) {
  auto bus = startBus();
  ASSERT_TRUE(bus) << bus.error().message;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus->address());
  // The first field is false here, unlike in the cases above, and the pick runs into its deadline.
  auto portal = test::FileChooserPortal::start(bus->address(), {false, 0, ""});
  ASSERT_TRUE(portal) << portal.error().message;
  auto got = nativePickFolder(within(std::chrono::milliseconds(500)));
  ASSERT_FALSE(got);
  EXPECT_FALSE(isPickCancelled(got.error()));
  // The close request travels over the bus and may arrive after the picker has returned, so it is
  // polled for.
  EXPECT_TRUE(test::eventually([&] { return (*portal)->seen().closed; }));
}

}  // namespace
}  // namespace quillmere
