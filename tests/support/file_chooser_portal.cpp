#include "support/file_chooser_portal.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmere::test {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

}  // namespace

struct FileChooserPortal::State {
  Answer answer;
  mutable std::mutex m;
  std::condition_variable cv;
  Seen seen;
  bool ready = false;
  bool failed = false;
  std::string error;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;

  static void onMethod(GDBusConnection* c, const gchar* sender, const gchar* path,
                       const gchar* iface, const gchar* method, GVariant* params,
                       GDBusMethodInvocation* inv, gpointer data);
  void openFile(GDBusConnection* c, const gchar* sender, GVariant* params,
                GDBusMethodInvocation* inv);
  void run(const std::string& address);
};

void FileChooserPortal::State::onMethod(GDBusConnection* c, const gchar* sender, const gchar*,
                                        const gchar* iface, const gchar* method, GVariant* params,
                                        GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<State*>(data);
  if (std::string_view(iface) == "org.freedesktop.portal.Request" &&
      std::string_view(method) == "Close") {
    {
      std::lock_guard lock(self->m);
      self->seen.closed = true;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  self->openFile(c, sender, params, inv);
}

void FileChooserPortal::State::openFile(GDBusConnection* c, const gchar* sender, GVariant* params,
                                        GDBusMethodInvocation* inv) {
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s&s@a{sv})", nullptr, &title, &options);
  gboolean directory = FALSE;
  const gchar* token = "t";
  g_variant_lookup(options, "directory", "b", &directory);
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string name = sender + 1;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  std::string handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
  g_variant_unref(options);
  {
    std::lock_guard lock(m);
    ++seen.calls;
    seen.title = title;
    seen.directory = directory;
  }
  static const GDBusInterfaceVTable vtable{onMethod, nullptr, nullptr, {}};
  g_dbus_connection_register_object(c, handle.c_str(), node->interfaces[1], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
  if (!answer.respond) return;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (!answer.uri.empty()) {
    const gchar* uris[] = {answer.uri.c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
  }
  g_dbus_connection_emit_signal(c, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", answer.response, &results),
                                nullptr);
}

void FileChooserPortal::State::run(const std::string& address) {
  g_main_context_push_thread_default(context);
  auto report = [this](bool ok, std::string why) {
    std::lock_guard lock(m);
    ready = true;
    failed = !ok;
    error = std::move(why);
    cv.notify_all();
  };
  GError* err = nullptr;
  connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (connection == nullptr) {
    report(false, err ? err->message : "no connection");
    if (err) g_error_free(err);
    g_main_context_pop_thread_default(context);
    return;
  }
  node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{onMethod, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                    node->interfaces[0], &vtable, this, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (owned == nullptr) {
    report(false, err ? err->message : "RequestName failed");
    if (err) g_error_free(err);
  } else {
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    report(reply == 1, "the portal name is taken");
    g_main_loop_run(loop);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_dbus_node_info_unref(node);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

Result<std::unique_ptr<FileChooserPortal>> FileChooserPortal::start(const std::string& busAddress,
                                                                    Answer answer) {
  auto portal = std::make_unique<FileChooserPortal>();
  portal->state_ = std::make_unique<State>();
  State& st = *portal->state_;
  st.answer = std::move(answer);
  st.context = g_main_context_new();
  st.loop = g_main_loop_new(st.context, FALSE);
  st.thread = std::thread([&st, busAddress] { st.run(busAddress); });
  std::unique_lock lock(st.m);
  st.cv.wait(lock, [&] { return st.ready; });
  if (st.failed) return fail("file chooser portal: " + st.error);
  return portal;
}

FileChooserPortal::~FileChooserPortal() {
  if (!state_) return;
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

FileChooserPortal::Seen FileChooserPortal::seen() const {
  std::lock_guard lock(state_->m);
  return state_->seen;
}

}  // namespace quillmere::test
