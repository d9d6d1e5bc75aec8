// The default secret store: the desktop Secret Service (org.freedesktop.secrets) through
// libsecret. Items carry the schema "com.quillmere.companion" with the attributes
// service = "com.quillmere.companion" and account = the key, and live in the default
// collection. Nothing here asks the keyring to unlock: a locked item is a failed read, and
// watchUnlock follows the collections' Locked property until it is unlocked.
//
// Each operation opens its own Secret Service proxy and releases it before returning, so
// nothing is cached between calls and any thread may call. The session bus connection is
// GLib's shared one: while no one else in the process holds it, each operation finds the bus
// afresh. An unreachable bus or service fails at once or within D-Bus's own call time-out.
#pragma once

#include "platform/secret_store.hpp"

namespace quillmere {

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::string> read(std::string_view key) override;
  Status write(std::string_view key, std::string_view value) override;
  Status remove(std::string_view key) override;
  std::string name() const override { return "Secret Service"; }
  std::unique_ptr<SecretUnlockWatch> watchUnlock(std::string_view key,
                                                 std::function<bool()> unlocked) override;
};

// Whether `key`'s item exists in a locked collection; found without asking for an unlock.
Result<bool> secretItemLocked(std::string_view key);

}  // namespace quillmere
