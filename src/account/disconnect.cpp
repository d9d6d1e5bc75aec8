// Disconnection from the menu: the service forgets the device token first, then the
// credential is cleared here.
#include "account/pairing.hpp"
#include "core/status.hpp"
#include "service/api_client.hpp"

namespace quillmere {

void disconnectAccount(server& s) {
  credential current;
  {
    MutexLock lock(s.mu);
    current = s.account.credentials;
  }
  if (current.AccountID == 0) return;
  if (!api(s, "/companion/disconnect", "{}", {}, current.Token)) {
    setTask(s, TaskPhase::Error, "Could not disconnect. Try again when Quillmere is reachable.");
    return;
  }
  // Another pairing may have replaced the credential meanwhile; only this token is cleared.
  clearCredentialIfToken(s, current.Token);
}

}  // namespace quillmere
