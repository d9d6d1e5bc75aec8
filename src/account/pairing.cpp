#include "account/pairing.hpp"

#include "platform/secret_store.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

bool valid(const credential& c) {
  return c.AccountID > 0 && c.Token.size() == 64 && c.BrowserSecret.size() == 64;
}

}  // namespace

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

Status decodeCredential(json::Element e, credential& c) {
  return json::withObject(e, [&c](json::Object o) {
    return json::Fields(o)
        .field("accountId", c.AccountID)
        .field("token", c.Token)
        .field("browserSecret", c.BrowserSecret)
        .status();
  });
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
  if (auto read = decodeCredential(*doc, c); !read) return read;
  if (!valid(c)) return fail("invalid saved device credential");
  MutexLock lock(s.mu);
  s.credentials = std::move(c);
  return {};
}

}  // namespace quillmere
