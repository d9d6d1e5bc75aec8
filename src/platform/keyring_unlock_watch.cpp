#include "platform/keyring_unlock_watch.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>

#include "platform/glib_ptr.hpp"
#include "platform/private_main_context.hpp"

namespace quillmere {
namespace {

// The backstop for a Secret Service that changes Locked without a signal.
constexpr guint kRecheckSeconds = 30;

struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using BusPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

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

// A session bus connection of the watch's own, so that its signals are delivered to the
// watch's main context alone and it can be closed when the watch ends. Nothing without a bus:
// the re-check still runs.
BusPtr connectSessionBus() {
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr addressError(raw);
  if (!address) return nullptr;
  raw = nullptr;
  BusPtr bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  GErrorPtr connectError(raw);
  return bus;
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
  BusPtr bus = connectSessionBus();
  guint subscription = 0;
  if (bus) {
    // Any sender and any collection: the keyring's unique name is not known ahead, and a
    // change that is not the one waited for only costs a look-up.
    subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE, noteChange, &changed,
        nullptr);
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
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
}

}  // namespace quillmere
