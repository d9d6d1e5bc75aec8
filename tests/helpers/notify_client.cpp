// Posts notifications through the companion's Notifier in a process of its own, so every
// test run gets a fresh session-bus connection (GLib keeps the shared one for the life of the
// process). Runs the main loop until every notification posted was sent, flushes what was
// sent on the bus, then exits 0.
//
//   notify_client --bus ADDRESS [--show TITLE BODY | --headless TITLE BODY]...
//
// --show posts through a Notifier whose main loop runs, --headless through one without; the
// posts are made in order from a thread other than the one running the loop.
#include <gio/gio.h>
#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/main_loop.hpp"
#include "platform/notifications.hpp"

namespace {

int usage() {
  std::fputs("usage: notify_client --bus ADDRESS [--show|--headless TITLE BODY]...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--bus" || (argc - 3) % 3 != 0) return usage();
  // Before anything connects: GLib finds the bus through the environment.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", argv[2], 1);

  const quillmere::Notifier shown(quillmere::Notifier::MainLoop::runs);
  const quillmere::Notifier headless(quillmere::Notifier::MainLoop::absent);
  for (int i = 3; i < argc; i += 3) {
    std::string_view kind = argv[i];
    if (kind != "--show" && kind != "--headless") return usage();
  }
  std::thread poster([&] {
    for (int i = 3; i < argc; i += 3) {
      const auto& notifier = std::string_view(argv[i]) == "--show" ? shown : headless;
      notifier.nativeNotify(argv[i + 1], argv[i + 2]);
    }
  });
  poster.join();

  // The lowest priority: this runs only once nothing queued before it is left to run.
  std::stop_source stop;
  std::unique_ptr<GSource, decltype(&g_source_unref)> done(g_idle_source_new(), g_source_unref);
  g_source_set_priority(done.get(), G_PRIORITY_LOW);
  g_source_set_callback(
      done.get(),
      [](gpointer source) -> gboolean {
        static_cast<std::stop_source*>(source)->request_stop();
        return G_SOURCE_REMOVE;
      },
      &stop, nullptr);
  g_source_attach(done.get(), g_main_context_default());
  quillmere::runMainLoop(stop.get_token());
  // Each Notify waits for the server's capabilities: run the loop until every one is sent.
  while (shown.inFlight() > 0) g_main_context_iteration(nullptr, TRUE);
  // The Notify calls are only queued on the connection; make sure they left the process.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return 0;
}
