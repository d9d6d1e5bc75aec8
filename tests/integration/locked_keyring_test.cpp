// A paired computer whose keyring is locked at start, as after an automatic login: the real
// binary against a real gnome-keyring on a private bus, with an unlock prompter that takes
// every request and never answers. The companion must start at once, say what to do, and
// connect as soon as the keyring is unlocked, without ever asking for the unlock itself.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <mutex>
#include <optional>

#include "account/pairing.hpp"
#include "core/credential.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/secret_service_store.hpp"
#include "support/bus_peer.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/private_secret_service.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"

namespace quillmere::test {
namespace {

// The interface gnome-keyring calls to show its unlock prompt.
constexpr const char* kPrompterXml = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
  </interface>
</node>)";

// Takes every prompt request and leaves it unanswered, as a prompt the user never sees would;
// the held calls are refused when the test ends.
class SilentPrompter {
 public:
  Status start(const std::string& address) {
    auto peer = BusPeer::start(
        address, kPrompterXml, "/org/gnome/keyring/Prompter", "org.gnome.keyring.internal.Prompter",
        "org.gnome.keyring.SystemPrompter", [this](const BusPeer::Call& c) {
          std::lock_guard lock(m_);
          held_.emplace_back(static_cast<GDBusMethodInvocation*>(g_object_ref(c.invocation)));
        });
    if (!peer) return std::unexpected(peer.error());
    peer_ = std::move(*peer);
    return {};
  }
  ~SilentPrompter() {
    std::lock_guard lock(m_);
    for (auto& call : held_)
      g_dbus_method_invocation_return_dbus_error(
          call.release(), "org.freedesktop.DBus.Error.Failed", "the test is over");
  }
  std::size_t requests() {
    std::lock_guard lock(m_);
    return held_.size();
  }

 private:
  std::mutex m_;
  std::vector<GObjectPtr<GDBusMethodInvocation>> held_;
  std::unique_ptr<BusPeer> peer_;
};

TEST(LockedKeyring, StartsAtOnceAndConnectsOnceTheKeyringIsUnlocked) {
  TempDir home;
  PairedAccount account;
  seedPairedHome(home, account, {});
  const std::string key = account.DeviceID + ":" + account.Origin;
  const std::string stored =
      encodeCredential({account.AccountID, account.Token, account.BrowserSecret});

  auto started = PrivateSecretService::start();
  ASSERT_TRUE(started) << started.error().message;
  auto& keyring = **started;
  SilentPrompter prompter;
  ASSERT_TRUE(prompter.start(keyring.address()));
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    SecretServiceStore store;
    ASSERT_TRUE(writeSecret(store, key, stored));
  }
  ASSERT_TRUE(keyring.lockDefaultCollection());

  // Not headless: an unpaired start would open the setup page.
  CompanionProcess companion(home, {},
                             {{"QUILLMERE_CREDENTIAL_STORE", "secret-service"},
                              {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();
  EXPECT_NE(companion.stderrText().find("Unlock your keyring to reconnect this computer"),
            std::string::npos)
      << companion.stderrText();
  EXPECT_EQ(companion.stderrText().find("Credential store unavailable"), std::string::npos)
      << companion.stderrText();

  simdjson::dom::parser parser;
  auto health = [&]() -> std::optional<simdjson::dom::element> {
    auto r = exchange(request("GET", "/health", account.Origin));
    if (!r || r->status != 200) return std::nullopt;
    auto doc = parser.parse(r->body);
    if (doc.error()) return std::nullopt;
    return doc.value();
  };
  // The start-up scan may still be running: the task says the same before and after it.
  ASSERT_TRUE(eventually(
      [&] {
        auto h = health();
        return h && std::string_view((*h)["task"]["phase"]) == "unpaired" &&
               std::string_view((*h)["task"]["message"]) == kUnlockKeyringMessage &&
               !bool((*h)["paired"]) && std::int64_t((*h)["accountId"]) == 0;
      },
      std::chrono::seconds(30)))
      << companion.stderrText();

  // Pairing again would overwrite the locked credential.
  auto pairing = exchange(request("POST", "/pair", account.Origin,
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n") +
                          "{}");
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->status, 409);
  EXPECT_EQ(pairing->body, std::string(kUnlockKeyringMessage) + "\n");

  ASSERT_TRUE(keyring.unlockDefaultCollection());
  EXPECT_TRUE(eventually(
      [&] {
        auto h = health();
        return h && bool((*h)["paired"]) && std::int64_t((*h)["accountId"]) == account.AccountID;
      },
      std::chrono::seconds(30)))
      << companion.stderrText();
  auto after = health();
  ASSERT_TRUE(after);
  EXPECT_NE(std::string_view((*after)["task"]["phase"]), "unpaired");

  EXPECT_TRUE(openedUrls(home).empty()) << "the computer is paired: no setup page";
  EXPECT_EQ(prompter.requests(), 0u) << "the companion asked for an unlock prompt";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address());
  SecretServiceStore store;
  auto kept = readSecret(store, key);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, stored);
  EXPECT_EQ(keyring.searchItems({{"account", key}}).value_or(std::vector<std::string>{}).size(),
            1u);
}

}  // namespace
}  // namespace quillmere::test
