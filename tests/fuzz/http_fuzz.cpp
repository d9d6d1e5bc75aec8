// Fuzz target for the request head and body readers, fed the way a client feeds them: the
// bytes arrive on a real socket and the connection loop serves them (head parsing, framing
// checks, counted and chunked bodies, trailers, "Expect: 100-continue", keep-alive) with a
// handler that reads each body to its end. The first input byte picks the size of the
// handler's reads, the rest is what the client sends before it stops sending.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.hpp"

namespace {

using namespace quillmere;

void readBodyAndAnswer(http::Request& req, http::Response& res, std::size_t piece) {
  std::vector<char> buffer(piece);
  std::size_t total = 0;
  for (;;) {
    auto n = req.body->read(buffer);
    if (!n) {
      res.status = 400;
      res.body = n.error().message;
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  res.set("Content-Type", "text/plain");
  res.body = std::string(req.header("Host")) + " " + req.path + " " + std::to_string(total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs would not fit the socket buffers the client writes into at once.
  if (size == 0 || size > 128 * 1024) return 0;
  const std::size_t piece = data[0] + 1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int client = fds[0];
  int buffer = 512 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent + 1 < size) {
    ssize_t n = ::send(client, data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  // The replies are read as they come, so that the server never waits for its client.
  std::thread drain([client] {
    char sink[16 * 1024];
    while (::recv(client, sink, sizeof sink, 0) > 0) {
    }
  });
  {
    http::ConnectionSlot slot(fds[1]);
    http::serveConnection(
        slot,
        [piece](http::Request& req, http::Response& res) { readBodyAndAnswer(req, res, piece); },
        http::ServerLimits{});
  }
  drain.join();
  ::close(client);
  return 0;
}
