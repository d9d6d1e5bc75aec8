// Scripted replies for tests (only when the stand-in runs with -scripted): per endpoint path,
// a queue of replies that the next requests to that path get instead of the real handling,
// after an optional delay or hold. An entry with a delay but no reply only slows the real
// handling. A held call waits until the test releases it, so that a test can change the
// companion's state while a request is out without racing a clock. Thread-safe. `stop` cuts
// every running delay and hold short, so that shutdown need not wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::standin {

struct ScriptedReply {
  std::optional<unsigned> Status;    // no status: the real handler answers (after the delay)
  std::optional<std::string> Error;  // body {"error": text}
  std::optional<std::string> Body;   // raw body, sent as it stands (wins over Error)
  std::string ContentType;           // for Body; "application/json" by default
  std::chrono::milliseconds Delay{0};
  bool Hold = false;  // wait for release() after the delay
};

class Script {
 public:
  void push(const std::string& path, ScriptedReply reply);
  std::optional<ScriptedReply> next(std::string_view path);
  void clear();
  // Waits for `delay`; false when stop() came first.
  bool pause(std::chrono::milliseconds delay);
  // Waits until release() is called after this call began; false when stop() came first.
  bool hold();
  // Lets every call held now go on; returns how many there were.
  std::size_t release();
  // How many calls are held now.
  std::size_t held();
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;
  std::size_t held_ = 0;
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queues_;
};

}  // namespace quillmere::standin
