// What a hostile local client may send to the real binary: fields too large for the parser,
// bodies framed so that they would hide a request, conflicting hosts. Each is refused, the
// connection is closed, and the companion keeps answering everyone else.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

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
      {"head field",
       request("GET", "/health", kOrigin, "X-Long: " + std::string(65534, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
      {"session header",
       request("GET", "/inventory", kOrigin,
               "X-Quillmere-Session: " + std::string(900 * 1024, 's') + "\r\n"),
       431, "431 Request Header Fields Too Large"},
      {"cookie",
       request("GET", "/health", kOrigin, "Cookie: c=" + std::string(70 * 1024, 'c') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
      // The pairing handler reads the body to its end, trailer included, and finds no code.
      {"trailer",
       request("POST", "/pair", kOrigin, "Transfer-Encoding: chunked\r\n") +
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

TEST_F(HostileClient, BodiesThatWouldHideARequestAreRefused) {
  const std::string postPair =
      "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: " + std::string(kOrigin) + "\r\n";
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  const std::string bad = "400 Bad Request";
  const std::string unknown = "501 Not Implemented";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      // Without "chunked" last the length of the body cannot be known: what follows is not
      // a request.
      {"identity", postPair + "Transfer-Encoding: identity\r\n\r\n" + kHidden, 400, bad},
      {"gzip", postPair + "Transfer-Encoding: gzip\r\n\r\n" + kHidden, 400, bad},
      {"xchunked", postPair + "Transfer-Encoding: xchunked\r\n\r\n" + kHidden, 400, bad},
      {"chunked then identity", postPair + "Transfer-Encoding: chunked, identity\r\n\r\n" + kHidden,
       400, bad},
      {"chunked in two fields",
       postPair + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
       400, bad},
      {"chunked twice", postPair + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunkedBody, 400,
       bad},
      {"empty coding", postPair + "Transfer-Encoding: \r\n\r\n" + kHidden, 400, bad},
      {"identity with length",
       postPair + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 400, bad},
      {"HTTP/1.0 chunked",
       "POST /pair HTTP/1.0\r\nHost: 127.0.0.1:41485\r\nOrigin: " + std::string(kOrigin) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
       400, bad},
      // A coding before "chunked" that this server cannot undo.
      {"gzip then chunked",
       postPair + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody + kHidden, 501, unknown},
      {"gzip and chunked fields",
       postPair + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody,
       501, unknown},
      {"two hosts", request("GET", "/health", kOrigin, "Host: 127.0.0.1:41485\r\n"), 400, bad},
      {"absolute target elsewhere",
       "GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: " +
           std::string(kOrigin) + "\r\n\r\n",
       400, bad},
      {"absolute target without host",
       "GET http://127.0.0.1:41485/health HTTP/1.1\r\nOrigin: " + std::string(kOrigin) + "\r\n\r\n",
       400, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);  // read to the close: a reply to a hidden request would show
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(5)));
  }
  expectStillServing();
}

TEST_F(HostileClient, PlainChunkedAndAbsoluteFormStillServe) {
  RawConnection conn;
  conn.send(
      request("POST", "/pair", kOrigin, "Transfer-Encoding: Chunked\r\n") + "1\r\nx\r\n0\r\n\r\n" +
      "GET http://127.0.0.1:41485/health HTTP/1.1\r\nHost: 127.0.0.1:41485\r\nOrigin: " + kOrigin +
      "\r\n\r\n");
  auto pair = conn.read();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 400);
  EXPECT_EQ(pair->body, "Invalid pairing code\n");
  EXPECT_FALSE(pair->hasHeader("connection"));
  auto health = conn.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(HostileClient, ConnectionListsAndFoldedLines) {
  const std::string health = request("GET", "/health", kOrigin);
  const std::string head = health.substr(0, health.size() - 2);  // without the empty line
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // Connection is a list, in one field or several: "close" anywhere ends the connection.
      {"close in a second field", head + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
       200},
      {"close later in a list", head + "Connection: keep-alive, close\r\n\r\n", 200},
      // A folded line is refused, not joined to the field above it.
      {"folded field", head + "X-Note: one\r\n two\r\n\r\n", 400},
      {"folded with a tab", head + "X-Note: one\r\n\ttwo\r\n\r\n", 400},
      {"folded origin",
       head.substr(0, head.find("Origin: ")) + "Origin:\r\n " + kOrigin + "\r\n\r\n", 400},
      {"space before the first field",
       "GET /health HTTP/1.1\r\n Host: 127.0.0.1:41485\r\nOrigin: " + std::string(kOrigin) +
           "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn;
    conn.send(c.request + kHidden);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r->body, "400 Bad Request");
    }
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(5)));  // the hidden request unanswered
  }
  expectStillServing();
}

// Many connections need many descriptors: the companion takes all the system allows it.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempDir home;
  CompanionProcess companion(home);  // inherits the lowered soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();

  std::ifstream limits("/proc/" + std::to_string(companion.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(saved.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(saved.rlim_max)) << line;
}

}  // namespace
}  // namespace quillmere::test
