// Choosing and removing watched folders over real HTTP, with the dialog played by a stub
// zenity on the companion's PATH or by a FileChooser portal on a private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/config.hpp"
#include "support/companion_process.hpp"
#include "support/file_chooser_portal.hpp"
#include "support/paired_home.hpp"
#include "support/private_bus.hpp"
#include "support/raw_http.hpp"
#include "util/file_write.hpp"

namespace quillmere::test {
namespace {

// Each test seeds a paired home that watches Jazz and Rock, launches the companion on it, and
// sends picks or removals signed with a library session. A result is judged by the exact reply
// and, where the list matters, by the folders decoded from the saved companion.json or shown by
// /health; stderr tells which dialog was tried. Files that the companion loads at launch have to
// be seeded before start(), which is why SetUp does not launch it. The dialog script can be
// replaced while the companion runs, so one process serves a whole table of answers.
constexpr const char* kOrigin = "http://127.0.0.1:8085";

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Jazz", "Rock", "Folk"})
      std::filesystem::create_directories(home_ / "music" / name);
    // Resolved once the directories exist, since canonical() fails on a missing path. Expected
    // replies and saved lists are compared as strings, and the companion answers with resolved
    // paths.
    music_ = std::filesystem::canonical(home_ / "music");
    // Folk exists on disk but is not watched, so a test can pick it as the third folder.
    seedPairedHome(home_, account_, {(music_ / "Jazz").string(), (music_ / "Rock").string()});
  }
  void start(std::map<std::string, std::string> env = {}) {
    // emplace leaves a value the caller passed in place, so a test could still supply a runtime
    // directory of its own.
    env.emplace("XDG_RUNTIME_DIR", "");  // never the desktop's own bus and portal
    companion_ =
        std::make_unique<CompanionProcess>(home_, std::vector<std::string>{"-headless"}, env);
    ASSERT_TRUE(companion_->waitListening()) << companion_->stderrText();
  }
  // The dialog: a zenity whose body is `script`.
  void zenity(const std::string& script) {
    std::filesystem::create_directories(home_ / "bin");
    auto path = home_ / "bin" / "zenity";
    // Opening the stream truncates the file, so each call replaces the previous dialog. The
    // temporary stream closes at the end of this statement, before the script is made executable
    // and can be run.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string call(const std::string& method, const std::string& target) {
    return request(
        method, target, kOrigin,
        "X-Quillmere-Session: " + sessionToken(account_, "library") + "\r\nContent-Length: 0\r\n");
  }
  std::optional<RawReply> pick() { return exchange(call("POST", "/folders/pick")); }
  // Reads the file from disk instead of asking the companion, so a folder held only in memory does
  // not count. An unreadable file is recorded as a failure and then decoded as an empty object, so
  // the test can go on.
  std::vector<std::string> savedFolders() {
    config c;
    auto text = readFile(home_ / "config" / "Quillmere" / "companion.json");
    EXPECT_TRUE(text);
    EXPECT_TRUE(decodeConfig(text.value_or("{}"), c));
    return c.Folders;
  }
  // The exact bytes of a successful pick, key order and final newline included. Pass the folder
  // without a trailing slash, or filename() is empty: (3, music_ / "Folk") gives folderCount 3 and
  // folderName Folk, with the reference made from the full path.
  std::string folderReply(int count, const std::filesystem::path& folder) {
    return "{\"folderCount\":" + std::to_string(count) + ",\"folderName\":\"" +
           folder.filename().string() + "\",\"folderRef\":\"" +
           folderReference(account_.DeviceID, folder.string()) + "\"}\n";
  }

  TempDir home_;
  PairedAccount account_;
  std::filesystem::path music_;
  // Declared last and so destroyed first: the companion goes before the home directory it runs in.
  std::unique_ptr<CompanionProcess> companion_;
};

// The cases share one companion and build on each other, so their order matters. Folk, added by
// the seventh, is still there for the eighth, where "/./" after the same path must leave the count
// at 3. The link to Jazz likewise resolves to a watched folder and keeps the count at 2. An answer
// of blanks alone counts as a cancel.
TEST_F(Folders, PickAnswers) {
  start();
  std::filesystem::create_directory_symlink(music_ / "Jazz", home_ / "jazz-link");
  std::ofstream(music_ / "file.mp3") << "x";
  const auto jazz = (music_ / "Jazz").string(), rock = (music_ / "Rock").string(),
             folk = (music_ / "Folk").string();
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string body;
    std::vector<std::string> folders;  // saved afterwards
  };
  const Case cases[] = {
      {"cancel", "exit 1", 204, "", {jazz, rock}},
      {"empty answer", "echo '  '", 204, "", {jazz, rock}},
      {"dialog fails", "exit 5", 500, "folder picker could not open\n", {jazz, rock}},
      {"folder gone",
       "echo '" + (music_ / "Gone").string() + "'",
       400,
       "folder cannot be opened\n",
       {jazz, rock}},
      {"not a folder",
       "echo '" + (music_ / "file.mp3").string() + "'",
       400,
       "folder cannot be opened\n",
       {jazz, rock}},
      {"already watched through a link",
       "echo '" + (home_ / "jazz-link").string() + "/'",
       200,
       folderReply(2, music_ / "Jazz"),
       {jazz, rock}},
      {"new folder with a trailing slash",
       "echo '" + folk + "/'",
       200,
       folderReply(3, music_ / "Folk"),
       {jazz, rock, folk}},
      {"added once only",
       "echo '" + folk + "/./'",
       200,
       folderReply(3, music_ / "Folk"),
       {jazz, rock, folk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zenity(c.script);
    auto r = pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(savedFolders(), c.folders);
  }
  // Only the case that exits with 5 can cause this line. The reply stays general, while the exit
  // status goes to stderr.
  EXPECT_NE(companion_->stderrText().find("folder picker failed: zenity exited with status 5"),
            std::string::npos)
      << companion_->stderrText();
}

TEST_F(Folders, SecondPickWhileTheDialogIsOpen) {
  start();
  // Reading a FIFO blocks until a writer has opened and closed it, which keeps the dialog open for
  // as long as the test needs. It has to exist before the script runs cat on it.
  ASSERT_EQ(::mkfifo((home_ / "answer").c_str(), 0600), 0);
  // The line is appended before cat blocks, so the file signals that the dialog is up and also
  // counts how often one was started.
  zenity("echo open >> '" + (home_ / "opened").string() + "'\ncat '" + (home_ / "answer").string() +
         "'");
  std::optional<RawReply> first;
  // The first pick gets no reply until the dialog ends, so it waits on its own thread. Its result
  // is read only after the join.
  std::thread firstPick([&] { first = pick(); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_ / "opened"); },
                         std::chrono::seconds(20)));

  auto second = pick();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "folder picker already open\n");

  // Closing the stream at the end of this statement gives cat its end of file; the script then
  // exits and the first pick can be answered.
  std::ofstream(home_ / "answer") << (music_ / "Folk").string() << "\n";
  firstPick.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, folderReply(3, music_ / "Folk"));
  std::ifstream opened(home_ / "opened");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), "open\n");  // one dialog only
}

TEST_F(Folders, PortalDialog) {
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  zenity("exit 5");  // not asked while the portal is there
  // The companion starts with the bus but no portal on it yet; each case below brings its own.
  start({{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  const auto jazz = (music_ / "Jazz").string(), rock = (music_ / "Rock").string(),
             folk = (music_ / "Folk").string();
  struct Case {
    const char* name;
    FileChooserPortal::Answer answer;
    int status;
    std::string body;
    std::vector<std::string> folders;  // saved afterwards
  };
  // Portal response codes: 0 is a choice, 1 a cancel by the user, 2 any other end of the dialog.
  // Both 1 and 2 must give 204 and leave the list alone, and the chosen file URI must come back as
  // a plain path.
  const Case cases[] = {
      {"closed with Escape", {true, 2, ""}, 204, "", {jazz, rock}},
      {"cancelled", {true, 1, ""}, 204, "", {jazz, rock}},
      {"chosen",
       {true, 0, "file://" + folk},
       200,
       folderReply(3, music_ / "Folk"),
       {jazz, rock, folk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh portal for each case, gone at the end of the iteration, so its call count must be
    // exactly 1.
    auto portal = FileChooserPortal::start(bus->address(), c.answer);
    ASSERT_TRUE(portal) << portal.error().message;
    auto r = pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(savedFolders(), c.folders);
    auto seen = (*portal)->seen();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.title, "Choose your music folder");
    EXPECT_TRUE(seen.directory);
  }
  // The stub zenity exits with 5, which would have logged this text, so its absence shows that no
  // pick fell back to it.
  EXPECT_EQ(companion_->stderrText().find("folder picker failed"), std::string::npos)
      << companion_->stderrText();
}

TEST_F(Folders, Remove) {
  // Seeded again before the launch, now with three folders, so the valid indexes are 0 to 2.
  seedPairedHome(
      home_, account_,
      {(music_ / "Jazz").string(), (music_ / "Rock").string(), (music_ / "Folk").string()});
  start();
  // Here 3 is one past the end, and the last value is too large for 64 bits. All of them get the
  // same 404 as an unknown route.
  for (const char* index : {"abc", "-1", "3", "1.0", "+-1", "99999999999999999999"}) {
    SCOPED_TRACE(index);
    auto r = exchange(call("DELETE", std::string("/folders/") + index));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  // A plus sign before a valid index is accepted, so this removes Jazz. The count of 2 also shows
  // that none of the refused requests removed anything.
  auto r = exchange(call("DELETE", "/folders/+0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"folderCount\":2}\n");
  EXPECT_EQ(savedFolders(),
            (std::vector<std::string>{(music_ / "Rock").string(), (music_ / "Folk").string()}));
  EXPECT_TRUE(std::filesystem::exists(music_ / "Jazz"));  // no file is deleted
}

TEST_F(Folders, FailedSaveLeavesTheListAsItWas) {
  start();
  // A folder in the configuration file's place makes every save fail at its rename.
  const auto file = home_ / "config" / "Quillmere" / "companion.json";
  // Moved only after the launch, so the companion has already loaded its two folders.
  std::filesystem::rename(file, file.string() + ".moved");
  std::filesystem::create_directories(file / "inside");
  zenity("echo '" + (music_ / "Folk").string() + "'");
  auto added = pick();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 500);
  EXPECT_EQ(added->body, "could not save folder\n");
  auto removed = exchange(call("DELETE", "/folders/0"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 500);
  EXPECT_EQ(removed->body, "could not remove folder\n");
  auto health = exchange(request("GET", "/health", kOrigin));
  ASSERT_TRUE(health);
  // The saved file is out of reach here, so the running companion's own list is checked: Folk was
  // not kept after the failed add, and Jazz is still there after the failed removal.
  EXPECT_NE(health->body.find("\"folderCount\":2,\"folderNames\":[\"Jazz\",\"Rock\"]"),
            std::string::npos)
      << health->body;
}

}  // namespace
}  // namespace quillmere::test
