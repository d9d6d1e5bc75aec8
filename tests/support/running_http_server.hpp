// An HttpServer on a loopback port of its own, serving on its own thread from construction
// until the end of the scope, for tests of the connection code over real sockets.
#pragma once

#include <cstdint>
#include <thread>

#include "http/http_server.hpp"

namespace quillmere::test {

class RunningHttpServer {
 public:
  RunningHttpServer(http::Handler handler, http::ServerLimits limits);
  // Shuts the server down, giving open connections five seconds to finish.
  ~RunningHttpServer();
  RunningHttpServer(const RunningHttpServer&) = delete;
  RunningHttpServer& operator=(const RunningHttpServer&) = delete;

  std::uint16_t port() const { return server_.port(); }

 private:
  http::HttpServer server_;
  std::thread thread_;
};

}  // namespace quillmere::test
