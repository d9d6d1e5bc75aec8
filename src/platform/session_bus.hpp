// A session bus connection of the caller's own, closed when it goes: signals subscribed on it
// reach only the caller's main context, and nothing outlives the operation that opened it.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace quillmere {

struct SessionBusClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using SessionBusPtr = std::unique_ptr<GDBusConnection, SessionBusClose>;

// Nothing when the session has no bus, or it cannot be reached.
SessionBusPtr connectSessionBus();

}  // namespace quillmere
