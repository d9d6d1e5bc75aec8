// A tiny HTTP/1.1 client over a raw loopback socket, so tests control every byte sent
// (missing Host, odd headers, half-sent requests) and see every byte of the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillmere::test {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port = 41485);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Ends the sending side (the peer reads end of stream) while replies can still be read.
  void finishSending();
  // Reads one final reply, passing over interim (1xx) ones; a HEAD reply has no body whatever
  // its Content-Length.
  std::optional<RawReply> read(bool head = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the next reply, interim ones included: a 100 Continue comes back as it is.
  std::optional<RawReply> readNext(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection within `timeout`.
  bool closedByPeer(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<RawReply> readOne(bool head, std::chrono::milliseconds timeout, bool interim);
  int fd_ = -1;
  std::string buffer_;
};

// A GET-style request with the usual allowed Host and the given Origin (omitted if empty).
std::string request(const std::string& method, const std::string& target, const std::string& origin,
                    const std::string& extraHeaders = "");

// One request on a fresh connection.
std::optional<RawReply> exchange(const std::string& bytes, bool head = false);

}  // namespace quillmere::test
