/*
 * Writes the configuration and the credential store that make a home look paired, and signs
 * session tokens with the same account's browser secret. Both must be given the same
 * PairedAccount, or the token's ids and signature do not match the stored credential.
 */
#include "support/paired_home.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "account/pairing.hpp"
#include "core/config.hpp"
#include "core/credential.hpp"
#include "util/crypto.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"

namespace quillmere::test {

// A failed ASSERT_TRUE returns from this function alone, so the caller runs on after it.
void seedPairedHome(const TempDir& home, const PairedAccount& account,
                    const std::vector<std::string>& folders) {
  const auto dir = home / "config" / "Quillmere";
  ASSERT_TRUE(makeFolders(dir));
  config c;
  c.DeviceID = account.DeviceID;
  c.Folders = folders;
  ASSERT_TRUE(writeFileDurably(dir / "companion.json", encodeConfig(c)));

  credential cred{account.AccountID, account.Token, account.BrowserSecret};
  std::string store;
  json::Writer w(store);
  w.beginObject();
  w.key(account.DeviceID + ":" + account.Origin);
  w.value(encodeCredential(cred));
  w.endObject();
  ASSERT_TRUE(writeFileDurably(dir / "credentials.json", store));
}

std::string sessionToken(const PairedAccount& account, const std::string& scope,
                         const std::string& fileRef, std::chrono::seconds validFor) {
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.key("accountId");
  w.value(account.AccountID);
  w.key("deviceId");
  w.value(account.DeviceID);
  w.key("expires");
  // A negative validFor makes an expired token: at time 1000, -5 seconds signs 995.
  w.value(static_cast<std::int64_t>(std::time(nullptr)) + validFor.count());
  w.key("scope");
  w.value(scope);
  if (!fileRef.empty()) {
    w.key("fileRef");
    w.value(fileRef);
  }
  w.endObject();
  std::string token = crypto::base64UrlEncode(payload);
  // The MAC covers the encoded text, not the raw JSON, and is keyed with the browser secret.
  auto mac = crypto::hmacSha256(account.BrowserSecret, token);
  return token + "." +
         crypto::base64UrlEncode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace quillmere::test
