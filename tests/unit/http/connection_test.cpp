// The connection loop over a real socket: request bodies framed by length or in chunks,
// requests sent back to back, "Expect: 100-continue", bodies left unread, reply framing, and
// the limits on idle and open connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "http/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/running_http_server.hpp"

namespace quillmere::http {
namespace {

using test::RawConnection;

// "/echo" answers with the body it read (reading it 3 bytes at a time, so that pieces cross
// chunk and buffer edges); "/ignore" answers without reading it; "/stream" produces its body.
void handle(Request& req, Response& res) {
  res.set("Content-Type", "text/plain");
  if (req.path == "/echo") {
    std::string all;
    char piece[3];
    for (;;) {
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
  } else if (req.path == "/stream") {
    res.stream = StreamedBody{10, [](const ByteSink& sink) -> Status {
                                if (auto s = sink("01234"); !s) return s;
                                return sink("56789");
                              }};
  } else {
    res.body = "ignored";
  }
}

class Connection : public ::testing::Test {
 protected:
  std::uint16_t port() const { return server_.port(); }

  test::RunningHttpServer server_{handle, ServerLimits{std::chrono::milliseconds(1000), 4096}};
};

TEST_F(Connection, BodiesByLengthAndInChunksThenTheNextRequest) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world"},
      {"empty length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", ""},
      {"no body", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n",
       "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    // The second request arrives with the first, so the first body's end must be exact.
    conn.send(c.request + "GET /ignore HTTP/1.1\r\nHost: h\r\n\r\n");
    auto first = conn.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "got:" + c.body);
    auto second = conn.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "ignored");
    EXPECT_FALSE(second->hasHeader("connection"));
  }
}

// The client sends no body until it is told to go on: the 100 must come first, on its own,
// and the body, sent after it in two writes, is read whole.
TEST_F(Connection, BodySentInPiecesAfterContinue) {
  RawConnection conn(port());
  conn.send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
  auto interim = conn.readNext();
  ASSERT_TRUE(interim) << "no 100 Continue before the body";
  EXPECT_EQ(interim->status, 100);
  EXPECT_TRUE(interim->headers.empty());
  EXPECT_TRUE(interim->body.empty());
  conn.send("abc");
  conn.send("def");
  auto r = conn.readNext();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got:abcdef");
}

TEST_F(Connection, UnusableBodiesEndTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // The handler did not read the body: what follows cannot be told apart from it.
      {"unread", "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(2)));
  }
}

TEST_F(Connection, ClientGoneMidBodyIsAReadError) {
  RawConnection conn(port());
  conn.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this");
  conn.finishSending();
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unexpected EOF");
}

TEST_F(Connection, ReplyFraming) {
  RawConnection conn(port());
  conn.send(
      "GET /stream HTTP/1.1\r\nHost: h\r\n\r\nHEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /ignore HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"
      "GET /ignore HTTP/1.0\r\nHost: h\r\n\r\n");
  auto streamed = conn.read();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "0123456789");
  EXPECT_EQ(streamed->header("content-length"), "10");
  EXPECT_FALSE(streamed->header("date").empty());
  auto head = conn.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "10");
  auto old = conn.read();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->header("connection"), "keep-alive");
  auto last = conn.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "ignored");
  EXPECT_TRUE(conn.closedByPeer(std::chrono::seconds(2)));
}

TEST_F(Connection, HeaderLimitsAndTimeOut) {
  auto big = RawConnection(port());
  big.send("GET /ignore HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
  auto refused = big.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);

  // An idle keep-alive connection may wait; a started header may not.
  RawConnection idle(port());
  idle.send("GET /ignore HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.read());
  EXPECT_FALSE(idle.closedByPeer(std::chrono::milliseconds(1500)));
  idle.send("GET /ignore HTTP/1.1\r\n");
  EXPECT_TRUE(idle.closedByPeer(std::chrono::milliseconds(2500)));

  // The start of a header sent behind a whole request has the same limit.
  RawConnection behind(port());
  behind.send("GET /ignore HTTP/1.1\r\nHost: h\r\n\r\nGET /ignore HTTP/1.1\r\n");
  ASSERT_TRUE(behind.read());
  EXPECT_TRUE(behind.closedByPeer(std::chrono::milliseconds(2500)));
}

// A server of its own with the given limits, serving until the end of the scope.
using RunningServer = test::RunningHttpServer;

std::optional<test::RawReply> get(RawConnection& conn, const std::string& path) {
  conn.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  return conn.read();
}

TEST(IdleConnections, AreClosedAfterTheIdleTimeOut) {
  RunningServer server(handle, ServerLimits{.readHeaderTimeout = std::chrono::seconds(5),
                                            .idleTimeout = std::chrono::milliseconds(200)});
  RawConnection idle(server.port());
  auto r = get(idle, "/ignore");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->hasHeader("connection"));  // kept alive, until it has been idle too long
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(5)));
}

// "/hold" answers once the test lets it go; everything else at once.
class Holding {
 public:
  Handler handler() {
    return [this](Request& req, Response& res) {
      if (req.path == "/hold") {
        std::unique_lock lock(m_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
      res.body = "done";
    };
  }
  bool waitHeld(int count) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ == count; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

TEST(OpenConnections, PastTheCapTheOldestIdleOneIsClosed) {
  Holding holding;
  // Long enough a header time-out that only the cap can close a connection here.
  RunningServer server(holding.handler(), ServerLimits{.readHeaderTimeout = std::chrono::minutes(1),
                                                       .maxConnections = 2});
  // Both wait for their first request; connections are accepted in the order they came.
  RawConnection oldest(server.port()), newer(server.port());
  RawConnection third(server.port());
  auto r = get(third, "/ignore");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_TRUE(oldest.closedByPeer(std::chrono::seconds(5)));
  auto stillServed = get(newer, "/ignore");
  ASSERT_TRUE(stillServed);
  EXPECT_EQ(stillServed->body, "done");
}

TEST(OpenConnections, PastTheCapWithNoneIdleTheNewcomerIsRefused) {
  Holding holding;
  RunningServer server(holding.handler(), ServerLimits{.maxConnections = 2});
  RawConnection first(server.port()), second(server.port());
  first.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  second.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(holding.waitHeld(2));
  RawConnection third(server.port());
  auto refused = get(third, "/ignore");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable");
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(third.closedByPeer(std::chrono::seconds(5)));
  // The busy ones are served to the end, and a place is free again once one is idle.
  holding.release();
  for (auto* c : {&first, &second}) {
    auto done = c->read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "done");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<test::RawReply> served;
  do {
    RawConnection later(server.port());
    served = get(later, "/ignore");
  } while ((!served || served->status != 200) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
}  // namespace quillmere::http
