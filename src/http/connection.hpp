// One accepted connection: the slot the server keeps to close it from outside, and the loop
// that reads requests, runs the handler and writes replies on the connection's own thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "http/http_server.hpp"

namespace quillmere::http {

// Shared between the connection's thread and the server. The socket is shut down from
// outside only while the connection waits on its peer (for a request, or for more of a request
// body), never mid-reply.
class ConnectionSlot {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionSlot(int fd) : fd_(fd) {}
  ~ConnectionSlot() { close(); }

  int fd() const { return fd_; }
  // From the server: closes an idle connection now and a busy one after its reply.
  void beginShutdown();
  // From the connection: marks it busy; false when the server is shutting down.
  bool startRequest();
  // False when the server began shutting down meanwhile.
  bool endRequest();
  bool shuttingDown();
  void close();

  // From the connection, around each wait for more of a request body: the peer has sent
  // nothing since `since`.
  void awaitBody(Clock::time_point since);
  void bodyArrived();

  // Since when the connection has waited on its peer without receiving anything: idle between
  // requests (or before the first), or stalled in a request body. Nothing while it reads, runs
  // a handler or replies, or once it is being closed.
  std::optional<Clock::time_point> stalledSince();
  // From the server, to make room: closes the connection if it still waits as it did at
  // `since`. A handler waiting for that body then reads a closed connection.
  bool closeIfStalledSince(Clock::time_point since);

 private:
  std::mutex m_;
  int fd_;
  bool busy_ = false;
  bool shuttingDown_ = false;
  Clock::time_point idleSince_ = Clock::now();
  std::optional<Clock::time_point> bodyWaitSince_;
};

void serveConnection(ConnectionSlot& slot, const Handler& handler, const ServerLimits& limits);

}  // namespace quillmere::http
