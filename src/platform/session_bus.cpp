/*
 * Looks up the session bus address and opens a new connection to it, bypassing GLib's shared one.
 */
#include "platform/session_bus.hpp"

#include "platform/glib_ptr.hpp"

namespace quillmere {

SessionBusPtr connectSessionBus() {
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr addressError(raw);
  if (!address) return nullptr;
  raw = nullptr;
  // The message-bus flag makes GLib send the Hello call that a bus expects first.
  SessionBusPtr bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  GErrorPtr connectError(raw);
  return bus;
}

}  // namespace quillmere
