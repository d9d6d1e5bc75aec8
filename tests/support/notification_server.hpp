// An org.freedesktop.Notifications server of the test's own on a given bus, standing in for
// the desktop's notification daemon. It records every Notify call it gets and either answers
// each at once or never answers at all (a hung daemon). Serves on a thread of its own;
// thread-safe to query; unanswered calls get an error when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quillmere::test {

struct NotifyCall {
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::optional<bool> suppressSound;  // absent when the hint was not sent as a boolean
  // The "image-data" hint: width, height and whether the pixel bytes match its rows (empty
  // when the hint was not sent as (iiibiiay)).
  std::optional<std::pair<int, int>> imageSize;
  bool imageBytesConsistent = false;
};

class NotificationServer {
 public:
  enum class Replies { atOnce, never };

  // `capabilities`: what GetCapabilities answers.
  static Result<std::unique_ptr<NotificationServer>> start(const std::string& busAddress,
                                                           Replies replies = Replies::atOnce,
                                                           std::vector<std::string> capabilities = {
                                                               "body"});
  NotificationServer() = default;  // not running: use start()
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<NotifyCall> calls() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::test
