#include "support/standin_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace quillmere::test {
namespace {

// The first line of the child's output, read until `deadline`.
std::string firstLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to the deadline check while the child is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reading single bytes takes nothing beyond the newline from the child's output.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  // A line without its newline is dropped, so a port number cut short is never parsed.
  return {};
}

}  // namespace

std::string StandinProcess::binary() {
  return QUILLMERE_STANDIN_BINARY;
}

StandinProcess::StandinProcess(std::vector<std::string> args) {
  args.insert(args.begin(), binary());
  auto child = ChildProcess::spawnCapturingOutput(args);
  if (!child) return;
  child_.emplace(std::move(*child));
  std::string line =
      firstLine(child_->output(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
  constexpr std::string_view prefix = "listening 127.0.0.1:";
  if (line.starts_with(prefix))
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

StandinProcess::~StandinProcess() {
  // After a failed spawn there is no process to signal or wait for.
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  child_->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

std::string StandinProcess::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::optional<RawReply> StandinProcess::send(const std::string& method, const std::string& path,
                                             const std::string& headers,
                                             const std::string& body) const {
  RawConnection c(port_);
  if (!c.connected()) return std::nullopt;
  // With empty headers the last "\r\n" directly follows the Content-Length line and ends the head.
  c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
  return c.read(method == "HEAD", std::chrono::seconds(30));
}

std::optional<RawReply> StandinProcess::post(const std::string& path, const std::string& body,
                                             const std::string& token) const {
  std::string headers = "Content-Type: application/json\r\n";
  if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
  return send("POST", path, headers, body);
}

std::optional<RawReply> StandinProcess::get(const std::string& path) const {
  return send("GET", path, "", "");
}

std::optional<RawReply> StandinProcess::del(const std::string& path) const {
  return send("DELETE", path, "", "");
}

}  // namespace quillmere::test
