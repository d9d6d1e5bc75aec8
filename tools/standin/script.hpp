// Scripted replies for tests (only when the stand-in runs with -scripted): per endpoint path,
// a queue of replies that the next requests to that path get instead of the real handling,
// after an optional delay. An entry with a delay but no reply only slows the real handling.
// Thread-safe. `stop` cuts every running delay short, so that shutdown need not wait for it.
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
};

class Script {
 public:
  void push(const std::string& path, ScriptedReply reply);
  std::optional<ScriptedReply> next(std::string_view path);
  void clear();
  // Waits for `delay`; false when stop() came first.
  bool pause(std::chrono::milliseconds delay);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queues_;
};

}  // namespace quillmere::standin
