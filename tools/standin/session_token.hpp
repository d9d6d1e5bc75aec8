// Browser session tokens as the web app makes them for a paired computer:
// base64url(payload JSON) "." base64url(HMAC-SHA256(browserSecret, that first part)),
// both without padding. The payload's keys come in the order accountId, deviceId, expires,
// scope, fileRef.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::standin {

struct SessionClaims {
  std::int64_t AccountID = 0;
  std::string DeviceID;
  std::int64_t Expires = 0;  // Unix seconds
  std::string Scope;         // "library" or "media"
  std::string FileRef;       // for "media"
};

std::string mintSessionToken(std::string_view browserSecret, const SessionClaims& claims);

}  // namespace quillmere::standin
