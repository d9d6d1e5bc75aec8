// The default secret store: the desktop Secret Service (org.freedesktop.secrets) through
// libsecret. Items carry the schema "com.quillmere.companion" with the attributes
// service = "com.quillmere.companion" and account = the key, and live in the default
// collection. Nothing here asks the keyring to unlock: a locked item is a failed read or
// write, and watchUnlock follows the collections' Locked property until it is unlocked.
//
// Items are searched by service and account alone and their schema name is checked once
// they can be read: what a locked keyring lets a search see differs between stores. One
// matches locked items on some attributes only (not the schema name), one keeps every
// attribute searchable, one shows no item at all until it is unlocked. So an item found
// locked, or nothing found while the default keyring is locked, reads as locked.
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
  // The default keyring, where writes go, is locked.
  bool locked() override;
  std::unique_ptr<SecretUnlockWatch> watchUnlock(std::string_view key,
                                                 std::function<bool()> unlocked) override;
};

// Whether `key`'s item is, or may be, in a locked keyring; found without asking for an unlock.
Result<bool> secretItemLocked(std::string_view key);

// Whether the session bus has a Secret Service, running or startable on demand. False when
// there is no session bus; true when the bus cannot say.
bool secretServiceOnSessionBus();

}  // namespace quillmere
