// A fresh GLib main context made the calling thread's default for the life of the object, so
// that whatever bus code attaches during one operation (signal callbacks, GDBus clean-up
// idles) lands there and never on a loop that belongs to someone else, such as the tray's on
// the main thread. Declare it before the operation's objects: when it ends, their pending
// clean-up callbacks are run before the context goes.
#pragma once

#include <glib.h>

namespace quillmere {

class PrivateMainContext {
 public:
  PrivateMainContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateMainContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateMainContext(const PrivateMainContext&) = delete;
  PrivateMainContext& operator=(const PrivateMainContext&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

}  // namespace quillmere
