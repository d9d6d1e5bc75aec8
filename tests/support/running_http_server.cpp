/*
 * Listens on port 0, a free port the system picks, before the serving thread starts; destruction
 * calls shutdown() first, since join() waits for serve() to return.
 */
#include "support/running_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace quillmere::test {

RunningHttpServer::RunningHttpServer(http::Handler handler, http::ServerLimits limits)
    : server_(std::move(handler), limits) {
  EXPECT_TRUE(server_.listen("127.0.0.1", 0));
  thread_ = std::thread([this] { (void)server_.serve(); });
}

RunningHttpServer::~RunningHttpServer() {
  server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  thread_.join();
}

}  // namespace quillmere::test
