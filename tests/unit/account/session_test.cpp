/*
 * Checks which session tokens open which paths of the companion. The helpers build a token in
 * steps: payload() writes the JSON, token() encodes it and sign() appends the MAC, so a case can
 * spoil one step and keep the others valid. Fixture holds a server record paired with the matching
 * account, device and secret, and passes each request to sessionAllowed with a fixed time.
 */
#include "account/session.hpp"

#include <gtest/gtest.h>

#include "util/crypto.hpp"

namespace quillmere {
namespace {

// The clock given to sessionAllowed. Being fixed, it lets the cases test expiry to the second.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret(64, 's');
const std::string kDevice = "8f0c2d4e-1111-4aaa-9bbb-000000000001";

// The MAC covers the encoded payload text, not the JSON, and follows it after a dot. Any text can
// be signed, which the cases with a broken payload rely on.
std::string sign(const std::string& payloadPart, const std::string& secret = kSecret) {
  auto mac = crypto::hmacSha256(secret, payloadPart);
  return payloadPart + "." +
         crypto::base64UrlEncode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string token(const std::string& payloadJson, const std::string& secret = kSecret) {
  return sign(crypto::base64UrlEncode(payloadJson), secret);
}

// expiresIn counts from kNow: 300 gives an expiry of 1'800'000'300. The values go into the JSON
// unescaped, and an empty fileRef leaves the field out.
std::string payload(const std::string& scope, std::int64_t expiresIn,
                    const std::string& fileRef = "", std::int64_t account = 7,
                    const std::string& device = kDevice) {
  std::string p = "{\"accountId\":" + std::to_string(account) + ",\"deviceId\":\"" + device +
                  "\",\"expires\":" + std::to_string(kNow + expiresIn) + ",\"scope\":\"" + scope +
                  "\"";
  if (!fileRef.empty()) p += ",\"fileRef\":\"" + fileRef + "\"";
  return p + "}";
}

struct Fixture {
  server s;
  Fixture() {
    // Account 7 and kSecret match the defaults of payload() and token(), so a case has to override
    // one to get a mismatch.
    s.account.credentials = {7, std::string(64, 't'), kSecret};
    s.config.DeviceID = kDevice;
    s.config.RequirePairing = true;
  }
  bool allowed(const std::string& path, const std::string& headerToken,
               const std::string& query = "") {
    http::Request req;
    req.path = path;
    req.rawQuery = query;
    // An empty token sends no header at all, which lets the query's token be looked at.
    if (!headerToken.empty()) req.headers.set("X-Quillmere-Session", headerToken);
    return sessionAllowed(s, req, kNow);
  }
};

TEST(SessionAllowed, Table) {
  const std::string library = token(payload("library", 300));
  const std::string media = token(payload("media", 3600, "ref1"));
  // A payload part without its signature. The "short signature" case adds ".AAAA", which decodes
  // to 3 bytes where an HMAC-SHA-256 has 32.
  const std::string std64 = crypto::base64UrlEncode(payload("library", 300));
  // Pairs of cases pin the limits: an expiry at kNow is refused and one second later accepted; 310
  // s passes and 311 s fails for a library token, 14410 s and 14411 s for a media token. In
  // "header wins over query" the header's token is refused for its 999 s, although the query
  // carries a good one.
  const struct {
    const char* name;
    std::string path;
    std::string header;
    std::string query;
    bool ok;
  } cases[] = {
      {"library opens inventory", "/inventory", library, "", true},
      {"library opens artwork", "/art/anything", library, "", true},
      {"library never opens audio", "/audio/ref1", library, "", false},
      {"library expiring now", "/inventory", token(payload("library", 0)), "", false},
      {"library expiring in 1 s", "/inventory", token(payload("library", 1)), "", true},
      {"library at 310 s", "/inventory", token(payload("library", 310)), "", true},
      {"library at 311 s", "/inventory", token(payload("library", 311)), "", false},
      {"media opens its audio", "/audio/ref1", media, "", true},
      {"media opens its artwork", "/art/ref1", media, "", true},
      {"media not another file", "/audio/ref2", media, "", false},
      {"media not the inventory", "/inventory", media, "", false},
      {"media at 14410 s", "/audio/ref1", token(payload("media", 14410, "ref1")), "", true},
      {"media at 14411 s", "/audio/ref1", token(payload("media", 14411, "ref1")), "", false},
      {"other scope", "/inventory", token(payload("admin", 60)), "", false},
      {"other account", "/inventory", token(payload("library", 60, "", 8)), "", false},
      {"other device", "/inventory", token(payload("library", 60, "", 7, "x")), "", false},
      {"other secret", "/inventory", token(payload("library", 60), std::string(64, 'z')), "",
       false},
      {"no token", "/inventory", "", "", false},
      {"query token", "/inventory", "", "session=" + library, true},
      {"header wins over query", "/inventory", token(payload("library", 999)), "session=" + library,
       false},
      {"two dots", "/inventory", library + ".x", "", false},
      {"padding", "/inventory", library + "=", "", false},
      {"standard alphabet", "/inventory",
       std::string(library).replace(library.find('.') + 1, 1, "+"), "", false},
      {"payload not json", "/inventory", sign(crypto::base64UrlEncode("nope")), "", false},
      {"payload not base64", "/inventory", sign("!!!"), "", false},
      {"respaced payload", "/inventory", token(" " + payload("library", 60)), "", true},
      {"payload part altered", "/inventory", "x" + library, "", false},
      {"short signature", "/inventory", std64 + ".AAAA", "", false},
  };
  Fixture f;
  for (const auto& c : cases) EXPECT_EQ(f.allowed(c.path, c.header, c.query), c.ok) << c.name;
}

TEST(SessionAllowed, UnpairedRefusesEvenValidTokens) {
  Fixture f;
  f.s.account.credentials = {};
  // The token names account 0, the same number that the emptied credential holds, so agreement on
  // the account must not be enough.
  EXPECT_FALSE(f.allowed("/inventory", token(payload("library", 60, "", 0))));
  f.s.config.RequirePairing = false;  // only a start without the requirement lets it through
  EXPECT_TRUE(f.allowed("/inventory", ""));
}

}  // namespace
}  // namespace quillmere
