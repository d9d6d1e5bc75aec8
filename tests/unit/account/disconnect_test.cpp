// Disconnection and clearing, driven in process against a stand-in service of the test's own;
// the computer is paired through the "POST /pair" handler first.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>

#include "account/pairing.hpp"
#include "platform/secret_store.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "web/pair.hpp"

namespace quillmere {
namespace {

// A request body read from a string. Each read copies as much as fits the caller's buffer and
// moves at_ on, so a long text comes in pieces and a read at the end returns 0.
class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> into) override {
    const std::size_t n = std::min(into.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

class Disconnection : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.emplace();
    ASSERT_TRUE(standin_->running());
    auto made = newServer(dir_ / "Quillmere" / "companion.json", standin_->origin());
    ASSERT_TRUE(made);
    s_ = std::move(*made);
    auto store = openSecretStore(s_->configPath, "file");
    ASSERT_TRUE(store);
    s_->desktop.secrets = std::move(*store);
  }

  void pairNow() {
    auto issued = standin_->post("/standin/codes", "");
    ASSERT_TRUE(issued && issued->status == 200);
    simdjson::dom::parser p;
    const std::string code(std::string_view(p.parse(issued->body)["code"]));
    StringBody body(R"({"code":")" + code + R"("})");
    http::Request req;
    req.body = &body;
    http::Response res;
    pair(*s_, req, res);
    ASSERT_EQ(res.status, 200u) << res.body;
    ASSERT_NE(s_->account.credentials.AccountID, 0);
    ASSERT_EQ(s_->wake.tryTake(), ScanReason::Paired);
  }
  // The credential as the secret store holds it, apart from the copy in memory. A failed read
  // marks the test as failed and gives an empty string.
  std::string stored() {
    auto value = readSecret(*s_->desktop.secrets, credentialKey(*s_));
    EXPECT_TRUE(value);
    return value.value_or("");
  }
  std::size_t disconnectsSent() {
    auto r = standin_->get("/standin/requests");
    simdjson::dom::parser p;
    std::size_t n = 0;
    for (auto e : simdjson::dom::array(p.parse(r ? r->body : std::string("[]"))))
      n += std::string_view(e["path"]) == "/companion/disconnect";
    return n;
  }

  test::TempDir dir_;
  std::optional<test::StandinProcess> standin_;
  std::unique_ptr<server> s_;
};

TEST_F(Disconnection, ClearsTheCredentialOnceTheServiceConfirms) {
  pairNow();
  // A copy, because disconnecting clears the record and the old token is needed for the heartbeat
  // below.
  const credential paired = s_->account.credentials;
  EXPECT_EQ(stored(), encodeCredential(paired));
  s_->config.Folders = {"/music"};

  disconnectAccount(*s_);
  EXPECT_EQ(s_->account.credentials.AccountID, 0);
  EXPECT_TRUE(s_->account.credentials.Token.empty());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(s_->library.state.Task.Phase, TaskPhase::Unpaired);
  EXPECT_EQ(s_->library.state.Task.Message, "Connect this computer to your account");
  EXPECT_EQ(s_->library.state.Activity.front().Message,
            "Account disconnected; selected folders retained");
  EXPECT_EQ(s_->config.Folders, std::vector<std::string>{"/music"});
  EXPECT_TRUE(std::filesystem::exists(s_->configPath.string() + ".index.json"));
  EXPECT_EQ(disconnectsSent(), 1u);
  // The service no longer takes the token.
  auto heartbeat = standin_->post("/companion/heartbeat", "{}", paired.Token);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->status, 401);
}

TEST_F(Disconnection, AFailureAtTheServiceKeepsTheComputerPaired) {
  const struct {
    const char* name;
    bool revokeFirst;  // the service answers 401
  } cases[] = {{"refused with 401", true}, {"unreachable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pairNow();
    const credential paired = s_->account.credentials;
    if (c.revokeFirst) {
      auto revoked =
          standin_->post("/standin/revoke", R"({"accountId":)" + std::to_string(paired.AccountID) +
                                                R"(,"deviceId":")" + s_->config.DeviceID + R"("})");
      ASSERT_TRUE(revoked && revoked->status == 200);
    } else {
      standin_.reset();
    }
    disconnectAccount(*s_);
    EXPECT_EQ(s_->account.credentials.Token, paired.Token);
    EXPECT_EQ(stored(), encodeCredential(paired));
    EXPECT_EQ(s_->library.state.Task.Phase, TaskPhase::Error);
    EXPECT_EQ(s_->library.state.Task.Message,
              "Could not disconnect. Try again when Quillmere is reachable.");
  }
}

TEST_F(Disconnection, DoesNothingWhenNotPaired) {
  const auto task = s_->library.state.Task;
  disconnectAccount(*s_);
  // Without a credential the service must not even be asked.
  EXPECT_EQ(disconnectsSent(), 0u);
  EXPECT_EQ(s_->library.state.Task.Phase, task.Phase);
  EXPECT_TRUE(s_->library.state.Activity.empty());
}

TEST_F(Disconnection, ClearingForAnotherTokenChangesNothing) {
  pairNow();
  const credential paired = s_->account.credentials;
  // A clearing names the token it is meant for. This one differs from the paired token, so memory,
  // store and activity must all stay as they were.
  clearCredentialIfToken(*s_, std::string(64, 'x'));
  EXPECT_EQ(s_->account.credentials.Token, paired.Token);
  EXPECT_EQ(stored(), encodeCredential(paired));
  EXPECT_EQ(s_->library.state.Activity.size(), 1u);  // only the pairing's own line
}

TEST_F(Disconnection, PairingIsRefusedWhileAClearingHoldsPairMu) {
  // The test holds the mutex on the thread that calls pair(), so the handler has to try the lock
  // and answer 409; waiting for it would hang here.
  std::lock_guard clearing(s_->pairMu);
  StringBody body(R"({"code":")" + std::string(64, 'c') + R"("})");
  http::Request req;
  req.body = &body;
  http::Response res;
  pair(*s_, req, res);
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, "A connection is already in progress\n");
}

}  // namespace
}  // namespace quillmere
