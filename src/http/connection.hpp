// One accepted connection: the slot the server keeps to close it from outside, and the loop
// that reads requests, runs the handler and writes replies on the connection's own thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "http/http_server.hpp"

namespace quillmere::http {

// Shared between the connection's thread and the server. The socket is shut down from
// outside only while the connection waits for a request, never mid-reply.
class ConnectionSlot {
 public:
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

  // When the connection began waiting for its next request; nothing while it serves one or
  // once it is being closed.
  std::optional<std::chrono::steady_clock::time_point> idleSince();
  // From the server, to make room: closes the connection if it is still idle since `since`.
  bool closeIfIdleSince(std::chrono::steady_clock::time_point since);

 private:
  std::mutex m_;
  int fd_;
  bool busy_ = false;
  bool shuttingDown_ = false;
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::now();
};

void serveConnection(ConnectionSlot& slot, const Handler& handler, const ServerLimits& limits);

}  // namespace quillmere::http
