/*
 * Decides whether a request may go ahead, from the pairing state and the token it carries. The
 * credential and device id are copied under the lock, the signature is checked over the still
 * encoded payload, and only then is the payload decoded and compared with account, device, time
 * and path. Anything that fails to parse or match ends in a refusal.
 */
#include "account/session.hpp"

#include <ctime>

#include "http/url.hpp"
#include "util/crypto.hpp"
#include "util/json_reader.hpp"

namespace quillmere {
namespace {

// The default AccountID of 0 can never match, since sessionAllowed has already returned for an
// unpaired computer.
struct sessionPayload {
  std::int64_t AccountID = 0;
  std::string DeviceID;
  std::int64_t Expires = 0;
  std::string Scope;
  std::string FileRef;
};

bool decodePayload(std::string_view part, sessionPayload& p) {
  auto text = crypto::base64UrlDecode(part);
  if (!text) return false;
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, std::string_view(*text));
  if (!doc) return false;
  return json::withObject(*doc,
                          [&p](json::Object o) {
                            return json::Fields(o)
                                .field("accountId", p.AccountID)
                                .field("deviceId", p.DeviceID)
                                .field("expires", p.Expires)
                                .field("scope", p.Scope)
                                .field("fileRef", p.FileRef)
                                .status();
                          })
      .has_value();
}

}  // namespace

bool sessionAllowed(server& s, const http::Request& req) {
  return sessionAllowed(s, req, static_cast<std::int64_t>(std::time(nullptr)));
}

bool sessionAllowed(server& s, const http::Request& req, std::int64_t now) {
  std::int64_t accountId;
  std::string secret, deviceId;
  {
    // Copies let the HMAC and the parsing run without holding mu.
    MutexLock lock(s.mu);
    accountId = s.account.credentials.AccountID;
    secret = s.account.credentials.BrowserSecret;
    deviceId = s.config.DeviceID;
  }
  // Without a credential there is no secret to check against, so the setting alone decides and the
  // token is not read.
  if (accountId == 0) {
    MutexLock lock(s.mu);
    return !s.config.RequirePairing;
  }

  // The header wins; the query parameter counts only when the header is missing or empty.
  std::string token(req.header("X-Quillmere-Session"));
  if (token.empty()) {
    if (auto q = http::queryValue(req.rawQuery, "session")) token = std::move(*q);
  }
  auto dot = token.find('.');
  // Exactly one dot may appear, so "a.b.c" is refused before any decoding.
  if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) return false;
  std::string_view payloadPart = std::string_view(token).substr(0, dot);
  auto signature = crypto::base64UrlDecode(std::string_view(token).substr(dot + 1));
  if (!signature) return false;
  auto expected = crypto::hmacSha256(secret, payloadPart);
  std::span<const std::uint8_t> got(reinterpret_cast<const std::uint8_t*>(signature->data()),
                                    signature->size());
  // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guess was right.
  if (!crypto::constantTimeEqual(got, expected)) return false;

  sessionPayload p;
  if (!decodePayload(payloadPart, p)) return false;
  if (p.AccountID != accountId || p.DeviceID != deviceId) return false;
  // A token is already dead in the second it names.
  if (!(now < p.Expires)) return false;
  const std::string& path = req.path;
  // The lifetime is capped here as well as signed: with now at 1000, an expiry of 1310 passes,
  // while 1311 falls through to the final refusal.
  if (p.Scope == "library" && p.Expires <= now + 310) return !path.starts_with("/audio/");
  if (p.Scope == "media" && p.Expires <= now + 14410)
    return path == "/audio/" + p.FileRef || path == "/art/" + p.FileRef;
  return false;
}

}  // namespace quillmere
