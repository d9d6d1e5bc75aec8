#include "http/connection.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <stdexcept>

#include "http/connection_body.hpp"
#include "http/framing.hpp"
#include "http/inbox.hpp"
#include "http/reply.hpp"
#include "http/reply_framing.hpp"
#include "http/url.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Clock = Inbox::Clock;

enum class Head { ok, closed, tooLarge, malformed };

// Reads and parses a request header. Without a deadline the wait for its first byte lasts
// until `idleUntil`; the header must then be complete within `timeout` of that byte.
Head readHead(Inbox& in, RequestParser& parser, std::optional<Clock::time_point> deadline,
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

// The status line a head that could not be read is refused with; empty when there is no
// one to answer (the head was read, or the peer left or went quiet first).
std::string_view headRefusal(Head got) {
  if (got == Head::tooLarge) return "431 Request Header Fields Too Large";
  if (got == Head::malformed) return "400 Bad Request";
  return {};
}

// The handler's view of the request whose head `msg` is, without its body; the status line it
// is refused with instead when its target or its framing cannot be served.
std::expected<Request, std::string_view> requestOf(const RequestParser::value_type& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto target = parseTarget(req.target);
  std::string_view refusal =
      target ? framingRefusal(msg, msg.version(), target->authority) : "400 Bad Request";
  if (!refusal.empty()) return std::unexpected(refusal);
  req.escapedPath = std::move(target->escapedPath);
  req.path = std::move(target->path);
  req.rawQuery = std::move(target->rawQuery);
  for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
  return req;
}

void replaceWithError(Response& res, std::string_view message, unsigned status) {
  res.stream.reset();
  res.file.reset();
  res.logSendFailure = false;
  writeError(res, message, status);
}

// A body that stalled or outgrew its route ends the connection with that answer, whatever
// the handler made of the failed read.
void answerFailedBody(Response& res, const ConnectionBody& body) {
  if (body.failure() == BodyFailure::stalled) replaceWithError(res, "Request Timeout", 408);
  if (body.failure() == BodyFailure::tooLarge) replaceWithError(res, body.limits().tooLarge, 413);
}

// What became of one request: whether the connection may carry another, and whether the peer
// may still be sending a body that was not read.
struct served {
  bool keepOpen = false;
  bool unreadBody = false;
};

// Runs the handler on the request whose head `parser` has read, and replies.
served serveRequest(ConnectionSlot& slot, Inbox& in, RequestParser& parser, const Handler& handler,
                    const ServerLimits& limits) {
  const int socket = slot.fd();
  auto& msg = parser.get();
  auto req = requestOf(msg);
  if (!req) {
    refuse(socket, req.error());
    slot.endRequest();
    return {};
  }
  ConnectionBody body(slot, in, parser, limits.bodyStallTimeout);
  req->body = &body;
  Response res;
  handler(*req, res);
  answerFailedBody(res, body);

  const bool keepAlive = keepAliveRequested(msg, msg.version()) && body.complete() &&
                         body.failure() == BodyFailure::none && !slot.shuttingDown();
  const bool sent = sendReply(socket, *req, res, keepAlive, msg.version());
  const bool open = slot.endRequest();
  return {sent && keepAlive && open, !body.complete()};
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
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // Handlers bound their own bodies (an import may stream hundreds of MiB).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    Head got =
        readHead(in, parser, deadline, Clock::now() + limits.idleTimeout, limits.readHeaderTimeout);
    deadline.reset();
    if (auto refusal = headRefusal(got); !refusal.empty()) {
      refuse(socket, refusal);
      break;
    }
    if (got != Head::ok || !slot.startRequest()) break;
    const served outcome = serveRequest(slot, in, parser, handler, limits);
    unreadBody = outcome.unreadBody;
    if (!outcome.keepOpen) break;
  }
  ::shutdown(socket, SHUT_WR);
  if (unreadBody && !slot.shuttingDown()) drainBeforeClose(in);
  slot.close();
}

}  // namespace quillmere::http
