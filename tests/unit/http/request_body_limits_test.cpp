// The limits on request bodies over a real socket: a body declared larger than its route
// takes is refused before it is read, a body that stops arriving ends with 408, and a body
// stalled mid-way gives up its place when the open connections reach the cap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "http/http_server.hpp"
#include "http/router.hpp"
#include "support/raw_http.hpp"
#include "support/running_http_server.hpp"

namespace quillmere::http {
namespace {

using test::RawConnection;

// Counts the reads of body the handler has begun, so that a test can wait until a handler is
// waiting for more.
class Pieces {
 public:
  void reading() {
    std::lock_guard lock(m_);
    ++reads_;
    changed_.notify_all();
  }
  // Until the handler has begun its `count`th read: past the pieces before it, the read then
  // waits for the peer at once.
  bool waitForReads(int count) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= count; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int reads_ = 0;
};

// Answers with the body it read, or with the read's error as a 400.
Handler echo(Pieces& pieces) {
  return [&pieces](Request& req, Response& res) {
    std::string all;
    char piece[512];
    for (;;) {
      pieces.reading();
      auto n = req.body->read(piece);
      if (!n) {
        res.status = 400;
        res.body = n.error().message;
        return;
      }
      if (*n == 0) break;
      all.append(piece, *n);
    }
    res.body = "got:" + all;
  };
}

// A router with "POST /small" (at most 16 bytes, stalling after `stall`) and "GET /ping",
// served until the end of the scope.
class RunningServer {
 public:
  RunningServer(std::chrono::milliseconds stall, std::size_t maxConnections)
      : router_(routes(stall, pieces)),
        server_([this](Request& q, Response& r) { router_.serve(q, r); },
                ServerLimits{.readHeaderTimeout = std::chrono::minutes(1),
                             .maxConnections = maxConnections}) {}
  std::uint16_t port() const { return server_.port(); }

  Pieces pieces;

 private:
  static Router routes(std::chrono::milliseconds stall, Pieces& pieces) {
    Router router;
    router.add("POST /small", echo(pieces),
               BodyLimits{.maxBytes = 16, .stall = stall, .tooLarge = "Keep it short."});
    router.add("GET /ping", [](Request&, Response& res) { res.body = "pong"; });
    return router;
  }

  Router router_;
  test::RunningHttpServer server_;
};

const std::string kPost = "POST /small HTTP/1.1\r\nHost: h\r\n";

TEST(RequestBodyLimits, RefusedOrEndedBodiesCloseTheConnection) {
  RunningServer server(std::chrono::milliseconds(200), 512);
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      // Refused from the header alone: the 100 MB never need to come.
      {"declared length", kPost + "Content-Length: 100000000\r\n\r\nabc", 413, "Keep it short.\n"},
      {"declared chunk", kPost + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc", 413,
       "Keep it short.\n"},
      {"chunks past the limit",
       kPost + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n", 413,
       "Keep it short.\n"},
      // Ten of the hundred bytes promised, then nothing.
      {"stalled length", kPost + "Content-Length: 15\r\n\r\n0123456789", 408, "Request Timeout\n"},
      {"stalled chunk", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\n01", 408,
       "Request Timeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(5)));
  }
}

TEST(RequestBodyLimits, BodiesWithinTheLimitsAreRead) {
  RunningServer server(std::chrono::milliseconds(2000), 512);
  RawConnection conn(server.port());
  conn.send(kPost + "Content-Length: 16\r\n\r\n0123456789abcdef" + kPost +
            "Transfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got:0123456789abcdef");
    EXPECT_FALSE(r->hasHeader("connection"));
  }
}

// With every place taken, the connection that has waited on its peer for longest goes, whether
// it is stalled in a body or idle between requests.
TEST(RequestBodyLimits, PastTheCapTheLongestStalledBodyMakesRoom) {
  RunningServer server(std::chrono::minutes(1), 2);
  RawConnection stalled(server.port());
  stalled.send(kPost + "Content-Length: 16\r\n\r\n0123");
  // Once the handler has begun its second read it waits for the rest: stalled since its first
  // piece came, before the idle connection's request.
  ASSERT_TRUE(server.pieces.waitForReads(2));
  RawConnection idle(server.port());
  idle.send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = idle.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "pong");

  RawConnection ready(server.port());
  ready.send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
  auto served = ready.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "pong");
  EXPECT_TRUE(stalled.closedByPeer(std::chrono::seconds(5)));

  idle.send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = idle.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "pong");
}

}  // namespace
}  // namespace quillmere::http
