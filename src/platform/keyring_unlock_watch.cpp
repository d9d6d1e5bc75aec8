#include "platform/keyring_unlock_watch.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/glib_ptr.hpp"
#include "platform/private_main_context.hpp"
#include "platform/session_bus.hpp"

namespace quillmere {
namespace {

// The backstop for a Secret Service that changes Locked without a signal.
constexpr guint kRecheckSeconds = 30;

struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

void noteChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                gpointer changed) {
  static_cast<std::atomic<bool>*>(changed)->store(true);
}

gboolean noteRecheck(gpointer changed) {
  static_cast<std::atomic<bool>*>(changed)->store(true);
  return G_SOURCE_CONTINUE;
}

}  // namespace

KeyringUnlockWatch::KeyringUnlockWatch(std::function<bool()> stillLocked,
                                       std::function<bool()> unlocked)
    : stillLocked_(std::move(stillLocked)),
      unlocked_(std::move(unlocked)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The thread is asked to stop and joined by its own destructor.
KeyringUnlockWatch::~KeyringUnlockWatch() = default;

void KeyringUnlockWatch::run(std::stop_token stop) {
  PrivateMainContext context;
  std::atomic<bool> changed{false};
  // A connection of the watch's own delivers its signals to this context alone; without a
  // bus the re-check still runs.
  SessionBusPtr bus = connectSessionBus();
  std::vector<guint> subscriptions;
  if (bus) {
    // Any sender and any collection: the keyring's unique name is not known ahead, and a
    // change that is not the one waited for only costs a look-up. A collection unlocked at
    // run time says so in PropertiesChanged; one loaded locked from disk may only announce the
    // items it then reads (ItemCreated, ItemChanged) and itself (CollectionChanged).
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE, noteChange, &changed,
        nullptr));
    for (const char* interface :
         {"org.freedesktop.Secret.Collection", "org.freedesktop.Secret.Service"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          bus.get(), nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          noteChange, &changed, nullptr));
    }
  }
  {
    std::unique_ptr<GSource, SourceDestroy> recheck(g_timeout_source_new_seconds(kRecheckSeconds));
    g_source_set_callback(recheck.get(), noteRecheck, &changed, nullptr);
    g_source_attach(recheck.get(), context.get());
    std::stop_callback wake(stop, [&context] { g_main_context_wakeup(context.get()); });

    while (!stop.stop_requested()) {
      // Cleared before the look-up: a change during it is seen by the next wait.
      changed = false;
      if (!stillLocked_() && unlocked_()) break;
      while (!changed && !stop.stop_requested()) g_main_context_iteration(context.get(), TRUE);
    }
  }
  for (const guint subscription : subscriptions)
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
}

}  // namespace quillmere
