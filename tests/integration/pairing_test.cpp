// Pairing over real HTTP: the companion claims codes at the stand-in service and keeps the
// credential in either secret store, or refuses with the pairing replies.
#include "account/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/credential.hpp"
#include "support/companion_process.hpp"
#include "support/private_secret_service.hpp"
#include "support/raw_http.hpp"
#include "support/standin_process.hpp"
#include "util/json_writer.hpp"

namespace quillmere::test {
namespace {

// The replies to POST /pair, compared whole, closing line break included. kPaired comes with 200,
// kBusy and kAlreadyPaired with 409, kInvalidCode with 400, kNotStored with 500, and the last two
// with 502.
const std::string kPaired = "{\"paired\":true}\n";
const std::string kBusy = "A connection is already in progress\n";
const std::string kAlreadyPaired =
    "This computer is already connected. Disconnect it first using the companion menu.\n";
const std::string kInvalidCode = "Invalid pairing code\n";
const std::string kNotStored = "The computer credential could not be saved securely.\n";
const std::string kUnreachable = "Quillmere is unreachable; your scan is saved and will retry\n";
const std::string kRefused = "Quillmere could not save this scan; retrying\n";

// `file` is what the companion uses when nothing is set: Rig::start() names a store in the
// environment for `secretService` alone.
enum class Store { file, secretService };

// A file that is missing or cannot be opened reads as an empty string, just as an empty file does.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The length is given apart from the body so that a test can announce more than it sends, as the
// truncated case does with 200 for 40 bytes.
std::string pairRequest(const std::string& origin, const std::string& body,
                        std::size_t contentLength) {
  return "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: " + origin +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(contentLength) +
         "\r\n\r\n" + body;
}

// The code is pasted in without escaping, which lets a test send bytes that are not UTF-8. A quote
// or backslash in it would change the JSON.
std::string codeBody(const std::string& code) {
  return R"({"code":")" + code + R"("})";
}

// A scripted reply of the stand-in for the next claim.
std::string claimScript(int status, const std::string& body = "",
                        const std::string& contentType = "application/json", int delayMs = 0) {
  std::string out;
  // Written with the JSON writer because `body` is often JSON or HTML itself, and its quotes need
  // escaping.
  json::Writer w(out);
  w.beginObject();
  w.key("path");
  w.value("/companion/claim");
  w.key("status");
  w.value(status);
  // Without a body the content type is left out as well.
  if (!body.empty()) {
    w.key("body");
    w.value(body);
    w.key("contentType");
    w.value(contentType);
  }
  w.key("delayMs");
  w.value(delayMs);
  w.endObject();
  return out;
}

struct Logged {
  std::string path, authorization;
  std::int64_t status;
};

// A companion whose service is a stand-in of its own, started with -scripted.
class Rig {
 public:
  // `storeRefuses` makes every write of the credential fail: an unreadable credentials.json,
  // or a session bus with no Secret Service on it.
  // `origin` replaces the stand-in's as the companion's service.
  void start(Store store, bool storeRefuses = false, std::string origin = "") {
    // ASSERT_ works only in functions that return void, so start(), restart() and script() return
    // nothing.
    ASSERT_TRUE(standin.running());
    origin_ = origin.empty() ? standin.origin() : origin;
    // The environment is kept in the rig so that restart() brings the companion back with the same
    // service, store and bus.
    env_["QUILLMERE_WEB_ORIGIN"] = origin_;
    if (store == Store::secretService) {
      auto started = PrivateSecretService::start(
          storeRefuses ? PrivateSecretService::With::busOnly : PrivateSecretService::With::keyring);
      ASSERT_TRUE(started) << started.error().message;
      secrets = std::move(*started);
      env_["QUILLMERE_CREDENTIAL_STORE"] = "secret-service";
      env_["DBUS_SESSION_BUS_ADDRESS"] = secrets->address();
    } else if (storeRefuses) {
      // The directory is made first, because opening a file for writing does not create its
      // parents.
      std::filesystem::create_directories(storeFile().parent_path());
      std::ofstream(storeFile()) << "not a credential store";
    }
    restart();
  }
  void restart() {
    // The old companion has to be gone before the new one starts, as both use the same home and
    // the same port. Assigning alone would start the second while the first was still running.
    companion.reset();
    companion =
        std::make_unique<CompanionProcess>(home, std::vector<std::string>{"-headless"}, env_);
    ASSERT_TRUE(companion->waitListening()) << companion->stderrText();
    // key() and deviceAtService() depend on this ID, so it is read as soon as the companion
    // answers.
    deviceId = std::string(std::string_view(health()["deviceId"]));
  }

  std::filesystem::path storeFile() const {
    return home / "config" / "Quillmere" / "credentials.json";
  }
  const std::string& origin() const { return origin_; }
  // The name of the credential in either store: a key in the JSON file, or the "account" attribute
  // in the Secret Service.
  std::string key() const { return deviceId + ":" + origin_; }

  std::optional<RawReply> pair(const std::string& body) {
    return exchange(pairRequest(origin_, body, body.size()));
  }
  // The element returned points into `parser_` and is valid until the next call of health() or
  // pairedAccount(), which parses over it. Copy what is needed first. A failed request is recorded
  // and parsed as an empty object, so that reading a field from it throws.
  simdjson::dom::element health() {
    auto r = exchange(request("GET", "/health", origin_));
    EXPECT_TRUE(r && r->status == 200);
    return parser_.parse(r ? r->body : std::string("{}"));
  }
  // 0 stands for a computer that is not paired.
  std::int64_t pairedAccount() { return std::int64_t(health()["accountId"]); }

  // A fresh code and the account it pairs with.
  std::pair<std::string, std::int64_t> issueCode() {
    auto r = standin.post("/standin/codes", "");
    EXPECT_TRUE(r && r->status == 200);
    simdjson::dom::parser p;
    auto j = p.parse(r ? r->body : std::string("{}"));
    // Copied out here, because the text belongs to the local parser.
    return {std::string(std::string_view(j["code"])), std::int64_t(j["accountId"])};
  }
  // An entry is used up by one request: after the delayed claim in the time limit test, the next
  // claim is answered for real.
  void script(const std::string& entry) {
    auto r = standin.post("/standin/script", entry);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  }
  std::vector<Logged> requests(std::string_view path) {
    std::vector<Logged> out;
    auto r = standin.get("/standin/requests");
    EXPECT_TRUE(r && r->status == 200);
    simdjson::dom::parser p;
    for (auto e : simdjson::dom::array(p.parse(r ? r->body : std::string("[]")))) {
      // Claims and disconnects share one log, so the tests count them by path.
      if (std::string_view(e["path"]) == path)
        out.push_back({std::string(std::string_view(e["path"])),
                       std::string(std::string_view(e["authorization"])),
                       std::int64_t(e["status"])});
    }
    return out;
  }
  // The stand-in's record of the device this companion paired as.
  std::optional<credential> deviceAtService(bool* revoked = nullptr) {
    auto r = standin.get("/standin/state");
    simdjson::dom::parser p;
    for (auto d : simdjson::dom::array(p.parse(r ? r->body : std::string("{}"))["devices"])) {
      // Without a match the result is empty and `revoked` is left as it was. A revoked device
      // still has its record, which is how the tests can look at one.
      if (std::string_view(d["deviceId"]) != deviceId) continue;
      if (revoked) *revoked = bool(d["revoked"]);
      return credential{std::int64_t(d["accountId"]), std::string(std::string_view(d["token"])),
                        std::string(std::string_view(d["browserSecret"]))};
    }
    return std::nullopt;
  }

  TempDir home;
  StandinProcess standin{{"-scripted"}};
  std::unique_ptr<PrivateSecretService> secrets;
  std::unique_ptr<CompanionProcess> companion;
  std::string deviceId;

 private:
  std::map<std::string, std::string> env_;
  std::string origin_;
  simdjson::dom::parser parser_;
};

// Holds no state: the parameter picks the store, and each test builds its own Rig.
class PairingWithStore : public ::testing::TestWithParam<Store> {};

TEST_P(PairingWithStore, PairsStoresTheCredentialAndLoadsItAtTheNextStart) {
  Rig r;
  r.start(GetParam());
  auto [code, accountId] = r.issueCode();
  auto reply = r.pair(codeBody(code));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kPaired);
  EXPECT_EQ(reply->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.pairedAccount(), accountId);
  // The background "paired" scan may already have logged its own line after this one.
  std::vector<std::string> lines;
  for (auto line : r.health()["activity"].get_array())
    lines.emplace_back(std::string_view(line["message"]));
  EXPECT_THAT(lines, ::testing::Contains("Computer connected to your account"));

  auto device = r.deviceAtService();
  ASSERT_TRUE(device);
  if (GetParam() == Store::file) {
    simdjson::dom::parser p;
    // A missing file, broken JSON or an absent key all end up as an error in `stored`, which the
    // next line reports.
    auto stored = p.parse(slurp(r.storeFile()))[r.key()];
    ASSERT_EQ(stored.error(), simdjson::SUCCESS);
    // What was stored must be exactly the credential the service issued, account, token and
    // browser secret together.
    EXPECT_EQ(std::string_view(stored), encodeCredential(*device));
  } else {
    auto items =
        r.secrets->searchItems({{"service", "com.quillmere.companion"}, {"account", r.key()}});
    // The search uses both attributes the item is stored under, and one match means that pairing
    // left no duplicate. The credential file must not exist either, so nothing was written to the
    // other store.
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(r.storeFile()));
  }

  // The browser secret came with it: a session the web app signs opens the inventory.
  auto minted = r.standin.post("/standin/sessions", R"({"accountId":)" + std::to_string(accountId) +
                                                        R"(,"deviceId":")" + r.deviceId + R"("})");
  ASSERT_TRUE(minted && minted->status == 200);
  simdjson::dom::parser p;
  const std::string session(std::string_view(p.parse(minted->body)["token"]));
  auto inventory = exchange(
      request("GET", "/inventory", r.standin.origin(), "X-Quillmere-Session: " + session + "\r\n"));
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->status, 200);

  // A paired computer refuses the next code without asking the service.
  auto again = r.pair(codeBody(r.issueCode().first));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, kAlreadyPaired);
  // Still the one claim of the first pairing, although a second code was issued and sent.
  EXPECT_EQ(r.requests("/companion/claim").size(), 1u);

  // The new process can know the account only from the store, so this shows that the credential
  // can be read back.
  r.restart();
  EXPECT_EQ(r.pairedAccount(), accountId);
}

TEST_P(PairingWithStore, AStoreThatRefusesTheCredentialDisconnectsItAtTheService) {
  Rig r;
  r.start(GetParam(), true);
  // For the file store this is the unreadable text put there by start(), which has to survive the
  // failed pairing.
  const std::string before = GetParam() == Store::file ? slurp(r.storeFile()) : "";
  auto reply = r.pair(codeBody(r.issueCode().first));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, kNotStored);

  bool revoked = false;
  auto device = r.deviceAtService(&revoked);
  // The claim succeeded before the store failed, so the service has a device on record whose token
  // was not kept. It must be revoked, or it would stay valid with no computer able to use it.
  ASSERT_TRUE(device);
  EXPECT_TRUE(revoked);
  auto disconnects = r.requests("/companion/disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  // The disconnect is authorised with the token just claimed, which the companion still has in
  // memory.
  EXPECT_EQ(disconnects[0].authorization, "Bearer " + device->Token);
  EXPECT_EQ(disconnects[0].status, 200);
  EXPECT_EQ(r.pairedAccount(), 0);
  if (GetParam() == Store::file) {
    // A store that cannot be read is left as it is, not replaced by a new one.
    EXPECT_EQ(slurp(r.storeFile()), before);
  }
}

// The last argument names the instances, since test names must be made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Stores, PairingWithStore,
                         ::testing::Values(Store::file, Store::secretService),
                         [](const auto& info) {
                           return info.param == Store::file ? std::string("File")
                                                            : std::string("SecretService");
                         });

TEST(Pairing, BadBodiesAreRefusedWithoutAskingTheService) {
  Rig r;
  r.start(Store::file);
  const std::string code(64, 'c');
  const std::string origin = r.standin.origin();
  // The codes of 63 and 65 bytes pin the length to exactly 64. In the late value case the body is
  // valid JSON with a good code, but its 1990 spaces and 75 bytes of JSON end at 2065, past the
  // limit of 2000. A contentLength of 0 means the body's real size.
  const struct {
    const char* name;
    std::string body;
    std::size_t contentLength;  // more than the body: the sender stops early
  } cases[] = {
      {"empty", "", 0},
      {"63 bytes", codeBody(std::string(63, 'c')), 0},
      {"65 bytes", codeBody(std::string(65, 'c')), 0},
      {"code not text", R"({"code":42})", 0},
      {"no code", R"({"pairingCode":")" + code + R"("})", 0},
      {"not JSON", "code=" + code, 0},
      {"bytes that are not UTF-8", codeBody(std::string(64, '\xff')), 0},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), 0},
      {"value completes past 2000 bytes", std::string(1990, ' ') + codeBody(code), 0},
      {"oversized garbage", std::string(4000, 'x'), 0},
      {"truncated", codeBody(code).substr(0, 40), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    ASSERT_TRUE(conn.connected());
    conn.send(pairRequest(origin, c.body, c.contentLength ? c.contentLength : c.body.size()));
    // Closes the sending side alone: the companion sees the body end early instead of waiting for
    // the other 160 bytes, and the reply can still be read.
    if (c.contentLength) conn.finishSending();
    auto reply = conn.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, kInvalidCode);
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  }
  // Checked once for all the cases: none of these bodies may reach the service.
  EXPECT_TRUE(r.requests("/companion/claim").empty());
  EXPECT_EQ(r.pairedAccount(), 0);
}

TEST(Pairing, ClaimFailuresAnswer502AndStoreNothing) {
  Rig r;
  r.start(Store::file);
  const std::string anyCode(64, '7');
  const std::string credentialJson = R"({"accountId":9,"token":")" + std::string(64, 't') +
                                     R"(","browserSecret":")" + std::string(64, 's') + R"("})";
  // Far larger than any real claim reply, to show that the size of the service's answer cannot
  // upset the companion.
  const std::string huge = R"({"accountId":1,"token":")" + std::string(1'200'000, 'a') + R"("})";
  // A used code: claimed once by another computer.
  const std::string used = r.issueCode().first;
  ASSERT_EQ(r.standin.post("/companion/claim", R"({"code":")" + used + R"(","deviceId":"other"})")
                ->status,
            200);

  // An error text from the service is passed on to the user, while a failure without one gives
  // kRefused. The 201 carries a complete credential and is refused all the same, since 200 alone
  // counts as success.
  const struct {
    const char* name;
    std::string script;  // empty: the stand-in answers for real
    std::string code;
    std::string reply;  // empty: any non-empty text
  } cases[] = {
      {"unknown code", "", anyCode,
       "This pairing code is not valid. Get a new one from Quillmere.\n"},
      {"used code", "", used,
       "This pairing code has already been used. Get a new one from Quillmere.\n"},
      {"error text", R"({"path":"/companion/claim","status":503,"error":"Down for maintenance."})",
       anyCode, "Down for maintenance.\n"},
      {"HTML error page", claimScript(500, "<html>oops</html>", "text/html"), anyCode, kRefused},
      {"redirect", claimScript(302), anyCode, kRefused},
      {"201 is no success", claimScript(201, credentialJson), anyCode, kRefused},
      {"HTML with 200", claimScript(200, "<html>hi</html>", "text/html"), anyCode, ""},
      {"huge 200 reply", claimScript(200, huge), anyCode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry is taken by the claim that follows it, so none is left over for the next case.
    if (!c.script.empty()) r.script(c.script);
    auto reply = r.pair(codeBody(c.code));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    if (c.reply.empty()) {
      // More than one byte, so that a lone line break does not pass for a message.
      EXPECT_GT(reply->body.size(), 1u);
    } else {
      EXPECT_EQ(reply->body, c.reply);
    }
    EXPECT_EQ(r.pairedAccount(), 0);
    EXPECT_FALSE(std::filesystem::exists(r.storeFile()));
  }
  // No credential was accepted in these cases, so there is nothing to take back at the service.
  EXPECT_TRUE(r.requests("/companion/disconnect").empty());
}

// The stand-in holds the claim until the test lets it go: while it is out, pairing is busy
// and every other request is answered. One probe, sent once the claim is held, so that the
// probe (which tries pairMu itself) can never be the pairing that keeps the first out.
TEST(Pairing, ASlowClaimKeepsOtherPairingsOutButNotOtherRequests) {
  Rig r;
  r.start(Store::file);
  r.script(R"({"path":"/companion/claim","hold":true})");
  const std::string code = r.issueCode().first;
  // On a thread of its own, because the reply comes only after the release further down. The code
  // was issued beforehand, so this thread reads nothing from the rig but its origin.
  auto first = std::async(std::launch::async, [&] {
    RawConnection conn;
    const std::string body = codeBody(code);
    conn.send(pairRequest(r.origin(), body, body.size()));
    return conn.read(false, std::chrono::seconds(40));
  });
  // Lets the claim go however the test ends, so that `first` can end.
  struct Release {
    StandinProcess& standin;
    // `release` is declared after `first`, so it is destroyed before it. That order is needed: the
    // destructor of a future from std::async waits for its thread, which would be stuck until the
    // read timed out while the claim was held.
    ~Release() { standin.post("/standin/release", ""); }
  } release{r.standin};
  ASSERT_TRUE(eventually([&] {
    auto held = r.standin.get("/standin/held");
    return held && held->body == "{\"held\":1}\n";
  }));

  // An empty body would get 400 if it were looked at, as the bad bodies test shows. The 409 means
  // that the busy check comes first.
  auto busy = r.pair("");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, kBusy);
  // The claim is out, yet /health, which needs `mu`, is answered meanwhile.
  EXPECT_EQ(std::int64_t(r.health()["accountId"]), 0);
  // A wait of zero just asks for the state: the first pairing is still out, so the two answers
  // above did come during the claim.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto released = r.standin.post("/standin/release", "");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "{\"released\":1}\n");
  auto reply = first.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kPaired);
}

TEST(Pairing, AServiceThatNeverAnswersEndsThePairingAtTheTimeLimit) {
  Rig r;
  r.start(Store::file);
  // The reply is held back for 60 seconds, longer than the 40 the test waits. An answer in that
  // time can therefore only come from the companion's own limit.
  r.script(claimScript(200, "", "", 60'000));
  RawConnection conn;
  ASSERT_TRUE(conn.connected());
  const std::string body = codeBody(r.issueCode().first);
  conn.send(pairRequest(r.origin(), body, body.size()));
  auto reply = conn.read(false, std::chrono::seconds(40));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, kUnreachable);
  EXPECT_EQ(r.pairedAccount(), 0);

  // Nothing stays held: the next code pairs.
  auto next = r.pair(codeBody(r.issueCode().first));
  // The delayed entry is used up, so this claim gets a real answer, and a lock still held would
  // show as a 409.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(Pairing, AnUnreachableServiceAnswers502) {
  std::string gone;
  {
    StandinProcess stopped;
    ASSERT_TRUE(stopped.running());
    gone = stopped.origin();
  }
  Rig r;
  r.start(Store::file, false, gone);
  // Of the right length, so that the body passes the check and the companion does try the service.
  auto reply = r.pair(codeBody(std::string(64, 'c')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, kUnreachable);
  EXPECT_EQ(r.pairedAccount(), 0);
}

}  // namespace
}  // namespace quillmere::test
