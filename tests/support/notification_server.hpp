// A notification server of a test's own: an org.freedesktop.Notifications peer on a given
// bus that records every Notify call it gets, and answers the other methods as a small server
// does. Calls are answered on the peer's own thread; calls() may be read from any thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_peer.hpp"
#include "util/error.hpp"

namespace quillmere::test {

struct NotifyCall {
  std::string appName;
  guint32 replacesId = 0;
  std::string summary;
  std::string body;
  std::optional<bool> suppressSound;  // absent when the hint was not sent as a boolean
};

// Owns org.freedesktop.Notifications on the bus and answers on a thread of its own.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& address);

  const Status& started() const { return started_; }
  std::vector<NotifyCall> calls() const;

 private:
  void answer(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation);
  guint32 record(GVariant* parameters);

  Status started_;
  mutable std::mutex mu_;
  std::vector<NotifyCall> calls_;
  std::unique_ptr<BusPeer> peer_;  // last: its thread stops before the rest goes
};

}  // namespace quillmere::test
