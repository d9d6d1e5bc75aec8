#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <string_view>
#include <thread>

#include "http/connection.hpp"
#include "util/mutex.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::http {

struct HttpServer::Shared {
  Handler handler;
  ServerLimits limits;
  UniqueFd listener;
  std::uint16_t port = 0;

  // Taken before a connection slot's own lock, never while holding one.
  Mutex m;
  std::condition_variable_any allGone;
  bool stopping GUARDED_BY(m) = false;
  std::list<std::shared_ptr<ConnectionSlot>> connections GUARDED_BY(m);
};

HttpServer::HttpServer(Handler handler, ServerLimits limits) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->limits = limits;
}

HttpServer::~HttpServer() {
  shutdown(std::chrono::steady_clock::now());
}

Status HttpServer::listen(std::string_view host, std::uint16_t port) {
  std::string where = "listen tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1)
    return fail(where + "invalid address");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError(where + "socket", "", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return systemError(where + "bind", "", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return systemError(where + "listen", "", errno);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  shared_->port = ntohs(addr.sin_port);
  shared_->listener = std::move(fd);
  return {};
}

std::uint16_t HttpServer::port() const {
  return shared_->port;
}

namespace {

// With `shared.m` held: whether one more connection may be served, closing the connection
// that has waited on its peer for longest (idle, or stalled in a request body) when the open
// ones reach the cap. Connections already being closed no longer count.
bool makeRoom(HttpServer::Shared& shared) REQUIRES(shared.m) {
  std::size_t open = 0;
  std::shared_ptr<ConnectionSlot> oldest;
  std::chrono::steady_clock::time_point oldestSince{};
  for (const auto& c : shared.connections) {
    if (c->shuttingDown()) continue;
    ++open;
    auto since = c->stalledSince();
    if (since && (!oldest || *since < oldestSince)) {
      oldest = c;
      oldestSince = *since;
    }
  }
  if (open < shared.limits.maxConnections) return true;
  return oldest && oldest->closeIfStalledSince(oldestSince);
}

// Every connection is busy: the newcomer learns so at once. The reply is far smaller than an
// empty socket's buffer, so the send never waits.
void refuseBusy(int fd) {
  constexpr std::string_view reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

Status HttpServer::serve() {
  auto shared = shared_;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int fd = ::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        MutexLock lock(shared->m);
        if (shared->stopping) return {};
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again, as a busy server must.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return systemError("accept tcp " + std::string("127.0.0.1:") + std::to_string(shared->port),
                         "", err);
    }
    backoff = std::chrono::milliseconds(5);
    auto slot = std::make_shared<ConnectionSlot>(fd);
    std::list<std::shared_ptr<ConnectionSlot>>::iterator pos;
    {
      MutexLock lock(shared->m);
      if (shared->stopping) continue;  // slot's destructor closes the socket
      if (!makeRoom(*shared)) {
        refuseBusy(fd);
        continue;
      }
      pos = shared->connections.insert(shared->connections.end(), slot);
    }
    auto finished = [shared, pos] {
      MutexLock lock(shared->m);
      shared->connections.erase(pos);
      if (shared->connections.empty()) shared->allGone.notify_all();
    };
    try {
      std::thread([shared, slot, finished] {
        serveConnection(*slot, shared->handler, shared->limits);
        finished();
      }).detach();
    } catch (const std::system_error&) {
      slot->close();
      finished();
    }
  }
}

bool HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(shared_->m);
  if (!shared_->stopping) {
    shared_->stopping = true;
    // Wakes a blocked accept(); the serving thread then sees `stopping` and returns.
    if (shared_->listener) ::shutdown(shared_->listener.get(), SHUT_RDWR);
    for (auto& c : shared_->connections) c->beginShutdown();
  }
  return shared_->allGone.wait_until(
      lock, deadline, [&]() REQUIRES(shared_->m) { return shared_->connections.empty(); });
}

}  // namespace quillmere::http
