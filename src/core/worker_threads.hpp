// The threads of the background workers. Destroying the set fires their stop signal and
// joins them, so no worker outlives the record it works on. Not thread-safe: started and
// destroyed by the owner of the record.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillmere {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() {
    stop_.request_stop();
    for (auto& t : threads_) t.join();
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a thread of its own; `stop` is the signal the work ends on.
  void start(std::stop_source stop, std::function<void()> work) {
    stop_ = std::move(stop);
    threads_.emplace_back(std::move(work));
  }

 private:
  std::stop_source stop_{std::nostopstate};
  std::vector<std::thread> threads_;
};

}  // namespace quillmere
