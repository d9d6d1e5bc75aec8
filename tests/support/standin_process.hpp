// Runs the quillmere-standin binary (the local stand-in of the music service) on a free
// loopback port for integration tests, and speaks HTTP to it: JSON POSTs as the companion
// sends them, and GET/DELETE for the stand-in's helper endpoints. Stopped with SIGTERM when
// destroyed (killed if it does not stop within 10 s).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {

class StandinProcess {
 public:
  explicit StandinProcess(std::vector<std::string> args = {});
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Whether it started and announced its port.
  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT", the companion's -origin

  // POST with "Content-Type: application/json" and, when `token` is not empty,
  // "Authorization: Bearer <token>".
  std::optional<RawReply> post(const std::string& path, const std::string& body,
                               const std::string& token = "") const;
  std::optional<RawReply> get(const std::string& path) const;
  std::optional<RawReply> del(const std::string& path) const;
  // Any request; `headers` are full lines, each ending in "\r\n".
  std::optional<RawReply> send(const std::string& method, const std::string& path,
                               const std::string& headers, const std::string& body) const;

  static std::string binary();

 private:
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace quillmere::test
