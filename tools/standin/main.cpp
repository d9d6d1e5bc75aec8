// quillmere-standin: a local stand-in of the music service's companion endpoints, for
// integration tests and demos. Prints "listening 127.0.0.1:PORT" as its first line of
// standard output once it accepts connections; stops on SIGINT or SIGTERM.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http/http_server.hpp"
#include "options.hpp"
#include "routes.hpp"
#include "util/log.hpp"
#include "util/stop_signal.hpp"
#include "web_pages.hpp"

using namespace quillmere;

namespace {

void waitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = standin::parseOptions(args);
  if (auto* usage = std::get_if<standin::Usage>(&parsed)) {
    std::fputs(usage->message.c_str(), stderr);
    return usage->exitStatus;
  }
  const auto& options = std::get<standin::Options>(parsed);

  // Every connection has a thread of its own, and glibc would give each its own heap: the
  // batches of a large upload, parsed on one thread after another, would leave their freed
  // pages in a dozen heaps (300 MiB after 100,000 records, against 130 MiB with two heaps).
  mallopt(M_ARENA_MAX, 2);
  // Replies of every song's state run to megabytes and are freed at once; a fixed threshold
  // keeps blocks that large in mappings of their own, given back when freed, where glibc
  // would otherwise raise its threshold past them and keep their pages in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  StopSignal stop;  // first, so that every later thread has the signals blocked
  standin::Service service{standin::Store(options.matchingPolls), {}, options.scripted};
  const http::Router router = [&] {
    http::Router r = standin::buildRouter(service);
    standin::addWebPages(r, options.webFolder);
    return r;
  }();
  http::HttpServer server(
      [&router](http::Request& req, http::Response& res) { router.serve(req, res); });
  if (auto listening = server.listen("127.0.0.1", options.port); !listening) {
    logLine(listening.error().message);
    return 1;
  }
  std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  std::thread serving([&] {
    if (auto served = server.serve(); !served)
      logLine("stand-in stopped: " + served.error().message);
    stop.stop();
  });
  waitForStop(stop.token());
  service.script.stop();
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  serving.join();
  return 0;
}
