/*
 * One mutex guards the flags and times by which the connection's thread and the server agree on
 * who ends the connection. Requests run between startRequest and endRequest, and false from either
 * reports that shutdown has begun. Shutting the socket down wakes a blocked read, while the
 * descriptor is released only in close.
 */
#include "http/connection_slot.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace quillmere::http {

int ConnectionSlot::fd() const {
  MutexLock lock(m_);
  return fd_;
}

void ConnectionSlot::beginShutdown() {
  MutexLock lock(m_);
  shuttingDown_ = true;
  if (!busy_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ConnectionSlot::startRequest() {
  MutexLock lock(m_);
  if (shuttingDown_) return false;
  busy_ = true;
  return true;
}

bool ConnectionSlot::endRequest() {
  MutexLock lock(m_);
  busy_ = false;
  bodyWaitSince_.reset();
  idleSince_ = Clock::now();
  return !shuttingDown_;
}

void ConnectionSlot::awaitBody(Clock::time_point since) {
  MutexLock lock(m_);
  bodyWaitSince_ = since;
}

void ConnectionSlot::bodyArrived() {
  MutexLock lock(m_);
  bodyWaitSince_.reset();
}

std::optional<ConnectionSlot::Clock::time_point> ConnectionSlot::stalledSince() {
  MutexLock lock(m_);
  if (shuttingDown_) return std::nullopt;
  if (busy_) return bodyWaitSince_;
  return idleSince_;
}

bool ConnectionSlot::closeIfStalledSince(Clock::time_point since) {
  MutexLock lock(m_);
  if (shuttingDown_ || fd_ < 0) return false;
  // An empty bodyWaitSince_ is unequal to any time, so a busy connection that is no longer waiting
  // is left alone.
  if (busy_ ? bodyWaitSince_ != since : idleSince_ != since) return false;
  shuttingDown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

bool ConnectionSlot::shuttingDown() {
  MutexLock lock(m_);
  return shuttingDown_;
}

void ConnectionSlot::close() {
  MutexLock lock(m_);
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close, such as the destructor's, does nothing.
  fd_ = -1;
}

}  // namespace quillmere::http
