// The per-user store that keeps the account credential out of every file the companion writes
// in plain view: one text item per key, read, written (create or replace) and deleted.
//
// Two backends: the desktop Secret Service (default) and, for machines without one (a server,
// an SSH session, a container), an owner-only credentials.json beside the configuration file.
// readSecret, writeSecret and deleteSecret turn any backend failure into a fixed user-facing text
// that names the store:
// "<store> unavailable", "<store> could not save credential", "<store> could not remove
// credential". The backend's own reason is only handed out by readSecret, for the log. Keys
// and values cross these three functions as UTF-8 text without NUL bytes; anything else is
// refused with the operation's error text.
//
// Look-ups never ask the user anything: an item in a locked keyring reads as the store failing,
// and watchUnlock tells when that keyring has been unlocked, so that nothing outside the
// companion (an unlock prompt left open) can hold up the caller.
//
// Thread rules: a store keeps no state between calls and takes no lock. Callers serialise
// writes and deletes (pairing does so under pairMu); reads may run beside them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere {

// A wait for a locked keyring to be unlocked, from watchUnlock. Destroying it ends the wait
// (and waits for a call of `unlocked` under way); it must not be destroyed from that call.
class SecretUnlockWatch {
 public:
  virtual ~SecretUnlockWatch() = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's text; empty when no item exists. An error means the store failed.
  virtual Result<std::string> read(std::string_view key) = 0;
  // Creates the item or replaces its text.
  virtual Status write(std::string_view key, std::string_view value) = 0;
  // Removes the item; an absent item is success.
  virtual Status remove(std::string_view key) = 0;
  // Whether a write now would find the store locked until the user unlocks it; asked before
  // work that a refused write would waste. Never prompts. False for a store without locks
  // and when it cannot tell.
  virtual bool locked() { return false; }
  // What the user knows the store as: "Secret Service", or the credential file with its path.
  virtual std::string name() const = 0;
  // When `key`'s item exists in a locked keyring: a watch that calls `unlocked`, on a thread
  // of its own, once that keyring is unlocked or the item is gone, and again after the next
  // change for as long as `unlocked` returns false. Nothing when the item is not locked, or
  // when the store has no locks or cannot tell.
  virtual std::unique_ptr<SecretUnlockWatch> watchUnlock(std::string_view /*key*/,
                                                         std::function<bool()> /*unlocked*/) {
    return nullptr;
  }
};

// On a failure, `reason` (when given) receives the store's own words: a locked keyring, the
// bus's error, the file's parse error.
Result<std::string> readSecret(SecretStore& store, std::string_view key,
                               std::string* reason = nullptr);
Status writeSecret(SecretStore& store, std::string_view key, std::string_view value);
Status deleteSecret(SecretStore& store, std::string_view key);

// The store chosen by QUILLMERE_CREDENTIAL_STORE: "secret-service" selects the Secret Service,
// "file" the credentials.json beside `configPath`. Unset or empty: the Secret Service when the
// session bus has one (running or startable), otherwise the file; `notice` (when given) then
// receives the line that says so, and is cleared in every other case. Any other value is an
// error naming the accepted values; start-up treats it as fatal. Only the unset choice
// contacts anything: the session bus, to look for the Secret Service.
Result<std::unique_ptr<SecretStore>> openSecretStore(const std::filesystem::path& configPath,
                                                     std::string* notice = nullptr);
// The same choice made from `name` instead of the environment.
Result<std::unique_ptr<SecretStore>> openSecretStore(const std::filesystem::path& configPath,
                                                     std::string_view name,
                                                     std::string* notice = nullptr);

}  // namespace quillmere
