/*
 * Speaks HTTP/1.1 over one loopback socket and parses the replies by hand. Received bytes gather
 * in buffer_: fill() appends what arrives before a deadline, and readOne() cuts one reply off the
 * front, leaving the rest for the next read. A failed connect leaves fd_ at -1, so connected()
 * should be checked before anything is sent.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace quillmere::test {

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // The kernel may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll() takes a negative timeout as "wait forever", so a passed deadline has to stop here.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawReply> RawConnection::read(bool head, std::chrono::milliseconds timeout) {
  return readOne(head, timeout, false);
}

std::optional<RawReply> RawConnection::readNext(std::chrono::milliseconds timeout) {
  return readOne(false, timeout, true);
}

std::optional<RawReply> RawConnection::readOne(bool head, std::chrono::milliseconds timeout,
                                               bool interim) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string head_text = buffer_.substr(0, end);
  // Bytes after the blank line stay buffered: they are the start of the body or of the next reply.
  buffer_.erase(0, end + 4);
  RawReply reply;
  size_t lineEnd = head_text.find("\r\n");
  std::string statusLine = head_text.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters: nine up to and including the space, then the three digits
  // read below.
  if (statusLine.size() < 12) return std::nullopt;
  reply.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // For an all-blank value the search gives npos, and erase then empties the string.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(name, value);
    }
    pos = e + 2;
  }
  if (reply.status >= 100 && reply.status < 200) {
    if (interim) return reply;  // an interim reply has no body
    // The next reply gets the full timeout again, not what is left of this one.
    return readOne(head, timeout, false);
  }
  size_t length = 0;
  bool untilClose = false;
  if (reply.hasHeader("content-length")) {
    length = std::stoul(reply.header("content-length"));
  } else if (reply.status != 204 && reply.status != 304) {
    untilClose = true;
  }
  // This must come before any body read: a HEAD reply may announce a Content-Length whose bytes
  // never arrive.
  if (head || reply.status == 204 || reply.status == 304) return reply;
  if (untilClose) {
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    buffer_.clear();
    return reply;
  }
  while (buffer_.size() < length)
    if (!fill(deadline)) return std::nullopt;
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

void RawConnection::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves a waiting byte for a later read. Unread data therefore counts as still open;
  // only end of stream or an error gives true.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::string request(const std::string& method, const std::string& target, const std::string& origin,
                    const std::string& extraHeaders) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:41485\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  r += extraHeaders;
  // The empty line ends the head, so extraHeaders must be whole lines, each with its own "\r\n".
  r += "\r\n";
  return r;
}

std::optional<RawReply> exchange(const std::string& bytes, bool head) {
  RawConnection c;
  if (!c.connected()) return std::nullopt;
  c.send(bytes);
  return c.read(head);
}

}  // namespace quillmere::test
