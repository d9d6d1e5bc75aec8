// The slot the server keeps for each accepted connection, to see from outside whether it
// waits on its peer and to close it: at shutdown, or to make room for a newcomer.
#pragma once

#include <chrono>
#include <optional>

#include "util/mutex.hpp"

namespace quillmere::http {

// Shared between the connection's thread and the server. The socket is shut down from
// outside only while the connection waits on its peer (for a request, or for more of a request
// body), never mid-reply.
class ConnectionSlot {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionSlot(int fd) : fd_(fd) {}
  ~ConnectionSlot() { close(); }

  int fd() const EXCLUDES(m_);
  // From the server: closes an idle connection now and a busy one after its reply.
  void beginShutdown() EXCLUDES(m_);
  // From the connection: marks it busy; false when the server is shutting down.
  bool startRequest() EXCLUDES(m_);
  // False when the server began shutting down meanwhile.
  bool endRequest() EXCLUDES(m_);
  bool shuttingDown() EXCLUDES(m_);
  void close() EXCLUDES(m_);

  // From the connection, around each wait for more of a request body: the peer has sent
  // nothing since `since`.
  void awaitBody(Clock::time_point since) EXCLUDES(m_);
  void bodyArrived() EXCLUDES(m_);

  // Since when the connection has waited on its peer without receiving anything: idle between
  // requests (or before the first), or stalled in a request body. Nothing while it reads, runs
  // a handler or replies, or once it is being closed.
  std::optional<Clock::time_point> stalledSince() EXCLUDES(m_);
  // From the server, to make room: closes the connection if it still waits as it did at
  // `since`. A handler waiting for that body then reads a closed connection.
  bool closeIfStalledSince(Clock::time_point since) EXCLUDES(m_);

 private:
  mutable Mutex m_;
  int fd_ GUARDED_BY(m_);
  bool busy_ GUARDED_BY(m_) = false;
  bool shuttingDown_ GUARDED_BY(m_) = false;
  Clock::time_point idleSince_ GUARDED_BY(m_) = Clock::now();
  std::optional<Clock::time_point> bodyWaitSince_ GUARDED_BY(m_);
};

}  // namespace quillmere::http
