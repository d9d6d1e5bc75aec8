/*
 * Hands a request body to the handler piece by piece, using bytes already held in the inbox before
 * waiting on the socket. After an optional limit, the handler calls read until it gives 0; read
 * picks counted or chunked decoding, and both wait through waitForPeer and turn a failed wait into
 * an error through awaitMore. A failure stays in failure_: later reads fail, and the connection
 * uses it to choose the reply and whether to stay open.
 */
#include "http/connection_body.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include "http/socket_send.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

ConnectionBody::ConnectionBody(ConnectionSlot& slot, Inbox& in, RequestParser& parser,
                               std::chrono::milliseconds stall)
    : slot_(slot), in_(in), parser_(parser) {
  limits_.maxBytes = std::numeric_limits<std::uint64_t>::max();
  limits_.stall = stall;
  auto expect = parser_.get()[bhttp::field::expect];
  expectContinue_ = beast::iequals(expect, "100-continue") && !parser_.is_done();
  if (!parser_.chunked()) remaining_ = parser_.content_length_remaining().value_or(0);
}

Status ConnectionBody::limit(const BodyLimits& limits) {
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

Result<std::size_t> ConnectionBody::read(std::span<char> into) {
  if (failure_ != BodyFailure::none) return fail("the request body was not read to its end");
  // An empty buffer also gives 0, so 0 means the end only when there was room to fill.
  if (into.empty() || complete()) return 0;
  if (expectContinue_) {
    // Cleared before sending, so the line goes out at most once, and only when the handler really
    // reads. A body refused by its declared length fails above and is never invited.
    expectContinue_ = false;
    std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!sendAll(slot_.fd(), line)) return broken("broken pipe");
  }
  return parser_.chunked() ? readChunked(into) : readCounted(into);
}

// A chunked body is complete only once its closing chunk is parsed, which may take one more read
// after the last data.
bool ConnectionBody::complete() const {
  return parser_.chunked() ? parser_.is_done() : remaining_ == 0;
}

std::optional<std::unexpected<Error>> ConnectionBody::awaitMore(Inbox::Got got) {
  if (got == Inbox::Got::data) return std::nullopt;
  if (got == Inbox::Got::timedOut) {
    failure_ = BodyFailure::stalled;
    return fail("the request body stopped arriving");
  }
  if (got == Inbox::Got::closed) return broken("unexpected EOF");
  return broken(std::strerror(errno));
}

template <class Wait>
Inbox::Got ConnectionBody::waitForPeer(Wait&& wait) {
  slot_.awaitBody(lastArrival_);
  // The deadline starts afresh with each wait, so it bounds silence, not the whole transfer.
  Inbox::Got got = wait(Clock::now() + limits_.stall);
  // Kept across bodyArrived, because awaitMore builds its message from errno.
  const int err = errno;
  slot_.bodyArrived();
  errno = err;
  if (got == Inbox::Got::data) lastArrival_ = Clock::now();
  return got;
}

Result<std::size_t> ConnectionBody::readCounted(std::span<char> into) {
  // Never asks past the body's end: with 10 bytes remaining and a 4096-byte buffer it takes 10,
  // leaving the next request's bytes alone.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
  auto held = in_.held();
  std::size_t n = 0;
  if (!held.empty()) {
    n = std::min(want, held.size());
    std::memcpy(into.data(), held.data(), n);
    in_.consume(n);
  } else {
    auto got = waitForPeer(
        [&](Clock::time_point deadline) { return in_.receiveInto(into.first(want), deadline, n); });
    if (auto failed = awaitMore(got)) return *failed;
  }
  remaining_ -= n;
  return n;
}

Result<std::size_t> ConnectionBody::readChunked(std::span<char> into) {
  while (!parser_.is_done()) {
    // Beast decodes straight into the caller's buffer and moves these two fields as it writes, so
    // each round sets them again.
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
    // The size field now holds the unused room: 4096 offered and 4000 left means 96 decoded bytes.
    std::size_t n = into.size() - parser_.get().body().size;
    if (n > 0) return n;
    if (parser_.is_done()) break;
    // Waits only when parsing cannot advance on what is held; otherwise the next round parses the
    // rest.
    if (used == 0 || in_.held().empty()) {
      auto got = waitForPeer([&](Clock::time_point deadline) { return in_.receive(deadline); });
      if (auto failed = awaitMore(got)) return *failed;
    }
  }
  return 0;
}

std::unexpected<Error> ConnectionBody::broken(std::string message) {
  failure_ = BodyFailure::broken;
  return fail(std::move(message));
}

}  // namespace quillmere::http
