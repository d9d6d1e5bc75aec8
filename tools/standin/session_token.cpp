/*
 * Builds the payload JSON, encodes it, and signs the encoded text, so a verifier can check the
 * signature before it parses anything.
 */
#include "session_token.hpp"

#include "util/crypto.hpp"
#include "util/json_writer.hpp"

namespace quillmere::standin {

std::string mintSessionToken(std::string_view browserSecret, const SessionClaims& claims) {
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.key("accountId");
  w.value(claims.AccountID);
  w.key("deviceId");
  w.value(claims.DeviceID);
  w.key("expires");
  w.value(claims.Expires);
  w.key("scope");
  w.value(claims.Scope);
  w.key("fileRef");
  w.value(claims.FileRef);
  w.endObject();

  std::string token = crypto::base64UrlEncode(payload);
  auto mac = crypto::hmacSha256(browserSecret, token);
  // The digest is raw bytes; passing the length explicitly keeps a zero byte from ending the
  // string early.
  std::string signature(reinterpret_cast<const char*>(mac.data()), mac.size());
  return token + "." + crypto::base64UrlEncode(signature);
}

}  // namespace quillmere::standin
