// Desktop notifications through the session's org.freedesktop.Notifications service. Each
// notification is new (it never replaces an earlier one), asks the server not to play a sound
// and carries the companion's icon.
//
// Thread rules: a Notifier is made on the main thread and never changes afterwards, so any
// thread may call it (copies share one bus connection). Posting copies the texts, queues the
// work to the default GLib main context (the loop runMainLoop runs on the main thread) and
// returns at once. There the Notify call is only sent: its reply comes back to the loop later
// and is dropped, so a notification server that is slow or never answers never holds up the
// loop or shutdown. Every failure (no session bus, no notification server, an error from the
// server) is dropped without a trace. Before each Notify the server's capabilities are asked
// for (also without waiting): one that reads markup in bodies ("body-markup") gets the body
// with "&", "<" and ">" escaped, so that it shows the text as written.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmere {

class Notifier {
 public:
  // Whether the main thread will run the GLib main loop. Without it (headless) nothing would
  // ever take the queued work, so such a Notifier does nothing at all.
  enum class MainLoop { runs, absent };

  // With a loop, connects to the session bus (GLib's shared connection); without a bus the
  // Notifier does nothing.
  explicit Notifier(MainLoop loop);

  // Posts one notification. Returns at once and never fails.
  void nativeNotify(std::string_view title, std::string_view body) const noexcept;

  // The same with NUL-terminated UTF-8 texts, copied before the call returns. Bytes that are
  // not UTF-8 are shown as U+FFFD: D-Bus only carries valid UTF-8.
  void quillmere_notify(const char* title, const char* body) const noexcept;

  // Asks for permission to notify. The desktop notification service has no permission step,
  // so this does nothing.
  void quillmere_enable_notifications() const noexcept {}

  // Notifications posted and not yet sent to the server (none once the loop has sent them).
  std::size_t inFlight() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;  // null: nothing is ever posted
};

}  // namespace quillmere
