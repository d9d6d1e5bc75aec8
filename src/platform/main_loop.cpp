/*
 * Runs a loop on GLib's default context; a stop request becomes a high-priority source that the
 * loop itself dispatches to quit.
 */
#include "platform/main_loop.hpp"

#include <glib.h>

#include <memory>

namespace quillmere {

void runMainLoop(std::stop_token stop) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                g_main_loop_unref);
  // Declared after `loop`, so destroyed before it: the callback never sees a freed loop. A stop
  // already requested queues the quit right here.
  std::stop_callback onStop(stop, [raw = loop.get()] { queueQuit(raw); });
  g_main_loop_run(loop.get());
}

void queueQuit(GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, g_main_loop_get_context(loop));
  g_source_unref(source);
}

}  // namespace quillmere
