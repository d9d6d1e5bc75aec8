// Waits, on a thread of its own, for a locked keyring of the Secret Service to be unlocked:
// it follows the PropertiesChanged signals of every org.freedesktop.Secret.Collection (the
// Locked property) over a bus connection of its own, with a slow re-check as a backstop for a
// service that does not signal. It never asks for an unlock itself.
//
// `stillLocked` is asked once the signals are followed, and again after each change; once it
// answers false, `unlocked` is called, and the wait ends when that returns true. Both run on
// the watch's thread. Destroying the watch ends the wait, after a call under way.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "platform/secret_store.hpp"

namespace quillmere {

class KeyringUnlockWatch final : public SecretUnlockWatch {
 public:
  KeyringUnlockWatch(std::function<bool()> stillLocked, std::function<bool()> unlocked);
  ~KeyringUnlockWatch() override;
  KeyringUnlockWatch(const KeyringUnlockWatch&) = delete;
  KeyringUnlockWatch& operator=(const KeyringUnlockWatch&) = delete;

 private:
  void run(std::stop_token stop);

  std::function<bool()> stillLocked_;
  std::function<bool()> unlocked_;
  std::jthread thread_;  // last: it runs on the members above
};

}  // namespace quillmere
