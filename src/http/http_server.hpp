// The http layer: the loopback HTTP/1.1 server and what it is made of (connections, framing,
// router, replies, ranges, multipart, sniffing). It uses only util: no handler, no server
// record; the web layer brings those.
//
// The loopback HTTP/1.1 server: one thread per connection, so handlers may block for as long
// as their work takes (a folder dialog, a long upload, hours of audio).
//
// Per connection: the request header must arrive within 5 s of its first byte (of the
// connection's start, for the first request) and may be at most 1 MiB (else 431); a kept-alive
// connection may wait 75 s for its next request. A request body that makes no progress for
// 5 s (or its route's own time, BodyLimits) is answered 408 and the connection closed; replies
// have no time-out. At most 512 connections are open: past that the one that has waited on its
// peer for longest, idle or stalled in a body, is closed, or, when every one is working, the
// newcomer is answered 503 and closed. Keep-alive, HEAD (headers only) and
// "Expect: 100-continue" (answered when the handler first reads the body) are handled here;
// handlers only fill a Response.
// `shutdown` closes the listener and idle connections and waits for busy ones until the
// deadline. Thread-safe: serve() on one thread, shutdown() from any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "util/error.hpp"

namespace quillmere::http {

struct ServerLimits {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::size_t headerLimit = 1 << 20;
  std::chrono::milliseconds idleTimeout{75000};  // between requests on a kept-alive connection
  // A body read that receives nothing for this long ends the request, unless its route
  // sets a time of its own.
  std::chrono::milliseconds bodyStallTimeout{5000};
  std::size_t maxConnections = 512;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 address ("127.0.0.1", 41485). The error reads like
  // "listen tcp 127.0.0.1:41485: bind: Address already in use".
  Status listen(std::string_view host, std::uint16_t port);
  std::uint16_t port() const;

  // Accepts connections until shutdown (then returns success) or until accepting fails.
  Status serve();

  // Returns true when every connection ended before the deadline.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::http
