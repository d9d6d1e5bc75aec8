// The request gate and router as a browser sees them, over real HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {
namespace {

// The tests send hand-written requests and pin the order in which they are judged: host, origin,
// preflight, session, then the route. The Gate tests share one unpaired companion, so none of them
// may pair it or stop it, and several finish with a health request to show that it still serves
// others. Session tokens that should be accepted need a stored credential, so PairedGate seeds a
// home and launches a companion of its own.
constexpr const char* kOrigin = "http://127.0.0.1:8085";

class Gate : public ::testing::Test {
 protected:
  // Runs once for the suite, not once per test, which is why the fixture's members are static
  // pointers.
  static void SetUpTestSuite() {
    home_ = new TempDir;
    companion_ = new CompanionProcess(*home_);
    ASSERT_TRUE(companion_->waitListening()) << companion_->stderrText();
  }
  static void TearDownTestSuite() {
    // The process is ended before the home directory it uses is deleted.
    delete companion_;
    delete home_;
  }
  static inline TempDir* home_ = nullptr;
  static inline CompanionProcess* companion_ = nullptr;
};

// Adds no Host or Origin of its own, so a case can leave out, repeat or misspell either. Each
// header passed in must end in CRLF; the CRLF added here is the blank line that ends the header
// block.
std::string raw(const std::string& method, const std::string& target, const std::string& headers) {
  return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// Host and origin are compared exactly: capitals, a missing port or a trailing slash are enough
// for a 403, and of two Origin headers the first decides. A preflight is answered before the
// session check and routing, so even an unknown path gets 204. The same path with GET gets 401,
// not 404, because the session is checked before the route. Only the exact path /health is exempt,
// so /health/ and //health need a session too.
TEST_F(Gate, Table) {
  const std::string host = "Host: 127.0.0.1:41485\r\n";
  const std::string origin = std::string("Origin: ") + kOrigin + "\r\n";
  // The two flags show how far a request got. A host or origin refusal carries neither header, a
  // preflight or a missing session only the CORS ones, and a reply from /health or /pair both.
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;  // nullptr: not checked
    bool cors;
    bool cacheControl;
  } cases[] = {
      {"health", raw("GET", "/health", host + origin), 200, nullptr, true, true},
      {"localhost host", raw("GET", "/health", "Host: localhost:41485\r\n" + origin), 200, nullptr,
       true, true},
      {"host in capitals", raw("GET", "/health", "Host: LOCALHOST:41485\r\n" + origin), 403,
       "invalid host\n", false, false},
      {"host without port", raw("GET", "/health", "Host: 127.0.0.1\r\n" + origin), 403,
       "invalid host\n", false, false},
      {"host checked before origin", raw("GET", "/health", "Host: 127.0.0.1\r\n"), 403,
       "invalid host\n", false, false},
      {"no origin", raw("GET", "/health", host), 403, "invalid origin\n", false, false},
      {"other origin", raw("GET", "/health", host + "Origin: https://evil.example\r\n"), 403,
       "invalid origin\n", false, false},
      {"origin with slash", raw("GET", "/health", host + "Origin: http://127.0.0.1:8085/\r\n"), 403,
       "invalid origin\n", false, false},
      {"first origin counts",
       raw("GET", "/health", host + origin + "Origin: https://evil.example\r\n"), 200, nullptr,
       true, true},
      {"preflight unknown path", raw("OPTIONS", "/nowhere", host + origin), 204, "", true, false},
      {"unpaired inventory", raw("GET", "/inventory", host + origin), 401,
       "Connect this computer to your account again.\n", true, false},
      {"unknown path without session", raw("GET", "/nowhere", host + origin), 401, nullptr, true,
       false},
      {"health with slash not exempt", raw("GET", "/health/", host + origin), 401, nullptr, true,
       false},
      {"unclean health not exempt", raw("GET", "//health", host + origin), 401, nullptr, true,
       false},
      {"post to health", raw("POST", "/health", host + origin + "Content-Length: 0\r\n"), 405,
       "Method Not Allowed\n", true, true},
      {"pair needs no session", raw("POST", "/pair", host + origin + "Content-Length: 0\r\n"), 400,
       "Invalid pairing code\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
    // Compared with the flag, not just looked up, so a CORS header on a refused origin fails as
    // well.
    EXPECT_EQ(r->hasHeader("access-control-allow-origin"), c.cors);
    if (c.cors) {
      EXPECT_EQ(r->header("access-control-allow-origin"), kOrigin);
      // The reply depends on the Origin sent, so a cache must not reuse it for another one.
      EXPECT_EQ(r->header("vary"), "Origin");
    }
    EXPECT_EQ(r->hasHeader("cache-control"), c.cacheControl);
    if (c.cacheControl) {
      EXPECT_EQ(r->header("cache-control"), "private, no-store");
    }
    if (c.status >= 400) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(Gate, PreflightHeaders) {
  // The empty string stands for a preflight without the private network header. Only the lowercase
  // "true" is granted; "TRUE" gets an ordinary 204 without the permission.
  for (const char* pna : {"true", "TRUE", ""}) {
    SCOPED_TRACE(pna);
    std::string extra =
        *pna ? std::string("Access-Control-Request-Private-Network: ") + pna + "\r\n" : "";
    auto r = exchange(request("OPTIONS", "/audio/x", kOrigin, extra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->header("access-control-allow-methods"), "GET, POST, DELETE, OPTIONS");
    // The session travels in a header of its own, which a browser sends across origins only if it
    // is listed here. That is also why no credentials header is needed.
    EXPECT_EQ(r->header("access-control-allow-headers"), "Content-Type, X-Quillmere-Session");
    EXPECT_EQ(r->hasHeader("access-control-allow-private-network"), std::string(pna) == "true");
    EXPECT_FALSE(r->hasHeader("access-control-allow-credentials"));
    // In seconds: a browser may reuse this answer for up to ten minutes.
    EXPECT_EQ(r->header("access-control-max-age"), "600");
    EXPECT_FALSE(r->hasHeader("access-control-expose-headers"));
    EXPECT_TRUE(r->body.empty());
  }
}

TEST_F(Gate, HealthReply) {
  // The scan worker's "startup" scan of no folder ends unpaired.
  std::optional<RawReply> r;
  // The companion listens before its first scan has ended, so early replies may show another
  // phase. The last reply is kept for the checks below.
  ASSERT_TRUE(eventually([&] {
    r = exchange(request("GET", "/health", kOrigin));
    return r && r->body.find("\"phase\":\"unpaired\"") != std::string::npos;
  })) << (r ? r->body : "");
  EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  // The body is checked in fragments because times and the scan ID between them change from run to
  // run. Within a fragment, key order and spacing must match exactly.
  for (const char* part : {"\"accountId\":0,\"activity\":[{\"at\":",
                           "\"message\":\"Scan finished: 0 files, 0 "
                           "issues\"}],\"architecture\":\"amd64\",\"canImportFiles\":true,",
                           "\"folderCount\":0,\"folderNames\":[],\"folders\":[],\"notifications\":"
                           "true,\"paired\":false,"
                           "\"platform\":\"linux\",\"requiresPairing\":true,",
                           "\"task\":{\"phase\":\"unpaired\",\"message\":\"Connect this computer "
                           "to sync your music\",\"total\":0,\"processed\":0,"
                           "\"newFiles\":0,\"issues\":0,\"scanId\":\"",
                           "\"lastSynced\":\"0001-01-01T00:00:00Z\"},\"version\":\"0.3.5\"}\n"})
    EXPECT_NE(r->body.find(part), std::string::npos) << part << "\n" << r->body;

  // A HEAD reply has no body but must announce the length a GET would have. It is compared with
  // the GET above, which works because the status has settled by then.
  auto head = exchange(request("HEAD", "/health", kOrigin), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(r->body.size()));
}

TEST_F(Gate, KeepAliveServesSeveralRequests) {
  // One connection for all four requests: each read must take exactly one reply, or the next would
  // start in the wrong place.
  RawConnection c;
  for (int i = 0; i < 3; ++i) {
    c.send(request("GET", "/health", kOrigin));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  c.send(request("GET", "/health", kOrigin, "Connection: close\r\n"));
  ASSERT_TRUE(c.read());
  // Two seconds is less than the five after which an unfinished header is dropped, so the close
  // has to come from the request's own Connection header.
  EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(2)));
}

TEST_F(Gate, MalformedRequestsGetPlainRefusals) {
  // A header value of 1 << 20 = 1,048,576 bytes is over the server's limit and gets 431.
  auto big =
      exchange(request("GET", "/health", kOrigin, "X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  // This has no Host header, yet the answer is 400 and not the gate's 403: it is refused before
  // the host check.
  auto garbage = exchange("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  // The server is still there for everyone else.
  auto after = exchange(request("GET", "/health", kOrigin));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(Gate, SlowHeaderIsDropped) {
  RawConnection slow;
  // The blank line that would end the header is left out on purpose.
  slow.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:41485\r\n");
  // The header never completes: the connection is closed once 5 s have passed.
  EXPECT_FALSE(slow.closedByPeer(std::chrono::seconds(3)));
  // Together the two waits allow a close between about 3 and 8 seconds after sending. An earlier
  // one would cut off slow but honest clients, and a later one would let them hold a connection
  // too long.
  EXPECT_TRUE(slow.closedByPeer(std::chrono::seconds(5)));
  auto after = exchange(request("GET", "/health", kOrigin));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A paired computer: the stored credential is loaded at start and its browser secret checks
// the session tokens the web app signs.
TEST(PairedGate, StoredCredentialOpensTheRoutesOfItsScope) {
  TempDir home;
  TempDir music;
  PairedAccount account;
  // Written before the launch, since the credential is read at start.
  seedPairedHome(home, account, {music.path().string()});
  CompanionProcess companion(home);
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();

  // Each token goes to the same route, so only the token can change the result. The media token is
  // signed with the right secret but has the wrong scope for /inventory, the expired one ended a
  // second before it was made, and the last is signed with a secret of 64 x characters that this
  // computer does not hold.
  const struct {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"library token", sessionToken(account, "library"), 200},
      {"media token outside media", sessionToken(account, "media", "x"), 401},
      {"expired", sessionToken(account, "library", "", std::chrono::seconds(-1)), 401},
      {"other secret",
       sessionToken(PairedAccount{.BrowserSecret = std::string(64, 'x')}, "library"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        exchange(request("GET", "/inventory", kOrigin, "X-Quillmere-Session: " + c.token + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

}  // namespace
}  // namespace quillmere::test
