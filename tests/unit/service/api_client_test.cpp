// The service request client against a scripted server on a raw loopback socket: what the
// request carries, how each kind of reply becomes success or an error value, and that slow,
// huge, redirecting or silent peers and the stop signal all end the call within its limits.
#include "service/api_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/run_with_deadline.hpp"
#include "support/temp_dir.hpp"
#include "util/json_writer.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// The two texts the client falls back on: this one when no usable answer came, the next when the
// service answered with a refusal that carries no text of its own.
const std::string kUnreachable = "Quillmere is unreachable; your scan is saved and will retry";
const std::string kRefused = "Quillmere could not save this scan; retrying";

// Sets libcurl up once before the first test and takes it down after the last, so global
// initialisation does not run while the tests have threads going.
class CurlGlobal : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// GoogleTest takes ownership of the environment and deletes it, hence the release(). The variable
// exists only so that the registration runs before main.
[[maybe_unused]] ::testing::Environment* const kCurlGlobal =
    ::testing::AddGlobalTestEnvironment(std::make_unique<CurlGlobal>().release());

// Headers are kept in a multimap so that a header sent twice can be counted and is not folded into
// one.
struct receivedRequest {
  std::string requestLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // Gives an empty string for a missing header as well as for an empty one; hasHeader tells them
  // apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The server side of one accepted connection, as a script sees it. Every wait also ends when
// the server shuts down, so a faulty client cannot hang the test.
class Peer {
 public:
  // Both descriptors are borrowed: the server owns them and keeps them open while the script runs.
  Peer(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // False once the client has gone away.
  bool send(std::string_view bytes) {
    // The kernel may take only part of the bytes, so the rest is offered again until nothing is
    // left.
    while (!bytes.empty()) {
      if (!waitFor(POLLOUT)) return false;
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and end the whole test program.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      sent += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // Returns when the client closes its end (or the server stops).
  void waitForHangUp() {
    char buf[4096];
    // What still arrives is thrown away; only the end of the stream, an error or the stop matters
    // here.
    while (waitFor(POLLIN)) {
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Reads one request head and its Content-Length body.
  std::optional<receivedRequest> readRequest() {
    std::string data;
    std::size_t headEnd;
    // The head may arrive in pieces, so the whole of data is searched again after each one until
    // the blank line is there.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(data)) return std::nullopt;
    }
    receivedRequest r;
    std::size_t lineEnd = data.find("\r\n");
    r.requestLine = data.substr(0, lineEnd);
    // Each round takes one header line. The last one ends at headEnd itself, because the blank
    // line's four bytes begin with that line's own CR LF; pos then lands past headEnd and the loop
    // stops.
    for (std::size_t pos = lineEnd + 2; pos < headEnd;) {
      std::size_t end = data.find("\r\n", pos);
      std::string line = data.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      // Drops the blanks after the colon, so "Host: x" is stored as "host" with the value "x".
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(lower(line.substr(0, colon)), value);
      pos = end + 2;
    }
    // Without a Content-Length the body is taken to be just what came along with the head.
    const std::size_t length =
        r.hasHeader("content-length") ? std::stoul(r.header("content-length")) : 0;
    // The last receive for the head may already have brought some of the body, so that part is
    // kept and only the remainder is waited for.
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < length) {
      if (!receive(r.body)) return std::nullopt;
    }
    return r;
  }

  std::uint64_t sent = 0;

 private:
  // Appends one piece of at most 4096 bytes. False means the client closed, the connection failed
  // or the server is stopping.
  bool receive(std::string& into) {
    char buf[4096];
    if (!waitFor(POLLIN)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // False means stop. True means only that a call on the connection will not block: a hang-up or
  // error also ends the poll, and the send or recv that follows then reports it.
  bool waitFor(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  int fd_;
  int stopFd_;
};

using Script = std::function<void(Peer&)>;

// Accepts connections on 127.0.0.1 at a free port, reads each request, records it and then
// plays the script on the connection before closing it.
class ScriptedServer {
 public:
  // The thread starts last, when the socket is listening and port_ is set, so a client can connect
  // as soon as the constructor returns.
  explicit ScriptedServer(Script script)
      : script_(std::move(script)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the kernel picks a free one, and getsockname then reads back
    // which.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // ASSERT macros return from the function, which a constructor does not allow, so the failure
      // is only recorded and no thread is started.
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The eventfd is never read back, so this one write stays visible both to the accept loop and to
  // a script still waiting in its Peer. Joining before the members go keeps the thread off
  // destroyed data.
  ~ScriptedServer() {
    std::uint64_t one = 1;
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
    if (thread_.joinable()) thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  std::uint16_t port() const { return port_; }

  int connections() const { return connections_.load(); }
  std::uint64_t bytesSent() const { return bytesSent_.load(); }

  // Waits (at most 10 s) until `n` connections have been played to their end.
  bool waitForScripts(int n) {
    // A connection counts as played even when no full request came and the script was skipped.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return scriptsDone_ >= n; });
  }

  // The requests read so far, once at least one has arrived (empty after 10 s without).
  std::vector<receivedRequest> requests() {
    // Hands out a copy made under the lock, since the server thread may append while the test
    // looks at it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return !requests_.empty(); });
    return requests_;
  }

 private:
  // Serves one connection at a time: while a script runs, the next client waits in the listen
  // queue.
  void run() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Counted before the request is read, so a client that connects and says nothing is seen
      // too.
      ++connections_;
      Peer peer(conn.get(), stop_.get());
      if (auto r = peer.readRequest()) {
        {
          // The request is published and the lock dropped before the script starts. Tests rely on
          // this to see a request whose script is still holding the connection open.
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(*r));
        }
        cv_.notify_all();
        script_(peer);
      }
      // Added before scriptsDone_ goes up, so a test that has waited for the script reads the full
      // count.
      bytesSent_ += peer.sent;
      {
        std::lock_guard lock(mu_);
        ++scriptsDone_;
      }
      cv_.notify_all();
    }
  }

  Script script_;
  UniqueFd stop_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<receivedRequest> requests_;
  int scriptsDone_ = 0;
  std::thread thread_;
};

// Each line in extraHeaders must bring its own CR LF, as the Connection header follows directly.
// The length is computed from the body, so replies that lie about it are written out by hand.
std::string reply(int status, std::string_view reason, std::string_view body,
                  std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) +
         "Connection: close\r\n\r\n" + std::string(body);
}

// The closure owns its bytes, as the script runs later on the server's thread. The connection
// closes when the script returns.
Script sends(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& p) { p.send(bytes); };
}

// Holds the connection open after the bytes, so the client must end the call by its own limit or
// stop signal.
Script sendsThenWaits(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& p) {
    if (p.send(bytes)) p.waitForHangUp();
  };
}

// Sends `head`, then repeats `chunk` until the client stops taking it.
Script streams(std::string head, std::string chunk) {
  // Has no end of its own: only the client hanging up or the server stopping makes a send fail.
  return [head = std::move(head), chunk = std::move(chunk)](Peer& p) {
    if (!p.send(head)) return;
    while (p.send(chunk)) {
    }
  };
}

// A record the tests decode 200 replies into.
struct claimReply {
  std::int64_t AccountID = 0;
  std::string Token;
};

Status readClaimReply(json::Element e, claimReply& r) {
  auto obj = json::asObject(e);
  if (!obj) return std::unexpected(obj.error());
  // When asObject reports no error but also no object, the record keeps its defaults and decoding
  // counts as a success.
  if (!*obj) return {};
  return json::Fields(**obj).field("accountId", r.AccountID).field("token", r.Token).status();
}

// What decoding `text` into a claimReply reports, for the cases that must fail that way.
std::string decodingError(std::string_view text) {
  // The parser owns the memory the parsed document points into, so it has to live until decoding
  // is done.
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, text);
  if (!doc) return doc.error().message;
  claimReply r;
  auto s = readClaimReply(*doc, r);
  // The marker shows up in the expected text if a case meant to fail decodes after all, so it
  // cannot pass unnoticed.
  return s ? "(decodes)" : s.error().message;
}

// Turns an outcome into one line, so that status and message are compared together and a mismatch
// prints both. The overload below writes the expected side in the same form.
std::string describe(const apiStatus& s) {
  if (s) return "success";
  return "status " + std::to_string(s.error().Status) + ": " + s.error().Message;
}

std::string describe(int status, const std::string& message) {
  return "status " + std::to_string(status) + ": " + message;
}

// Builds an object of exactly size bytes. The prefix is an object without its closing brace; the 2
// is for the final quote and brace. For the 26-byte prefix in the reply test the pad key adds 8,
// so 1,000,000 takes 999,964 x's. The size must be at least 10 more than the prefix, or the
// subtraction wraps around.
std::string paddedObject(std::string_view prefix, std::size_t size) {
  std::string text(prefix);
  text += R"(,"pad":")";
  text.append(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

const std::string kClaimBody = R"({"code":"c0de","deviceId":"dev-1"})";

struct ReplyCase {
  const char* name;
  Script script;
  // Whether the call gets a decoder. Without one a 200 succeeds whatever its body holds.
  bool withRecord;
  std::string want;  // describe() of the expected outcome
  // Cases in which the server goes silent shorten this to 300 ms, since they always use it up.
  std::chrono::milliseconds limit = 15s;
};

TEST(ApiExchange, RepliesBecomeSuccessOrTheRightError) {
  // The pair differs by one byte around the 1,000,000-byte limit. The longer one loses its closing
  // brace when cut there, so it fails only if it is decoded.
  const std::string atLimit = paddedObject(R"({"accountId":7,"token":"t")", 1'000'000);
  const std::string pastLimit = paddedObject(R"({"accountId":7,"token":"t")", 1'000'001);
  const std::string refusalPastLimit = paddedObject(R"({"error":"Too big")", 1'000'001);
  // Failures of decoding are expected in the words decodingError gets for the same text, so the
  // table does not repeat the parser's messages. In the chunked case the pieces of 5, f (15) and 1
  // bytes join into {"accountId":7,"t":1}.
  const ReplyCase cases[] = {
      {"200 decoded", sends(reply(200, "OK", R"({"accountId":7,"token":"t","more":[1]})")), true,
       "success"},
      {"200 empty without record", sends(reply(200, "OK", "")), false, "success"},
      {"200 empty with record", sends(reply(200, "OK", "")), true, describe(0, decodingError(""))},
      {"200 of the wrong shape", sends(reply(200, "OK", R"({"accountId":"seven"})")), true,
       describe(0, decodingError(R"({"accountId":"seven"})"))},
      {"200 chunked",
       sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\n{\"acc\r\nf\r\nountId\":7,\"t\":1\r\n1\r\n}\r\n0\r\n\r\n"),
       true, "success"},
      {"200 of exactly the limit", sends(reply(200, "OK", atLimit)), true, "success"},
      {"200 past the limit is cut", sends(reply(200, "OK", pastLimit)), true,
       describe(0, decodingError(std::string_view(pastLimit).substr(0, 1'000'000)))},
      {"200 past the limit without record", sends(reply(200, "OK", pastLimit)), false, "success"},
      {"201", sends(reply(201, "Created", R"({"accountId":7})")), true, describe(201, kRefused)},
      {"204", sends("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), false,
       describe(204, kRefused)},
      {"302 is not followed", sends(reply(302, "Found", "", "Location: /companion/elsewhere\r\n")),
       false, describe(302, kRefused)},
      {"500 HTML page",
       sends(reply(500, "Internal Server Error", "<html><body>Oops</body></html>",
                   "Content-Type: text/html\r\n")),
       false, describe(500, kRefused)},
      {"400 empty error text", sends(reply(400, "Bad Request", R"({"error":""})")), false,
       describe(400, kRefused)},
      {"409 error not a text", sends(reply(409, "Conflict", R"({"error":42})")), false,
       describe(409, kRefused)},
      {"401 error text", sends(reply(401, "Unauthorized", R"({"code":9,"error":"Token revoked"})")),
       true, describe(401, "Token revoked")},
      {"404 error key in other case", sends(reply(404, "Not Found", R"({"Error":"No such scan"})")),
       false, describe(404, "No such scan")},
      {"refusal past the limit", sends(reply(503, "Unavailable", refusalPastLimit)), false,
       describe(503, kRefused)},
      {"closed without answer", sends(""), false, describe(0, kUnreachable)},
      {"not HTTP", sends("hello\r\n\r\n"), false, describe(0, kUnreachable)},
      {"never answers", sendsThenWaits(""), false, describe(0, kUnreachable), 300ms},
      {"stalls in the header", sendsThenWaits("HTTP/1.1 200 OK\r\nContent-Le"), false,
       describe(0, kUnreachable), 300ms},
      {"stalls in the body",
       sendsThenWaits("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"accountId\""), true,
       describe(0, kUnreachable), 300ms},
      {"endless header",
       streams("HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'h') + "\r\n"), false,
       describe(0, kUnreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv(c.script);
    claimReply record;
    // Left empty when the case has no record, which tells apiExchange not to decode the reply.
    replyDecoder decode;
    if (c.withRecord) decode = [&](json::Element e) { return readClaimReply(e, record); };
    apiLimits limits;
    limits.Total = c.limit;
    auto got = apiExchange({srv.url("/companion/claim"), kClaimBody, ""}, decode, {}, limits);
    EXPECT_EQ(describe(got), c.want);
    if (got && c.withRecord) {
      EXPECT_EQ(record.AccountID, 7);
    }
    // Exactly one connection also proves that nothing was retried and that the redirect was not
    // followed.
    EXPECT_EQ(srv.connections(), 1);
  }
}

// The status line says 500, but only 9 of the 100 promised bytes arrive. That is reported with
// status 0 and a message of its own, neither the unreachable text nor the refusal.
TEST(ApiExchange, BodyBrokenAfterTheAnswerIsAReadFailure) {
  ScriptedServer srv(sends("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"error\":"));
  auto got = apiExchange({srv.url("/companion/scan"), "{}", "tok"}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Status, 0);
  EXPECT_NE(got.error().Message, kUnreachable);
  EXPECT_NE(got.error().Message, kRefused);
  EXPECT_FALSE(got.error().Message.empty());
}

TEST(ApiExchange, StopsReadingAHugeReplyAtTheLimit) {
  constexpr std::uint64_t kGigabyte = 1'000'000'000;
  ScriptedServer srv(streams(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGigabyte) + "\r\n\r\n{\"token\":\"",
      std::string(64 * 1024, 'x')));
  {
    claimReply record;
    auto got = apiExchange({srv.url("/companion/claim"), kClaimBody, ""},
                           [&](json::Element e) { return readClaimReply(e, record); }, {});
    // Rebuilds what the client should have kept: the 10 opening bytes and x's up to 1,000,000. The
    // text breaks off inside a string, so decoding it has to fail.
    std::string firstMegabyte = "{\"token\":\"";
    firstMegabyte.resize(1'000'000, 'x');
    EXPECT_EQ(describe(got), describe(0, decodingError(firstMegabyte)));
  }
  // Bytes still in the socket buffers when the client hung up are counted as sent, so the
  // bound is far below the gigabyte but far above the limit.
  ASSERT_TRUE(srv.waitForScripts(1));
  // Allows 100 MB, a tenth of what the reply announced.
  EXPECT_LT(srv.bytesSent(), kGigabyte / 10);
}

// A batch-sized body, encoded the way the upload encodes it.
std::string batchBody() {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("action");
  w.value("batch");
  w.key("files");
  w.beginArray();
  for (int i = 0; i < 40; ++i) {
    w.beginObject();
    w.key("path");
    // Angle brackets, an ampersand, quotes and U+2028 are characters JSON encoders may write in
    // more than one way, so a body encoded anew on the way would no longer match.
    w.value("Artist <" + std::to_string(i) + "> & Co/Song \u2028 \"" + std::to_string(i) +
            "\".mp3");
    w.endObject();
  }
  w.endArray();
  w.key("scanId");
  w.value("scan-1");
  w.endObject();
  return out;
}

TEST(ApiExchange, SendsAJsonPostWithTheTokenOnlyWhenGiven) {
  const std::string body = batchBody();
  struct TokenCase {
    const char* token;
    std::optional<std::string> authorization;
  };
  // An empty token means no Authorization header at all, not one with an empty value.
  const TokenCase cases[] = {{"tok-123", "Bearer tok-123"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ScriptedServer srv(sends(reply(200, "OK", "{}")));
    ASSERT_TRUE(apiExchange({srv.url("/companion/scan"), body, c.token}, {}, {}));
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /companion/scan HTTP/1.1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, body);
    // libcurl can add an Expect header to larger POST bodies by itself and then hold the body back
    // for an answer.
    EXPECT_FALSE(r.hasHeader("expect"));
    // Counted rather than looked up, so a header sent twice fails as well.
    EXPECT_EQ(r.headers.count("authorization"), c.authorization ? 1u : 0u);
    if (c.authorization) {
      EXPECT_EQ(r.header("authorization"), *c.authorization);
    }
  }
}

TEST(ApiExchange, DoesNotSendATokenThatWouldBreakTheHeader) {
  ScriptedServer srv(sends(reply(200, "OK", "{}")));
  // The line break would end the Authorization header and begin one of the token's choosing. The
  // call has to fail before it connects, which the zero connections show.
  auto got = apiExchange({srv.url("/companion/scan"), "{}", "tok\r\nX-Injected: 1"}, {}, {});
  EXPECT_EQ(describe(got), describe(0, kUnreachable));
  EXPECT_EQ(srv.connections(), 0);
}

TEST(ApiExchange, SpeaksOnlyHttpAndHttps) {
  ScriptedServer srv(sends(reply(200, "OK", "{}")));
  const std::string port = std::to_string(srv.port());
  // The URLs with a port aim at the running server, so an attempt in any of those schemes would
  // show up as a connection.
  const std::string urls[] = {"ftp://127.0.0.1:" + port + "/companion/scan",
                              "dict://127.0.0.1:" + port + "/companion/scan",
                              "file:///etc/hostname", "made-up://127.0.0.1:" + port + "/x"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    apiLimits limits;
    limits.Total = 2s;
    EXPECT_EQ(describe(apiExchange({url, "{}", "tok"}, {}, {}, limits)), describe(0, kUnreachable));
  }
  EXPECT_EQ(srv.connections(), 0);
}

// Sets an environment variable for one test and restores the old value after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ApiExchange, LoopbackServiceIsReachedWithoutTheEnvironmentsProxy) {
  ScriptedServer srv(sends(reply(200, "OK", "{}")));
  const ScopedEnv httpProxy("http_proxy", "http://192.0.2.1:9");
  const ScopedEnv allProxy("ALL_PROXY", "http://192.0.2.1:9");
  apiLimits limits;
  limits.Total = 5s;
  EXPECT_EQ(describe(apiExchange({srv.url("/companion/heartbeat"), "{}", "tok"}, {}, {}, limits)),
            "success");
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ApiExchange, RefusedConnectionIsUnreachable) {
  std::uint16_t port;
  {
    // Borrows a port the kernel just handed out. The block's end closes the listener, so the call
    // below meets a port nobody listens on.
    ScriptedServer closed(sends(""));
    port = closed.port();
  }
  auto got = apiExchange(
      {"http://127.0.0.1:" + std::to_string(port) + "/companion/heartbeat", "{}", "tok"}, {}, {});
  EXPECT_EQ(describe(got), describe(0, kUnreachable));
}

TEST(ApiExchange, MalformedUrlIsReportedAsItself) {
  // The blank in the host name makes the URL unparsable. The message quotes the URL instead of
  // calling the service unreachable.
  auto got = apiExchange({"http://exa mple.com/companion/claim", "{}", ""}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Status, 0);
  EXPECT_TRUE(got.error().Message.starts_with("parse \"http://exa mple.com/companion/claim\": "))
      << got.error().Message;
}

// An HTTPS server with a self-signed certificate for 127.0.0.1, answering every POST with
// 200 "{}". It prints its port once it listens.
const char kTlsServer[] = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
)";

// Reads byte by byte so as to take nothing past the newline. If the child ends without printing,
// the line comes back empty and the caller's check catches it.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ApiExchange, RefusesAnUnverifiedCertificate) {
  test::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  auto made = runWithDeadline(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1", "-days", "1"},
      std::chrono::steady_clock::now() + 30s, 1 << 16);
  ASSERT_TRUE(made && WIFEXITED(made->status) && WEXITSTATUS(made->status) == 0);
  auto tls = ChildProcess::spawnCapturingOutput({"python3", "-c", kTlsServer, cert, key});
  ASSERT_TRUE(tls) << tls.error().message;
  // Blocks until the server prints its port, which it does only once it is listening, so no
  // further wait is needed.
  const std::string port = readLine(tls->output());
  ASSERT_FALSE(port.empty());
  const std::string url = "https://127.0.0.1:" + port + "/companion/heartbeat";

  // The server does answer a client that trusts its certificate...
  auto trusted = runWithDeadline(
      {"curl", "-s", "--noproxy", "*", "--max-time", "20", "--cacert", cert, "-d", "{}", url},
      std::chrono::steady_clock::now() + 30s, 1 << 16);
  ASSERT_TRUE(trusted);
  // Without this control a server that failed to start would look the same as a refused
  // certificate.
  ASSERT_EQ(trusted->output, "{}");
  // ...but the companion trusts only the system's authorities.
  EXPECT_EQ(describe(apiExchange({url, "{}", "tok"}, {}, {})), describe(0, kUnreachable));
}

// Runs the call on its own thread so the test can raise the stop signal while it waits.
std::future<apiStatus> callInBackground(std::function<apiStatus()> call) {
  // The async policy forces a thread; the default could put the call off until get(). The future's
  // destructor waits for the call, so whatever the call refers to must be declared before the
  // future.
  return std::async(std::launch::async, std::move(call));
}

TEST(ApiExchange, StopSignalEndsAWaitingCall) {
  ScriptedServer srv(sendsThenWaits(""));
  std::stop_source stop;
  const std::string url = srv.url("/companion/heartbeat");
  auto heartbeat = [&] { return apiExchange({url, "{}", "tok"}, {}, stop.get_token()); };
  auto call = callInBackground(heartbeat);
  // requests() returns once the server has read the request, so the stop below hits a call waiting
  // for its reply and not one that has yet to connect.
  ASSERT_EQ(srv.requests().size(), 1u);  // the request is in flight
  stop.request_stop();
  // Far below the 15 s limit: only the stop signal can have ended the call.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(describe(call.get()), describe(0, kUnreachable));
}

TEST(ApiExchange, RaisedStopSignalSendsNothing) {
  ScriptedServer srv(sends(reply(200, "OK", "{}")));
  std::stop_source stop;
  // Raised before the call, which must then fail without opening a connection.
  stop.request_stop();
  auto got = apiExchange({srv.url("/companion/heartbeat"), "{}", "tok"}, {}, stop.get_token());
  EXPECT_EQ(describe(got), describe(0, kUnreachable));
  EXPECT_EQ(srv.connections(), 0);
}

TEST(Api, PostsUnderTheOriginWithoutAStopSignalStored) {
  ScriptedServer srv(sends(reply(200, "OK", R"({"accountId":7,"token":"device-token"})")));
  // No stop signal is stored in this server, and the call must work without one. The URL is the
  // origin followed by the path.
  server s;
  s.origin = srv.origin();
  claimReply record;
  auto got = api(
      s, "/companion/claim", kClaimBody, [&](json::Element e) { return readClaimReply(e, record); },
      "");
  ASSERT_EQ(describe(got), "success");
  EXPECT_EQ(record.Token, "device-token");
  auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "POST /companion/claim HTTP/1.1");
  EXPECT_FALSE(requests[0].hasHeader("authorization"));
}

TEST(Api, ShutdownSignalEndsACallInFlight) {
  ScriptedServer srv(sendsThenWaits(""));
  server s;
  s.origin = srv.origin();
  std::stop_source background;
  {
    // The mutex guards the stored context, which api reads from another thread below.
    std::lock_guard lock(s.mu);
    s.background.context = background;
  }
  auto call = callInBackground([&] { return api(s, "/companion/heartbeat", "{}", {}, "tok"); });
  auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "POST /companion/heartbeat HTTP/1.1");
  // Copies of a stop_source share one state, so raising the local one reaches the copy stored in
  // the server.
  background.request_stop();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(describe(call.get()), describe(0, kUnreachable));
}

}  // namespace
}  // namespace quillmere
