// The stop signal: fires on the first SIGINT or SIGTERM, or when `stop()` is called. Once it
// has fired, a further SIGINT or SIGTERM ends the process at once with the default action.
//
// Construct it on the main thread before any other thread exists: it blocks both signals in
// the calling thread (and so in every thread created afterwards) and receives them on a
// thread of its own through a signalfd.
#pragma once

#include <stop_token>
#include <thread>

#include "util/unique_fd.hpp"

namespace quillmere {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source source() const { return source_; }
  // Fires the signal; harmless to call more than once, from any thread.
  void stop() { source_.request_stop(); }

 private:
  void run();

  std::stop_source source_;
  UniqueFd signals_;
  UniqueFd quit_;  // eventfd that ends the signal thread
  std::thread thread_;
};

}  // namespace quillmere
