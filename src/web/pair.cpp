// "POST /pair": the claim at the service and the storing of the credential it returns.
#include "web/pair.hpp"

#include <mutex>

#include "account/pairing.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "http/reply.hpp"
#include "platform/secret_store.hpp"
#include "service/api_client.hpp"
#include "util/json_writer.hpp"
#include "web/pairing_request.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kPairingBusy = "A connection is already in progress";
constexpr std::string_view kAlreadyPaired =
    "This computer is already connected. Disconnect it first using the companion menu.";
constexpr std::string_view kInvalidCode = "Invalid pairing code";
constexpr std::string_view kNotStored = "The computer credential could not be saved securely.";

std::string claimBody(const std::string& code, const std::string& deviceId) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("code");
  w.value(code);
  w.key("deviceId");
  w.value(deviceId);
  w.endObject();
  return out;
}

replyDecoder into(credential& c) {
  return [&c](json::Element e) { return decodeCredential(e, c); };
}

}  // namespace

void pair(server& s, http::Request& req, http::Response& res) {
  // The body is read before pairMu is tried, so a sender that trickles its body holds up
  // only its own request, never other pairings or the clearing of the credential.
  auto body = readPairingBody(req);

  MutexLock pairing(s.pairMu, std::defer_lock);
  if (!pairing.try_lock()) {
    http::writeError(res, kPairingBusy, 409);
    return;
  }
  std::string deviceId;
  std::int64_t accountId;
  bool credentialLocked;
  {
    MutexLock lock(s.mu);
    deviceId = s.config.DeviceID;
    accountId = s.account.credentials.AccountID;
    credentialLocked = s.account.credentialLocked;
  }
  if (accountId != 0) {
    http::writeError(res, kAlreadyPaired, 409);
    return;
  }
  // This computer is paired, in a keyring that is locked: a new pairing would overwrite that
  // credential, and unlocking brings it back.
  // A keyring locked now would refuse the credential once the code is used up at the service
  // (or hold the request on an unlock prompt): the user unlocks it and tries again.
  if (credentialLocked || s.desktop.secrets->locked()) {
    http::writeError(res, kUnlockKeyringMessage, 409);
    return;
  }
  auto code = body ? pairingCode(body->bytes) : std::nullopt;
  if (!code) {
    http::writeError(res, kInvalidCode, 400);
    return;
  }

  credential claimed;
  if (auto claim = api(s, "/companion/claim", claimBody(*code, deviceId), into(claimed), "");
      !claim) {
    http::writeError(res, claim.error().Message, 502);
    return;
  }
  if (!writeSecret(*s.desktop.secrets, credentialKey(s), encodeCredential(claimed))) {
    // Nothing may keep a token that this computer cannot hold on to.
    static_cast<void>(api(s, "/companion/disconnect", "{}", {}, claimed.Token));
    http::writeError(res, kNotStored, 500);
    return;
  }
  {
    MutexLock lock(s.mu);
    s.account.credentials = claimed;
    s.library.state.UploadOwed = true;
  }
  addActivity(s, "Computer connected to your account");
  // Saved now, so that a quit before the scan below has committed still leads to the upload
  // after the next start. A failed save costs only that: the flag is in memory.
  persistStateOrLog(s);
  s.wake.offer(ScanReason::Paired);
  http::writeJSON(res, [](json::Writer& w) {
    w.beginObject();
    w.key("paired");
    w.value(true);
    w.endObject();
  });
}

}  // namespace quillmere
