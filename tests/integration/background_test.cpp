// The real binary with its real periods against the stand-in service: a paired companion
// uploads its start-up scan, notices a song copied into its folder, uploads it, follows its
// matching and reports its task, and still writes its state when stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"
#include "support/standin_process.hpp"
#include "util/file_write.hpp"
#include "util/json_reader.hpp"

namespace quillmere::test {
namespace {

using namespace std::chrono_literals;

std::string text(json::Element e, const char* key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
}

std::int64_t number(json::Element e, const char* key) {
  std::int64_t v = 0;
  return e[key].get(v) == simdjson::SUCCESS ? v : 0;
}

// Pairs a device at the stand-in the way a claim does, for the seeded home.
PairedAccount claimAt(const StandinProcess& standin) {
  PairedAccount account;
  account.Origin = standin.origin();
  simdjson::dom::parser parser;
  auto codes = standin.post("/standin/codes", "{}");
  EXPECT_TRUE(codes && codes->status == 200);
  auto code = json::parse(parser, codes->body);
  EXPECT_TRUE(code);
  auto claimed =
      standin.post("/companion/claim", "{\"code\":\"" + text(*code, "code") + "\",\"deviceId\":\"" +
                                           account.DeviceID + "\"}");
  EXPECT_TRUE(claimed && claimed->status == 200);
  auto c = json::parse(parser, claimed->body);
  EXPECT_TRUE(c);
  account.AccountID = number(*c, "accountId");
  account.Token = text(*c, "token");
  account.BrowserSecret = text(*c, "browserSecret");
  return account;
}

// Whether the stand-in holds a completed upload of `total` files.
bool uploaded(const StandinProcess& standin, std::int64_t total) {
  auto state = standin.get("/standin/state");
  if (!state || state->status != 200) return false;
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, state->body);
  if (!doc) return false;
  for (json::Element scan : (*doc)["scans"].get_array()) {
    if (text(scan, "phase") == "complete" && number(scan, "total") == total) return true;
  }
  return false;
}

std::string lastHeartbeat(const StandinProcess& standin) {
  auto state = standin.get("/standin/state");
  if (!state) return {};
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, state->body);
  if (!doc) return {};
  for (json::Element device : (*doc)["devices"].get_array()) return text(device, "lastHeartbeat");
  return {};
}

TEST(Background, CopiedSongIsScannedUploadedAndMatched) {
  StandinProcess standin({"-matching-polls", "1"});
  ASSERT_TRUE(standin.running());
  const PairedAccount account = claimAt(standin);
  TempDir home;
  const auto music = home / "music";
  std::filesystem::create_directories(music);
  seedPairedHome(home, account, {music.string()});
  ASSERT_TRUE(makeTone(home / "song.mp3", toneKind::mp3));

  CompanionProcess companion(home, {"-headless"}, {{"QUILLMERE_WEB_ORIGIN", standin.origin()}});
  ASSERT_TRUE(companion.waitListening());
  // The start-up scan of the empty folder is uploaded by the first sync pass.
  ASSERT_TRUE(eventually([&] { return uploaded(standin, 0); }, 30s)) << companion.stderrText();

  std::filesystem::copy_file(home / "song.mp3", music / "song.mp3");
  // The watcher's settle time, the scan and the upload, with a "reconcile" as a fallback.
  ASSERT_TRUE(eventually([&] { return uploaded(standin, 1); }, 60s)) << companion.stderrText();

  auto inventory =
      exchange(request("GET", "/inventory", account.Origin,
                       "X-Quillmere-Session: " + sessionToken(account, "library") + "\r\n"));
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->status, 200);
  EXPECT_NE(inventory->body.find("\"format\":\"mp3\""), std::string::npos);

  // Matching finishes on a later pass; the heartbeat carries the task that follows it.
  EXPECT_TRUE(eventually(
      [&] { return lastHeartbeat(standin).find("Your music is up to date") != std::string::npos; },
      60s))
      << lastHeartbeat(standin);
  EXPECT_NE(lastHeartbeat(standin).find("\"platform\":\"linux\""), std::string::npos);

  companion.signal(SIGTERM);
  EXPECT_EQ(companion.waitExit(), 0);
  auto saved = readFile(home / "config" / "Quillmere" / "companion.json.index.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("1 new song added"), std::string::npos);
  EXPECT_EQ(saved->find("\"matching\""), std::string::npos);
}

// Whether this network holds an established TCP connection to `port` (the test runs in a
// network of its own, so only its own processes show up here).
bool connectedTo(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char remote[16];
  for (; std::getline(tcp, line);) {
    unsigned remoteAddr = 0, remotePort = 0, state = 0;
    if (std::sscanf(line.c_str(), "%*d: %*x:%*x %8[0-9A-Fa-f]:%x %x", remote, &remotePort,
                    &state) != 3)
      continue;
    remoteAddr = static_cast<unsigned>(std::stoul(remote, nullptr, 16));
    if (remotePort == port && state == 1 && remoteAddr != 0) return true;
  }
  return false;
}

// The sync worker held in a service call whose reply would come only after the shutdown
// deadline: shutdown still ends with status 0 and the engine state written, and a second
// signal during shutdown ends the process at once, by that signal.
TEST(Shutdown, WorkerInASlowServiceCall) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second signal" : "one signal");
    StandinProcess standin({"-scripted"});
    ASSERT_TRUE(standin.running());
    const PairedAccount account = claimAt(standin);
    auto scripted =
        standin.post("/standin/script", R"({"path":"/companion/scan","delayMs":12000})");
    ASSERT_TRUE(scripted && scripted->status == 200);
    TempDir home;
    const auto music = home / "music";
    std::filesystem::create_directories(music);
    seedPairedHome(home, account, {music.string()});
    const auto state = home / "config" / "Quillmere" / "companion.json.index.json";

    CompanionProcess companion(home, {"-headless"}, {{"QUILLMERE_WEB_ORIGIN", standin.origin()}});
    ASSERT_TRUE(companion.waitListening()) << companion.stderrText();
    // The start-up scan's upload is now waiting for the stand-in's delayed reply.
    ASSERT_TRUE(eventually([&] { return connectedTo(standin.port()); }, 30s));
    std::filesystem::remove(state);
    // With a second signal to come, a request whose body is still on its way keeps the
    // shutdown waiting until its deadline, however fast the workers let go of their service
    // calls. The "100 Continue" says the companion is reading that body.
    std::optional<RawConnection> pairing;
    if (second) {
      pairing.emplace();
      pairing->send(request("POST", "/pair", account.Origin,
                            "Content-Type: application/json\r\nContent-Length: 100\r\n"
                            "Expect: 100-continue\r\n"));
      auto interim = pairing->readNext();
      ASSERT_TRUE(interim);
      ASSERT_EQ(interim->status, 100);
      pairing->send("{\"code\":\"a");
    }

    companion.signal(SIGTERM);
    if (!second) {
      EXPECT_EQ(companion.waitExit(std::chrono::seconds(8)), 0) << companion.stderrText();
      EXPECT_TRUE(std::filesystem::exists(state)) << "the engine state is written";
      continue;
    }
    // The listener closes as shutdown begins; the workers are waited for after it.
    ASSERT_TRUE(eventually([] { return !exchange(request("GET", "/health", "")); }));
    companion.signal(SIGTERM);
    EXPECT_EQ(companion.waitExit(std::chrono::seconds(8)), 128 + SIGTERM) << companion.stderrText();
  }
}

}  // namespace
}  // namespace quillmere::test
