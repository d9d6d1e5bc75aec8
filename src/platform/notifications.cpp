#include "platform/notifications.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <memory>
#include <string>

#include "platform/app_icon.hpp"
#include "platform/glib_ptr.hpp"

namespace quillmere {
namespace {

constexpr const char* kApplicationName = "Quillmere";


struct PendingNotification {
  std::string title;
  std::string body;
};

// Runs on the main thread, inside the main loop.
void show(const PendingNotification& pending) {
  if (!notify_is_initted() && !notify_init(kApplicationName)) return;
  GCharPtr title(g_utf8_make_valid(pending.title.c_str(), -1));
  GCharPtr body(g_utf8_make_valid(pending.body.c_str(), -1));
  // A fresh object has no server id yet, so the server is asked for a new notification
  // (replaces_id 0) rather than an update of an earlier one.
  const std::string icon = installedAppIconName();
  GObjectPtr<NotifyNotification> notification(
      notify_notification_new(title.get(), body.get(), icon.empty() ? nullptr : icon.c_str()));
  notify_notification_set_hint(notification.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  GError* raw = nullptr;
  if (!notify_notification_show(notification.get(), &raw)) {
    GErrorPtr ignored(raw);
  }
}

void queueToMainLoop(std::unique_ptr<PendingNotification> pending) {
  std::unique_ptr<GSource, GSourceUnref> source(g_idle_source_new());
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        show(*static_cast<PendingNotification*>(data));
        return G_SOURCE_REMOVE;
      },
      pending.release(),
      [](gpointer data) {
        std::unique_ptr<PendingNotification> owned(static_cast<PendingNotification*>(data));
      });
  // Attaching is thread-safe and wakes the loop; work attached before the loop runs waits
  // for it.
  g_source_attach(source.get(), g_main_context_default());
}

}  // namespace

void Notifier::nativeNotify(std::string_view title, std::string_view body) const noexcept {
  try {
    const std::string titleText(title);
    const std::string bodyText(body);
    quillmere_notify(titleText.c_str(), bodyText.c_str());
  } catch (...) {
    // Out of memory: the notification is dropped like any other failure.
  }
}

void Notifier::quillmere_notify(const char* title, const char* body) const noexcept {
  if (!loopRuns_) return;
  try {
    queueToMainLoop(std::make_unique<PendingNotification>(
        PendingNotification{title ? title : "", body ? body : ""}));
  } catch (...) {
    // Out of memory: the notification is dropped like any other failure.
  }
}

}  // namespace quillmere
