#include "service/device_credential.hpp"

#include "core/state_file.hpp"
#include "core/status.hpp"
#include "platform/secret_store.hpp"
#include "util/log.hpp"

namespace quillmere {

std::string credentialKey(server& s) {
  MutexLock lock(s.mu);
  return s.config.DeviceID + ":" + s.origin;
}

void clearCredentialIfToken(server& s, const std::string& token) {
  MutexLock pairing(s.pairMu);
  {
    MutexLock lock(s.mu);
    if (s.account.credentials.Token != token) return;
  }
  // The service no longer accepts the token, so it goes from memory whatever the store says; an
  // item the store keeps is refused again by the service after the next start.
  if (auto removed = deleteSecret(*s.desktop.secrets, credentialKey(s)); !removed)
    logLine(removed.error().message);
  {
    MutexLock lock(s.mu);
    s.account.credentials = credential{};
  }
  setTask(s, TaskPhase::Unpaired, "Connect this computer to your account");
  addActivity(s, "Account disconnected; selected folders retained");
  persistStateOrLog(s);
}

}  // namespace quillmere
