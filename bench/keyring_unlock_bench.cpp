// Time from the keyring's unlock to GET /health showing the computer paired: a companion is
// started with its credential in a locked gnome-keyring on a private bus, and once it answers
// with the unlock message the keyring is unlocked as the user would (with its password). Each
// run has a fresh keyring and companion; the companion listens on 127.0.0.1:41485.
//
// usage: keyring_unlock_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "account/pairing.hpp"
#include "core/credential.hpp"
#include "platform/secret_service_store.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/private_secret_service.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"

namespace quillmere::test {
namespace {

using Clock = std::chrono::steady_clock;

bool healthHas(const std::string& origin, const std::string& text) {
  auto r = exchange(request("GET", "/health", origin));
  return r && r->status == 200 && r->body.find(text) != std::string::npos;
}

// One run: milliseconds from the unlock call to the paired health reply, and the unlock call's
// own share of them; negative on failure.
std::pair<double, double> run() {
  TempDir home;
  PairedAccount account;
  seedPairedHome(home, account, {});
  auto keyring = PrivateSecretService::start();
  if (!keyring) {
    std::fprintf(stderr, "%s\n", keyring.error().message.c_str());
    return {-1, -1};
  }
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", (*keyring)->address());
    SecretServiceStore store;
    if (!writeSecret(store, account.DeviceID + ":" + account.Origin,
                     encodeCredential({account.AccountID, account.Token, account.BrowserSecret})))
      return {-1, -1};
  }
  if (!(*keyring)->lockDefaultCollection()) return {-1, -1};
  CompanionProcess companion(home, {"-headless"},
                             {{"QUILLMERE_CREDENTIAL_STORE", "secret-service"},
                              {"DBUS_SESSION_BUS_ADDRESS", (*keyring)->address()}});
  if (!companion.waitListening() ||
      !eventually([&] { return healthHas(account.Origin, std::string(kUnlockKeyringMessage)); },
                  std::chrono::seconds(30))) {
    std::fprintf(stderr, "companion did not start: %s\n", companion.stderrText().c_str());
    return {-1, -1};
  }
  const auto start = Clock::now();
  if (!(*keyring)->unlockDefaultCollection()) return {-1, -1};
  const auto unlocked = Clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  while (!healthHas(account.Origin, "\"paired\":true")) {
    if (Clock::now() > deadline) return {-1, -1};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto paired = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return {ms(paired - start), ms(unlocked - start)};
}

}  // namespace
}  // namespace quillmere::test

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> total, call;
  for (int i = 0; i < runs; ++i) {
    auto [t, c] = quillmere::test::run();
    if (t < 0) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    total.push_back(t);
    call.push_back(c);
  }
  std::sort(total.begin(), total.end());
  std::sort(call.begin(), call.end());
  std::printf(
      "keyring unlock to /health paired, %d runs: median %.1f ms, worst %.1f ms "
      "(the unlock call itself: median %.1f ms)\n",
      runs, total[total.size() / 2], total.back(), call[call.size() / 2]);
  std::printf("RESULT unlock_to_paired_median_ms=%.3f unlock_to_paired_worst_ms=%.3f\n",
              total[total.size() / 2], total.back());
  return 0;
}
