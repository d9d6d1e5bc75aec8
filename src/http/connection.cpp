#include "http/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "http/file_send.hpp"
#include "http/framing.hpp"
#include "http/inbox.hpp"
#include "http/reply.hpp"
#include "http/socket_send.hpp"
#include "http/url.hpp"
#include "util/log.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void ConnectionSlot::beginShutdown() {
  std::lock_guard lock(m_);
  shuttingDown_ = true;
  if (!busy_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ConnectionSlot::startRequest() {
  std::lock_guard lock(m_);
  if (shuttingDown_) return false;
  busy_ = true;
  return true;
}

bool ConnectionSlot::endRequest() {
  std::lock_guard lock(m_);
  busy_ = false;
  bodyWaitSince_.reset();
  idleSince_ = Clock::now();
  return !shuttingDown_;
}

void ConnectionSlot::awaitBody(Clock::time_point since) {
  std::lock_guard lock(m_);
  bodyWaitSince_ = since;
}

void ConnectionSlot::bodyArrived() {
  std::lock_guard lock(m_);
  bodyWaitSince_.reset();
}

std::optional<ConnectionSlot::Clock::time_point> ConnectionSlot::stalledSince() {
  std::lock_guard lock(m_);
  if (shuttingDown_) return std::nullopt;
  if (busy_) return bodyWaitSince_;
  return idleSince_;
}

bool ConnectionSlot::closeIfStalledSince(Clock::time_point since) {
  std::lock_guard lock(m_);
  if (shuttingDown_ || fd_ < 0) return false;
  if (busy_ ? bodyWaitSince_ != since : idleSince_ != since) return false;
  shuttingDown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

bool ConnectionSlot::shuttingDown() {
  std::lock_guard lock(m_);
  return shuttingDown_;
}

void ConnectionSlot::close() {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = Inbox::Clock;

std::string httpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

enum class Head { ok, closed, tooLarge, malformed };

// Reads and parses a request header. Without a deadline the wait for its first byte lasts
// until `idleUntil`; the header must then be complete within `timeout` of that byte.
Head readHead(Inbox& in, Parser& parser, std::optional<Clock::time_point> deadline,
              Clock::time_point idleUntil, std::chrono::milliseconds timeout) {
  FoldWatch folds;
  for (;;) {
    auto held = in.held();
    if (!held.empty()) {
      // Bytes of this request are here (sent behind the previous one): its time runs.
      if (!deadline) deadline = Clock::now() + timeout;
      beast::error_code ec;
      std::size_t used = 0;
      // Beast throws where a single field outgrows what its field table can hold.
      try {
        used = parser.put(asio::buffer(held.data(), held.size()), ec);
      } catch (const std::length_error&) {
        return Head::tooLarge;
      } catch (const std::exception&) {
        return Head::malformed;
      }
      folds.feed(held.substr(0, used));
      in.consume(used);
      if (ec == bhttp::error::header_limit) return Head::tooLarge;
      if (ec && ec != bhttp::error::need_more) return Head::malformed;
      if (folds.folded()) return Head::malformed;
      if (parser.is_header_done()) return Head::ok;
    }
    if (in.held().empty() && !deadline) {
      if (in.receive(idleUntil) != Inbox::Got::data) return Head::closed;
      deadline = Clock::now() + timeout;
      continue;
    }
    if (in.receive(deadline) != Inbox::Got::data) return Head::closed;
  }
}

// Why a request body could not be read to its end.
enum class BodyFailure { none, broken, tooLarge, stalled };

// The body of the request being served. A body of known length is read straight from the
// socket into the caller's memory; a chunked one goes through the parser. Each wait for more
// of it ends after the stall time-out, and is shown to the server as a stalled connection that
// may be closed to make room.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(ConnectionSlot& slot, Inbox& in, Parser& parser, std::chrono::milliseconds stall)
      : slot_(slot), in_(in), parser_(parser) {
    limits_.maxBytes = std::numeric_limits<std::uint64_t>::max();
    limits_.stall = stall;
    auto expect = parser_.get()[bhttp::field::expect];
    expectContinue_ = beast::iequals(expect, "100-continue") && !parser_.is_done();
    if (!parser_.chunked()) remaining_ = parser_.content_length_remaining().value_or(0);
  }

  Status limit(const BodyLimits& limits) override {
    limits_ = limits;
    if (parser_.chunked()) {
      // Beast counts the chunk sizes it has yet to read against this.
      parser_.body_limit(limits.maxBytes);
      return {};
    }
    if (remaining_ > limits.maxBytes) {
      failure_ = BodyFailure::tooLarge;
      return fail(limits.tooLarge);
    }
    return {};
  }

  Result<std::size_t> read(std::span<char> into) override {
    if (failure_ != BodyFailure::none) return fail("the request body was not read to its end");
    if (into.empty() || complete()) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(slot_.fd(), line)) return broken("broken pipe");
    }
    return parser_.chunked() ? readChunked(into) : readCounted(into);
  }

  bool complete() const { return parser_.chunked() ? parser_.is_done() : remaining_ == 0; }
  BodyFailure failure() const { return failure_; }
  const BodyLimits& limits() const { return limits_; }

 private:
  // What a wait for more of the body came to: nothing when data came, else the read's error.
  std::optional<std::unexpected<Error>> awaitMore(Inbox::Got got) {
    if (got == Inbox::Got::data) return std::nullopt;
    if (got == Inbox::Got::timedOut) {
      failure_ = BodyFailure::stalled;
      return fail("the request body stopped arriving");
    }
    if (got == Inbox::Got::closed) return broken("unexpected EOF");
    return broken(std::strerror(errno));
  }

  // Runs one wait for the peer, shown to the server as the connection stalled since the last
  // bytes came.
  template <class Wait>
  Inbox::Got waitForPeer(Wait&& wait) {
    slot_.awaitBody(lastArrival_);
    Inbox::Got got = wait(Clock::now() + limits_.stall);
    const int err = errno;
    slot_.bodyArrived();
    errno = err;
    if (got == Inbox::Got::data) lastArrival_ = Clock::now();
    return got;
  }

  Result<std::size_t> readCounted(std::span<char> into) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
    auto held = in_.held();
    std::size_t n = 0;
    if (!held.empty()) {
      n = std::min(want, held.size());
      std::memcpy(into.data(), held.data(), n);
      in_.consume(n);
    } else {
      auto got = waitForPeer([&](Clock::time_point deadline) {
        return in_.receiveInto(into.first(want), deadline, n);
      });
      if (auto failed = awaitMore(got)) return *failed;
    }
    remaining_ -= n;
    return n;
  }

  Result<std::size_t> readChunked(std::span<char> into) {
    while (!parser_.is_done()) {
      parser_.get().body().data = into.data();
      parser_.get().body().size = into.size();
      auto held = in_.held();
      std::size_t used = 0;
      if (!held.empty()) {
        beast::error_code ec;
        // A trailer field too large for Beast's field table throws, as in a header.
        try {
          used = parser_.put(asio::buffer(held.data(), held.size()), ec);
        } catch (const std::exception& e) {
          return broken(e.what());
        }
        in_.consume(used);
        if (ec == bhttp::error::body_limit) {
          failure_ = BodyFailure::tooLarge;
          return fail(limits_.tooLarge);
        }
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
          return broken(ec.message());
      }
      std::size_t n = into.size() - parser_.get().body().size;
      if (n > 0) return n;
      if (parser_.is_done()) break;
      if (used == 0 || in_.held().empty()) {
        auto got = waitForPeer([&](Clock::time_point deadline) { return in_.receive(deadline); });
        if (auto failed = awaitMore(got)) return *failed;
      }
    }
    return 0;
  }

  std::unexpected<Error> broken(std::string message) {
    failure_ = BodyFailure::broken;
    return fail(std::move(message));
  }

  ConnectionSlot& slot_;
  Inbox& in_;
  Parser& parser_;
  BodyLimits limits_;
  std::uint64_t remaining_ = 0;
  bool expectContinue_ = false;
  BodyFailure failure_ = BodyFailure::none;
  Clock::time_point lastArrival_ = Clock::now();
};

void replaceWithError(Response& res, std::string_view message, unsigned status) {
  res.stream.reset();
  res.file.reset();
  res.logSendFailure = false;
  writeError(res, message, status);
}

// Reads and drops what the peer still sends, for a moment, before the socket is closed: closing
// with unread bytes resets the connection, and a client still sending a refused body could
// lose the reply to it (RFC 9112 §9.6).
void drainBeforeClose(Inbox& in) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  const auto until = Clock::now() + kLinger;
  do {
    in.consume(in.held().size());
  } while (in.receive(until) == Inbox::Got::data);
}

void refuse(int socket, std::string_view status) {
  std::string text = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status);
  sendAll(socket, text);
}

// The status line and header fields of `res`, in the order the handler set them, with Date,
// Content-Length (unless `length` is empty: the reply has no body) and Connection settled.
std::string replyHead(Response& res, std::optional<std::uint64_t> length, bool keepAlive,
                      unsigned version) {
  auto& h = res.headers;
  if (length) {
    if (h.find(bhttp::field::content_length) == h.end())
      h.set(bhttp::field::content_length, std::to_string(*length));
  } else {
    h.erase(bhttp::field::content_length);
  }
  if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, httpDate());
  h.erase(bhttp::field::connection);
  if (version >= 11 && !keepAlive) h.set(bhttp::field::connection, "close");
  if (version < 11 && keepAlive) h.set(bhttp::field::connection, "keep-alive");

  auto text = [](auto sv) { return std::string_view(sv.data(), sv.size()); };
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, res.status,
                                 text(bhttp::obsolete_reason(bhttp::int_to_status(res.status))));
  for (const auto& f : h) {
    head += text(f.name_string());
    head += ": ";
    head += text(f.value());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Sends a streamed body's head, then its pieces as they are produced. A body that comes out
// shorter or longer than announced leaves the connection unusable.
std::string sendStreamed(int socket, const Request& req, Response& res, bool keepAlive,
                         unsigned version) {
  std::string head = replyHead(res, res.stream->Length, keepAlive, version);
  bool headOnly = req.method == "HEAD";
  if (!sendAll(socket, head, !headOnly)) return "broken pipe";
  if (headOnly) return {};
  std::uint64_t sent = 0;
  auto produced = res.stream->Produce([&](std::string_view piece) -> Status {
    if (!sendAll(socket, piece)) return fail("broken pipe");
    sent += piece.size();
    return {};
  });
  if (!produced) return produced.error().message;
  if (sent != res.stream->Length) return "body length differs from its Content-Length";
  return {};
}

// Sends `res`; false when the connection can no longer be used.
bool send(int socket, const Request& req, Response& res, bool keepAlive, unsigned version) {
  bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  bool headOnly = req.method == "HEAD";
  std::string failure;
  if (res.stream && !noBody) {
    failure = sendStreamed(socket, req, res, keepAlive, version);
  } else if (res.file && !noBody) {
    std::string head = replyHead(res, res.file->size(), keepAlive, version);
    return sendFileReply(socket, head, *res.file, headOnly);
  } else {
    std::string head =
        replyHead(res, noBody ? std::nullopt : std::optional(res.body.size()), keepAlive, version);
    std::string_view parts[] = {head, headOnly || noBody ? std::string_view() : res.body};
    if (!sendAll(socket, parts)) failure = "broken pipe";
  }
  if (failure.empty()) return true;
  if (res.logSendFailure) logLine("response error: " + failure);
  return false;
}

}  // namespace

void serveConnection(ConnectionSlot& slot, const Handler& handler, const ServerLimits& limits) {
  const int socket = slot.fd();
  // Room for the largest header the parser accepts, and the start of what follows it.
  Inbox in(socket, limits.headerLimit + 64 * 1024);
  // The first request's header must arrive within the time-out of the connection's start;
  // between later requests an idle connection may wait for the idle time-out.
  std::optional<Clock::time_point> deadline = Clock::now() + limits.readHeaderTimeout;
  bool unreadBody = false;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // Handlers bound their own bodies (an import may stream hundreds of MiB).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    Head got =
        readHead(in, parser, deadline, Clock::now() + limits.idleTimeout, limits.readHeaderTimeout);
    deadline.reset();
    if (got == Head::tooLarge) {
      refuse(socket, "431 Request Header Fields Too Large");
      break;
    }
    if (got == Head::malformed) {
      refuse(socket, "400 Bad Request");
      break;
    }
    if (got != Head::ok || !slot.startRequest()) break;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto target = parseTarget(req.target);
    std::string_view refusal =
        target ? framingRefusal(msg, msg.version(), target->authority) : "400 Bad Request";
    if (!refusal.empty()) {
      refuse(socket, refusal);
      slot.endRequest();
      break;
    }
    req.escapedPath = std::move(target->escapedPath);
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
    ConnectionBody body(slot, in, parser, limits.bodyStallTimeout);
    req.body = &body;

    Response res;
    handler(req, res);
    // A body that stalled or outgrew its route ends the connection with that answer, whatever
    // the handler made of the failed read.
    if (body.failure() == BodyFailure::stalled) replaceWithError(res, "Request Timeout", 408);
    if (body.failure() == BodyFailure::tooLarge) replaceWithError(res, body.limits().tooLarge, 413);

    bool keepAlive = keepAliveRequested(msg, msg.version()) && body.complete() &&
                     body.failure() == BodyFailure::none && !slot.shuttingDown();
    bool sent = send(socket, req, res, keepAlive, msg.version());
    bool open = slot.endRequest();
    unreadBody = !body.complete();
    if (!sent || !keepAlive || !open) break;
  }
  ::shutdown(socket, SHUT_WR);
  if (unreadBody && !slot.shuttingDown()) drainBeforeClose(in);
  slot.close();
}

}  // namespace quillmere::http
