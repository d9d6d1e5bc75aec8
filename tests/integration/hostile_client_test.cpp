// What a hostile local client may send to the real binary: fields too large for the parser,
// bodies framed so that they would hide a request, conflicting hosts. Each is refused, the
// connection is closed, and the companion keeps answering everyone else.
#include <gtest/gtest.h>

#include "support/companion_process.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8085";

class HostileClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    companion_ = new CompanionProcess(*home_);
    ASSERT_TRUE(companion_->waitListening()) << companion_->stderrText();
  }
  static void TearDownTestSuite() {
    delete companion_;
    delete home_;
  }
  static void expectStillServing() {
    auto health = exchange(request("GET", "/health", kOrigin));
    ASSERT_TRUE(health) << companion_->stderrText();
    EXPECT_EQ(health->status, 200);
  }
  static inline TempDir* home_ = nullptr;
  static inline CompanionProcess* companion_ = nullptr;
};

// A request asking /health, to be hidden in a body.
const std::string kHidden = request("GET", "/health", kOrigin);

TEST_F(HostileClient, FieldsTooLargeForTheParserAreRefused) {
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {"head field", request("GET", "/health", kOrigin, "X-Long: " + std::string(65534, 'a') + "\r\n"),
       431, "431 Request Header Fields Too Large"},
      {"session header", request("GET", "/inventory", kOrigin, "X-Quillmere-Session: " + std::string(900 * 1024, 's') + "\r\n"),
       431, "431 Request Header Fields Too Large"},
      {"cookie", request("GET", "/health", kOrigin, "Cookie: c=" + std::string(70 * 1024, 'c') + "\r\n"),
       431, "431 Request Header Fields Too Large"},
      // The pairing handler reads the body to its end, trailer included, and finds no code.
      {"trailer", request("POST", "/pair", kOrigin, "Transfer-Encoding: chunked\r\n") +
                      "1\r\nx\r\n0\r\nX-Trailer: " + std::string(70 * 1024, 't') + "\r\n\r\n",
       400, "Invalid pairing code\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    conn.send(c.request + kHidden);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(5)));
    expectStillServing();
  }
}

}  // namespace
}  // namespace quillmere::test
