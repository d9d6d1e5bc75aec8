// Where the credential lives when the session is not a desktop that unlocked its keyring at
// login: a login keyring loaded locked from disk by a real gnome-keyring, a keyring locked
// while the companion runs, and sessions with no Secret Service at all. The real binary pairs
// at the stand-in service each time.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "account/pairing.hpp"
#include "core/credential.hpp"
#include "support/companion_process.hpp"
#include "support/private_secret_service.hpp"
#include "support/raw_http.hpp"
#include "support/standin_process.hpp"

namespace quillmere::test {
namespace {

constexpr std::string_view kNoSecretService = "No Secret Service on this session";
constexpr std::string_view kNoTrayHost =
    "No tray host on this desktop; the companion runs without a menu";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Logged {
  std::string path, authorization;
};

// A companion at a stand-in service of its own, started and restarted with one environment.
class Rig {
 public:
  explicit Rig(std::map<std::string, std::string> env) : env_(std::move(env)) {
    env_["QUILLMERE_WEB_ORIGIN"] = standin.origin();
  }

  // Headless unless a desktop start is asked for (which opens the setup page when unpaired).
  void start(bool desktop = false) {
    companion.reset();
    std::vector<std::string> args;
    if (!desktop) args.push_back("-headless");
    companion = std::make_unique<CompanionProcess>(home, args, env_);
    ASSERT_TRUE(companion->waitListening()) << companion->stderrText();
    simdjson::dom::parser p;
    auto r = exchange(request("GET", "/health", standin.origin()));
    ASSERT_TRUE(r && r->status == 200);
    deviceId = std::string(std::string_view(p.parse(r->body)["deviceId"]));
  }
  void stop() { companion.reset(); }

  std::string key() const { return deviceId + ":" + standin.origin(); }
  std::filesystem::path storeFile() const {
    return home / "config" / "Quillmere" / "credentials.json";
  }

  std::optional<RawReply> pairWithNewCode() {
    auto issued = standin.post("/standin/codes", "");
    EXPECT_TRUE(issued && issued->status == 200);
    simdjson::dom::parser p;
    const std::string code(std::string_view(p.parse(issued ? issued->body : "{}")["code"]));
    const std::string body = R"({"code":")" + code + R"("})";
    return exchange(request("POST", "/pair", standin.origin(),
                            "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n") +
                    body);
  }

  // The task and pairing as /health tells them; nothing when it cannot be read.
  struct Health {
    std::string phase, message;
    bool paired;
    std::int64_t accountId;
  };
  std::optional<Health> health() {
    auto r = exchange(request("GET", "/health", standin.origin()));
    if (!r || r->status != 200) return std::nullopt;
    simdjson::dom::parser p;
    auto doc = p.parse(r->body);
    if (doc.error()) return std::nullopt;
    auto h = doc.value();
    return Health{std::string(std::string_view(h["task"]["phase"])),
                  std::string(std::string_view(h["task"]["message"])), bool(h["paired"]),
                  std::int64_t(h["accountId"])};
  }

  std::vector<Logged> requests(std::string_view path) {
    std::vector<Logged> out;
    auto r = standin.get("/standin/requests");
    EXPECT_TRUE(r && r->status == 200);
    simdjson::dom::parser p;
    for (auto e : simdjson::dom::array(p.parse(r ? r->body : std::string("[]")))) {
      if (std::string_view(e["path"]) == path)
        out.push_back({std::string(std::string_view(e["path"])),
                       std::string(std::string_view(e["authorization"]))});
    }
    return out;
  }

  // The credential the stand-in issued to this computer.
  std::optional<credential> deviceAtService() {
    auto r = standin.get("/standin/state");
    simdjson::dom::parser p;
    for (auto d : simdjson::dom::array(p.parse(r ? r->body : std::string("{}"))["devices"])) {
      if (std::string_view(d["deviceId"]) != deviceId) continue;
      return credential{std::int64_t(d["accountId"]), std::string(std::string_view(d["token"])),
                        std::string(std::string_view(d["browserSecret"]))};
    }
    return std::nullopt;
  }

  TempDir home;
  StandinProcess standin{{"-scripted"}};
  std::unique_ptr<CompanionProcess> companion;
  std::string deviceId;

 private:
  std::map<std::string, std::string> env_;
};

// The common login without a password for the keyring (automatic login, a fingerprint): the
// keyring daemon runs, but the login keyring it loaded from disk stays locked.
TEST(KeyringAtLogin, PairedComputerWaitsForTheLockedLoginKeyringAndConnectsWhenItIsUnlocked) {
  auto started = PrivateSecretService::start();
  ASSERT_TRUE(started) << started.error().message;
  auto& keyring = **started;
  // Unset store choice: the Secret Service on the bus is found and used.
  Rig r({{"QUILLMERE_CREDENTIAL_STORE", ""}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  ASSERT_TRUE(r.standin.running());
  r.start();
  auto paired = r.pairWithNewCode();
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  auto device = r.deviceAtService();
  ASSERT_TRUE(device);
  EXPECT_EQ(r.companion->stderrText().find(kNoSecretService), std::string::npos)
      << r.companion->stderrText();
  r.stop();

  ASSERT_TRUE(keyring.restartKeyringLocked());
  auto locked = keyring.defaultCollectionLocked();
  ASSERT_TRUE(locked) << locked.error().message;
  ASSERT_TRUE(*locked) << "the login keyring was not loaded locked";

  // A desktop start: an unpaired one would open the setup page. The private bus has no tray.
  r.start(true);
  const std::string unlock(kUnlockKeyringMessage);
  ASSERT_TRUE(eventually(
      [&] {
        auto h = r.health();
        return h && h->phase == "unpaired" && h->message == unlock && !h->paired &&
               h->accountId == 0;
      },
      std::chrono::seconds(30)))
      << r.companion->stderrText();
  std::string log = r.companion->stderrText();
  EXPECT_EQ(occurrences(log, unlock), 1u) << log;
  EXPECT_EQ(log.find("Credential store unavailable"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return occurrences(r.companion->stderrText(), kNoTrayHost) == 1; }))
      << r.companion->stderrText();

  // Pairing anew would overwrite the locked credential: refused before the code is used.
  auto again = r.pairWithNewCode();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, unlock + "\n");
  EXPECT_EQ(r.requests("/companion/claim").size(), 1u);

  ASSERT_TRUE(keyring.unlockDefaultCollection());
  EXPECT_TRUE(eventually(
      [&] {
        auto h = r.health();
        return h && h->paired && h->accountId == device->AccountID && h->phase != "unpaired";
      },
      std::chrono::seconds(20)))
      << r.companion->stderrText();
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& h : r.requests("/companion/heartbeat"))
          if (h.authorization == "Bearer " + device->Token) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << r.companion->stderrText();
  EXPECT_TRUE(openedUrls(r.home).empty()) << "a paired computer opens no setup page";
  EXPECT_FALSE(std::filesystem::exists(r.storeFile()));
  auto items = keyring.searchItems({{"service", "com.quillmere.companion"}, {"account", r.key()}});
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(items->size(), 1u);
}

// Locked while the companion runs and nothing stored yet: a pairing would use up the code at
// the service and then find the keyring shut (or wait on its unlock prompt).
TEST(KeyringAtLogin, PairingWhileTheKeyringIsLockedLeavesTheCodeUnclaimed) {
  auto started = PrivateSecretService::start();
  ASSERT_TRUE(started) << started.error().message;
  auto& keyring = **started;
  Rig r({{"QUILLMERE_CREDENTIAL_STORE", "secret-service"},
         {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  ASSERT_TRUE(r.standin.running());
  r.start();
  ASSERT_TRUE(keyring.lockDefaultCollection());

  auto refused = r.pairWithNewCode();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, std::string(kUnlockKeyringMessage) + "\n");
  EXPECT_TRUE(r.requests("/companion/claim").empty());
  EXPECT_TRUE(r.requests("/companion/disconnect").empty());
  auto h = r.health();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->paired);

  ASSERT_TRUE(keyring.unlockDefaultCollection());
  auto paired = r.pairWithNewCode();
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200) << paired->body;
  EXPECT_EQ(r.requests("/companion/claim").size(), 1u);
}

struct Session {
  std::string name;
  enum { noBus, busWithoutSecretService, busWithKeyring } kind;
};

// With the store left to choose: no session bus or no Secret Service on it (a server, an SSH
// session, a container) keeps the credential in the owner-only file and says so once; a
// Secret Service that is there gets it and no file is written.
TEST(KeyringAtLogin, WithoutASecretServiceTheCredentialIsKeptInAnOwnerOnlyFile) {
  const std::vector<Session> sessions = {
      {"no session bus", Session::noBus},
      {"a bus without a Secret Service", Session::busWithoutSecretService},
      {"a bus with gnome-keyring", Session::busWithKeyring},
  };
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.name);
    std::unique_ptr<PrivateSecretService> bus;
    // Without an address GLib looks for a bus in the runtime folder: there is none in this one.
    TempDir runtime;
    std::map<std::string, std::string> env = {{"QUILLMERE_CREDENTIAL_STORE", ""},
                                              {"XDG_RUNTIME_DIR", runtime.path().string()}};
    if (session.kind != Session::noBus) {
      auto started = PrivateSecretService::start(session.kind == Session::busWithKeyring
                                                     ? PrivateSecretService::With::keyring
                                                     : PrivateSecretService::With::busOnly);
      ASSERT_TRUE(started) << started.error().message;
      bus = std::move(*started);
      env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
    Rig r(env);
    ASSERT_TRUE(r.standin.running());
    r.start();
    auto paired = r.pairWithNewCode();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body << r.companion->stderrText();
    auto device = r.deviceAtService();
    ASSERT_TRUE(device);
    const std::string log = r.companion->stderrText();

    if (session.kind == Session::busWithKeyring) {
      EXPECT_EQ(occurrences(log, kNoSecretService), 0u) << log;
      EXPECT_FALSE(std::filesystem::exists(r.storeFile()));
      auto items = bus->searchItems({{"service", "com.quillmere.companion"}, {"account", r.key()}});
      ASSERT_TRUE(items) << items.error().message;
      EXPECT_EQ(items->size(), 1u);
    } else {
      EXPECT_EQ(occurrences(log, kNoSecretService), 1u) << log;
      EXPECT_NE(log.find(r.storeFile().string() + ", readable only by you"), std::string::npos)
          << log;
      simdjson::dom::parser p;
      auto stored = p.parse(slurp(r.storeFile()))[r.key()];
      ASSERT_EQ(stored.error(), simdjson::SUCCESS) << slurp(r.storeFile());
      EXPECT_EQ(std::string_view(stored), encodeCredential(*device));
      struct stat file = {}, folder = {};
      ASSERT_EQ(::stat(r.storeFile().c_str(), &file), 0);
      ASSERT_EQ(::stat(r.storeFile().parent_path().c_str(), &folder), 0);
      EXPECT_EQ(file.st_mode & 07777, 0600u);
      EXPECT_EQ(folder.st_mode & 07777, 0700u);
    }

    // The next start finds it where it was put.
    r.start();
    auto h = r.health();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->paired);
    EXPECT_EQ(h->accountId, device->AccountID);
  }
}

}  // namespace
}  // namespace quillmere::test
