#include "account/pairing.hpp"

#include "core/state_file.hpp"
#include "core/status.hpp"
#include "platform/secret_store.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

bool valid(const credential& c) {
  return c.AccountID > 0 && c.Token.size() == 64 && c.BrowserSecret.size() == 64;
}

}  // namespace

std::string credentialKey(server& s) {
  MutexLock lock(s.mu);
  return s.config.DeviceID + ":" + s.origin;
}

std::string encodeCredential(const credential& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("accountId");
  w.value(c.AccountID);
  w.key("token");
  w.value(c.Token);
  w.key("browserSecret");
  w.value(c.BrowserSecret);
  w.endObject();
  return out;
}

Status loadCredential(server& s) {
  std::string reason;
  auto stored = readSecret(*s.secrets, credentialKey(s), &reason);
  if (!stored) return fail(stored.error().message + ": " + reason);
  if (stored->empty()) return {};
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, std::string_view(*stored));
  if (!doc) return std::unexpected(doc.error());
  credential c;
  auto obj = json::asObject(*doc);
  if (!obj) return std::unexpected(obj.error());
  if (*obj) {
    auto read = json::Fields(**obj)
                    .field("accountId", c.AccountID)
                    .field("token", c.Token)
                    .field("browserSecret", c.BrowserSecret)
                    .status();
    if (!read) return read;
  }
  if (!valid(c)) return fail("invalid saved device credential");
  MutexLock lock(s.mu);
  s.credentials = std::move(c);
  return {};
}

void clearCredentialIfToken(server& s, const std::string& token) {
  MutexLock pairing(s.pairMu);
  {
    MutexLock lock(s.mu);
    if (s.credentials.Token != token) return;
  }
  (void)deleteSecret(*s.secrets, credentialKey(s));
  {
    MutexLock lock(s.mu);
    s.credentials = credential{};
  }
  setTask(s, "unpaired", "Connect this computer to your account");
  addActivity(s, "Account disconnected; selected folders retained");
  (void)persistState(s);
}

}  // namespace quillmere
