// The loopback HTTP/1.1 server: one thread per connection, so handlers may block for as long
// as their work takes (a folder dialog, a long upload, hours of audio).
//
// Per connection: the request header must arrive within 5 s of its first byte (of the
// connection's start, for the first request) and may be at most 1 MiB (else 431); there is no
// other time-out. Keep-alive, HEAD (headers only) and "Expect: 100-continue" (answered when
// the handler first reads the body) are handled here; handlers only fill a Response.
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
