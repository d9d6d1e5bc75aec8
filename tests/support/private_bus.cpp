/*
 * Writes a dbus-daemon configuration into a temporary folder, spawns the daemon on it and tries
 * real client connections until one succeeds, so the returned bus can be used at once. The folder
 * holds the socket and the configuration and moves into the object together with the process;
 * members are destroyed in reverse order, so the daemon goes before its folder.
 */
#include "support/private_bus.hpp"

#include <gio/gio.h>

#include <fstream>

#include "support/companion_process.hpp"

namespace quillmere::test {
namespace {

// Goes through authentication and the bus's Hello call, so a socket that merely exists does not
// count as ready.
bool acceptsConnections(const std::string& address) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> connection(
      g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw),
      g_object_unref);
  // Failed attempts are expected while the daemon starts, so the error is freed without being
  // reported.
  std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
  if (!connection) return false;
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return true;
}

}  // namespace

PrivateBus::PrivateBus(std::unique_ptr<TempDir> dir, ChildProcess daemon, std::string address)
    : dir_(std::move(dir)), daemon_(std::move(daemon)), address_(std::move(address)) {}

Result<PrivateBus> PrivateBus::start() {
  auto dir = std::make_unique<TempDir>();
  const auto socket = *dir / "bus";
  const auto config = *dir / "bus.conf";
  // The unnamed stream closes at the end of this statement, so the whole file is written before
  // the daemon is spawned to read it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << socket.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  auto daemon =
      ChildProcess::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork"});
  if (!daemon) return std::unexpected(daemon.error());
  std::string address = "unix:path=" + socket.string();
  if (!eventually([&] { return acceptsConnections(address); }, std::chrono::seconds(30)))
    return fail("dbus-daemon did not start listening on " + address);
  return PrivateBus(std::move(dir), std::move(*daemon), std::move(address));
}

}  // namespace quillmere::test
