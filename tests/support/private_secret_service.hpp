// A Secret Service of the test's own: a private dbus-daemon (no service activation) and a real
// gnome-keyring-daemon on it, unlocked with a known password, with HOME and the XDG folders
// in a temporary directory. Unlocking with a password creates the "login" keyring and makes
// it the default collection; start() returns once that collection exists. Destruction stops
// both daemons and removes their files. Needs no display and no session bus of the host.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quillmere::test {

class PrivateSecretService {
 public:
  enum class With { keyring, busOnly };
  // busOnly starts the bus without a keyring on it: a session where no Secret Service runs.
  static Result<std::unique_ptr<PrivateSecretService>> start(With with = With::keyring);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Asked of the keyring directly, to check where the code under test put its items.
  // The object path the "default" alias names.
  Result<std::string> defaultCollection() const;
  // The object paths of the items whose attributes include all of `attributes`.
  Result<std::vector<std::string>> searchItems(
      const std::map<std::string, std::string>& attributes) const;
  // Locks the default collection, as a screen lock or the user would.
  Status lockDefaultCollection() const;
  // Unlocks it with its password, as the user would in the unlock prompt, without a prompt.
  Status unlockDefaultCollection() const;
  // Whether the default collection is locked.
  Result<bool> defaultCollectionLocked() const;

  // Ends the keyring daemon (the bus stays) and starts it again without a password, as a
  // login that does not unlock the keyring would: the login keyring is loaded locked from
  // disk. Returns once the daemon lists that keyring.
  Status restartKeyringLocked();

 private:
  PrivateSecretService() = default;

  // Starts gnome-keyring-daemon reading its password (none when empty) from standard input,
  // and waits until it names a default collection.
  Status startKeyring(std::string_view password);

  TempDir dir_;
  std::vector<std::string> env_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace quillmere::test
