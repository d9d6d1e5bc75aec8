#include "support/paired_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/companion_process.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere::test {
namespace {

// Parses a helper reply; a failure fails the test and yields nothing to read.
template <class Read>
void readJson(const std::optional<RawReply>& reply, Read&& read) {
  // A failed ASSERT returns from this function alone: `read` is not called and the caller goes on
  // with its empty values.
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  // The elements point into this parser's memory, so `read` must copy what it wants to keep.
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, reply->body);
  ASSERT_TRUE(doc) << reply->body;
  read(*doc);
}

// A missing key and a value of another type both give an empty string.
std::string str(json::Element e, const char* key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return {};
  return std::string(v);
}

// As with str(), a missing or non-integer field falls back to a default, here 0.
std::int64_t num(json::Element e, const char* key) {
  std::int64_t v = 0;
  if (e[key].get(v) != simdjson::SUCCESS) return 0;
  return v;
}

}  // namespace

PairedServer::PairedServer(std::vector<std::string> standinArgs)
    : standin_(std::move(standinArgs)) {
  EXPECT_TRUE(standin_.running());
  auto made = newServer(dir_ / "config" / "companion.json", standin_.origin());
  EXPECT_TRUE(made);
  server_ = std::move(*made);
  auto secrets = openSecretStore(server_->configPath, "file");
  EXPECT_TRUE(secrets);
  server_->desktop.secrets = std::move(*secrets);
  credential_ = claim(std::nullopt);
  // Taken after the claim, so the mutex is not held during the HTTP exchange.
  std::lock_guard lock(server_->mu);
  server_->account.credentials = credential_;
}

// Pairs in two steps: asks for a code, naming the account if one is given, and trades that code
// with the record's device id for a credential.
credential PairedServer::claim(std::optional<std::int64_t> accountId) {
  credential c;
  std::string code;
  readJson(standin_.post("/standin/codes",
                         accountId ? fmt::format("{{\"accountId\":{}}}", *accountId) : "{}"),
           [&](json::Element e) { code = str(e, "code"); });
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("code");
  w.value(code);
  w.key("deviceId");
  w.value(server_->config.DeviceID);
  w.endObject();
  readJson(standin_.post("/companion/claim", body), [&](json::Element e) {
    c.AccountID = num(e, "accountId");
    c.Token = str(e, "token");
    c.BrowserSecret = str(e, "browserSecret");
  });
  return c;
}

// Leaves credential_ and the server record as they are; the test decides what to do with the new
// credential.
credential PairedServer::claimAgain() {
  return claim(credential_.AccountID);
}

void PairedServer::script(const ScriptedCall& call) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("path");
  w.value(call.path);
  if (call.status != 0) {
    w.key("status");
    w.value(call.status);
  }
  if (call.error) {
    w.key("error");
    w.value(*call.error);
  }
  if (call.body) {
    w.key("body");
    w.value(*call.body);
  }
  if (!call.contentType.empty()) {
    w.key("contentType");
    w.value(call.contentType);
  }
  w.key("delayMs");
  w.value(call.delayMs);
  w.key("hold");
  w.value(call.hold);
  w.endObject();
  auto reply = standin_.post("/standin/script", body);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
}

bool PairedServer::held(int calls) {
  return eventually([&] {
    auto reply = standin_.get("/standin/held");
    // The closing brace is part of the match, so waiting for 1 is not met by a count of 10. The
    // count must be exact, not just reached.
    return reply && reply->body.starts_with("{\"held\":" + std::to_string(calls) + "}");
  });
}

void PairedServer::release() {
  auto reply = standin_.post("/standin/release", "");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
}

// Reads the log anew on each call and remembers nothing between calls, so earlier entries come
// back again.
std::vector<LoggedCall> PairedServer::calls(const std::string& path) {
  std::vector<LoggedCall> out;
  readJson(standin_.get("/standin/requests?after=0"), [&](json::Element e) {
    for (json::Element item : e.get_array()) {
      LoggedCall c{str(item, "path"),
                   "",
                   str(item, "body"),
                   false,
                   static_cast<int>(num(item, "status")),
                   str(item, "authorization")};
      bool cut = false;
      if (item["bodyCut"].get(cut) == simdjson::SUCCESS) c.bodyCut = cut;
      if (!path.empty() && c.path != path) continue;
      if (c.path == "/companion/claim") continue;  // the fixture's own pairing
      // The action leads every body the companion writes, so a cut body still shows it.
      if (auto at = c.body.find("\"action\":\""); at != std::string::npos) {
        // Ten is the length of the searched text. In {"action":"begin"} it is found at 1, the
        // value starts at 11 and the next quote is at 16, which gives five characters. If the body
        // was cut inside the value, no quote is found and substr takes the rest.
        auto from = at + 10;
        c.action = c.body.substr(from, c.body.find('"', from) - from);
      }
      out.push_back(std::move(c));
    }
  });
  return out;
}

// Empty when no scan has this id, and also when the request failed, which has then failed the test
// as well.
std::optional<StandinScan> PairedServer::scan(const std::string& scanId) {
  std::optional<StandinScan> found;
  readJson(standin_.get("/standin/state"), [&](json::Element e) {
    for (json::Element item : e["scans"].get_array()) {
      if (str(item, "scanId") != scanId) continue;
      found = StandinScan{str(item, "phase"), num(item, "begins"), num(item, "total"),
                          num(item, "received")};
    }
  });
  return found;
}

// The three states go out as true, false and null; the key is sent even for nullopt.
void PairedServer::preference(std::optional<bool> notifications) {
  std::string body = fmt::format("{{\"accountId\":{},\"notifications\":{}}}", credential_.AccountID,
                                 notifications ? (*notifications ? "true" : "false") : "null");
  auto reply = standin_.post("/standin/preference", body);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
}

// Returns a copy made under the lock, so the test can inspect it while the record changes.
engineState PairedServer::state() {
  std::lock_guard lock(server_->mu);
  return server_->library.state;
}

std::shared_ptr<const inventory> smallInventory(int n, const std::string& deviceId) {
  auto inv = std::make_shared<inventory>();
  inv->DeviceID = deviceId;
  inv->FolderCount = 1;
  inv->ScannedAt = Time::now();
  // Both lists are created even for n = 0, so they are present but empty.
  inv->Files.emplace();
  inv->Issues.emplace();
  for (int i = 0; i < n; ++i) {
    inventoryFile f;
    // Padding to four digits keeps text order equal to number order up to 9999.
    f.Ref = fmt::format("{:04}", i);
    f.Available = true;
    inv->Files->push_back(std::make_shared<const inventoryFile>(std::move(f)));
  }
  return inv;
}

}  // namespace quillmere::test
