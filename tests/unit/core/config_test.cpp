/*
 * Checks the text form of the configuration, its identifier helpers, and server start-up against
 * real files in temporary folders. A start lays the file over the defaults and writes it back when
 * no identifier was found; the tests compare the bytes on disk with encodeConfig to see which
 * happened. The wording of the error separates a file that was read but did not decode from one
 * that could not be read at all.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/server.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

// A file that cannot be opened gives an empty string, so a missing file looks the same as an empty
// one here.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before
// newServer opens the file.
void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with
  // 0700 also proves none of those is set. If stat fails, the zeroed struct gives 0, which matches
  // no expected mode.
  return st.st_mode & 07777;
}

TEST(FolderReference, KnownVectorAndSensitivity) {
  EXPECT_EQ(folderReference("abc", "/Music"),
            "76dacd7107f33e854d91cd4b18440ec6214c30621e9aad5a0befd553f51bf927");
  // No normalisation: a trailing slash or another device gives an unrelated reference.
  EXPECT_NE(folderReference("abc", "/Music/"), folderReference("abc", "/Music"));
  EXPECT_NE(folderReference("abd", "/Music"), folderReference("abc", "/Music"));
}

TEST(FolderName, LastElement) {
  // Trailing slashes go before the last element is taken; a path of slashes alone collapses to one
  // slash, and an empty path becomes a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/a/Music", "Music"},
      {"/Users/a/Music///", "Music"},
      {"/", "/"},
      {"///", "/"},
      {"Music", "Music"},
      {"", "."},
  };
  for (auto [path, name] : cases) EXPECT_EQ(folderName(path), name) << path;
}

TEST(DeviceID, IsRandomVersion4Uuid) {
  auto a = newDeviceID(), b = newDeviceID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  // Index 14 holds the version digit and index 19 the variant, whose top two bits are 10, leaving
  // 8, 9, a or b. The search string is lower case, so an upper-case digit fails too.
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[i], '-');
}

TEST(ConfigText, ExactLayout) {
  config c{.DeviceID = "id",
           .Folders = {"/a", "/b&c<d>"},
           .Notifications = false,
           .RequirePairing = true};
  EXPECT_EQ(encodeConfig(c),
            "{\n  \"deviceId\": \"id\",\n  \"folders\": [\n    \"/a\",\n    "
            "\"/b\\u0026c\\u003cd\\u003e\"\n"
            "  ],\n  \"notifications\": false,\n  \"requirePairing\": true\n}");
  // An empty list must stay on one line as [] and not open an indented block.
  c.Folders.clear();
  EXPECT_EQ(encodeConfig(c),
            "{\n  \"deviceId\": \"id\",\n  \"folders\": [],\n  \"notifications\": false,\n"
            "  \"requirePairing\": true\n}");
}

TEST(NewServer, FirstStartCreatesFolderFileAndIdentifier) {
  test::TempDir dir;
  // Two levels are missing here, so the mode checks below cover the outer new folder as well as
  // the innermost one.
  auto path = dir / "new" / "Quillmere" / "companion.json";
  auto s = newServer(path, "http://127.0.0.1:8085");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const auto& c = (*s)->config;
  EXPECT_EQ(c.DeviceID.size(), 36u);
  EXPECT_TRUE(c.Notifications);
  EXPECT_FALSE(c.RequirePairing);
  EXPECT_EQ(slurp(path), encodeConfig(c));
  EXPECT_NE(slurp(path).find("\"folders\": [],"), std::string::npos);

  // The second start finds the identifier in the file and must keep it; generating another would
  // change the device on every restart.
  auto again = newServer(path, "http://127.0.0.1:8085");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->config.DeviceID, c.DeviceID);
}

// When ok is false the loop stops before notifications, folders and keepsId are read, so their
// values in those rows carry no meaning. keepsId marks a text that supplies the identifier "d".
struct FileCase {
  const char* name;
  const char* text;
  bool ok;
  bool notifications;
  std::vector<std::string> folders;
  bool keepsId;
};

TEST(NewServer, MergesFileIntoDefaults) {
  const FileCase cases[] = {
      {"empty object", "{}", true, true, {}, false},
      {"notifications off, no folders",
       R"({"deviceId":"d","notifications":false})",
       true,
       false,
       {},
       true},
      {"extra key", R"({"deviceId":"d","extra":[1,{}]})", true, true, {}, true},
      {"key case", R"({"DEVICEID":"d","Folders":["/x"]})", true, true, {"/x"}, true},
      {"escaped ampersand",
       R"({"deviceId":"d","folders":["/a\u0026b"]})",
       true,
       true,
       {"/a&b"},
       true},
      {"null keeps default", R"({"deviceId":"d","notifications":null})", true, true, {}, true},
      {"empty file", "", false, true, {}, false},
      {"wrong type", R"({"deviceId":"d","notifications":"yes"})", false, true, {}, false},
      {"not an object", R"(["d"])", false, true, {}, false},
      {"malformed", R"({"deviceId":)", false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir / "companion.json";
    put(path, c.text);
    auto s = newServer(path, "o");
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message.starts_with("read companion configuration: "))
          << s.error().message;
      EXPECT_EQ(slurp(path), c.text) << "a file that does not decode is left alone";
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    const auto& cfg = (*s)->config;
    EXPECT_EQ(cfg.Notifications, c.notifications);
    EXPECT_EQ(cfg.Folders, c.folders);
    if (c.keepsId) {
      EXPECT_EQ(cfg.DeviceID, "d");
      EXPECT_EQ(slurp(path), c.text) << "nothing written when the identifier exists";
    } else {
      EXPECT_EQ(cfg.DeviceID.size(), 36u);
      // Without an identifier in the text, one is generated and the whole merged configuration is
      // written at once, so "{}" on disk is replaced by the full layout.
      EXPECT_EQ(slurp(path), encodeConfig(cfg));
    }
  }
}

TEST(NewServer, ExtraKeyDisappearsAtNextSave) {
  test::TempDir dir;
  auto path = dir / "companion.json";
  put(path, R"({"deviceId":"d","extra":true})");
  auto s = newServer(path, "o");
  ASSERT_TRUE(s);
  // The start alone leaves the file untouched because it has an identifier. The explicit save
  // writes from the config struct, which has no place for an unknown key.
  ASSERT_TRUE(save(**s));
  EXPECT_EQ(slurp(path).find("extra"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(NewServer, UnreadableFileIsAnError) {
  test::TempDir dir;
  auto path = dir / "companion.json";
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto s = newServer(path, "o");
  ASSERT_FALSE(s);
  // That prefix belongs to files that were read but did not decode; a failed read must not be
  // reported as bad content.
  EXPECT_FALSE(s.error().message.starts_with("read companion configuration"));
}

TEST(Save, FailsWhenTheFolderCannotBeCreated) {
  test::TempDir dir;
  // The blocker is a regular file, so no folder can be created beneath it and a first start has
  // nowhere to put its configuration.
  put(dir / "blocker", "x");
  auto s = newServer(dir / "blocker" / "Quillmere" / "companion.json", "o");
  ASSERT_FALSE(s);
}

}  // namespace
}  // namespace quillmere
