// The body of the request a connection is serving, read for the handler. A body of known
// length is read straight from the socket into the caller's memory; a chunked one goes
// through the parser. Each wait for more of it ends after the stall time-out, and is shown to
// the server, through the connection's slot, as a stalled connection that may be closed to
// make room.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/connection_slot.hpp"
#include "http/inbox.hpp"
#include "http/request.hpp"

namespace quillmere::http {

// A request parser whose body lands in memory the reader names, piece by piece.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Why a request body could not be read to its end.
enum class BodyFailure { none, broken, tooLarge, stalled };

class ConnectionBody final : public BodySource {
 public:
  // The body of the request whose head `parser` has read; the bytes behind the head are in `in`.
  ConnectionBody(ConnectionSlot& slot, Inbox& in, RequestParser& parser,
                 std::chrono::milliseconds stall);

  Status limit(const BodyLimits& limits) override;
  Result<std::size_t> read(std::span<char> into) override;

  bool complete() const;
  BodyFailure failure() const { return failure_; }
  const BodyLimits& limits() const { return limits_; }

 private:
  using Clock = Inbox::Clock;

  // What a wait for more of the body came to: nothing when data came, else the read's error.
  std::optional<std::unexpected<Error>> awaitMore(Inbox::Got got);

  // Runs one wait for the peer, shown to the server as the connection stalled since the last
  // bytes came.
  template <class Wait>
  Inbox::Got waitForPeer(Wait&& wait);

  Result<std::size_t> readCounted(std::span<char> into);
  Result<std::size_t> readChunked(std::span<char> into);
  std::unexpected<Error> broken(std::string message);

  ConnectionSlot& slot_;
  Inbox& in_;
  RequestParser& parser_;
  BodyLimits limits_;
  std::uint64_t remaining_ = 0;
  bool expectContinue_ = false;
  BodyFailure failure_ = BodyFailure::none;
  Clock::time_point lastArrival_ = Clock::now();
};

}  // namespace quillmere::http
