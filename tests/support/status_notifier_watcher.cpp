#include "support/status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmere::test {
namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  </interface>
</node>)xml";

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

Variant own(GVariant* v) { return Variant(v, g_variant_unref); }

std::string errorText(GError* error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

MenuEntry entryFrom(GVariant* layout) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &e.id, &props, &children);
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
  if (g_variant_lookup(props, "toggle-type", "&s", &text)) e.toggleType = text;
  if (g_variant_lookup(props, "accessible-desc", "&s", &text)) e.description = text;
  gboolean flag;
  if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
  if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
  g_variant_lookup(props, "toggle-state", "i", &e.toggleState);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    e.children.push_back(entryFrom(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

}  // namespace

struct StatusNotifierWatcher::State {
  mutable std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::string error;
  std::vector<std::string> registered;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::thread thread;

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  Result<GVariant*> property(const std::string& item, const char* name) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) return fail(errorText(err, "Get failed"));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  Result<std::string> menuPath(const std::string& item) {
    auto value = property(item, "Menu");
    if (!value) return std::unexpected(value.error());
    auto held = own(*value);
    return std::string(g_variant_get_string(held.get(), nullptr));
  }

  void run(const std::string& address) {
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    std::string why;
    GDBusNodeInfo* node = nullptr;
    if (connection == nullptr) {
      why = errorText(err, "no connection");
    } else {
      node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
            auto* self = static_cast<State*>(data);
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            {
              std::lock_guard lock(self->m);
              self->registered.emplace_back(service);
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (owned == nullptr) {
        why = errorText(err, "RequestName failed");
      } else {
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        if (reply != 1) why = "the watcher name is taken";
      }
    }
    {
      std::lock_guard lock(m);
      ready = true;
      error = why;
    }
    cv.notify_all();
    if (why.empty()) g_main_loop_run(loop);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

Result<std::unique_ptr<StatusNotifierWatcher>> StatusNotifierWatcher::start(
    const std::string& busAddress) {
  auto watcher = std::make_unique<StatusNotifierWatcher>();
  watcher->state_ = std::make_unique<State>();
  State& st = *watcher->state_;
  st.thread = std::thread([&st, busAddress] { st.run(busAddress); });
  std::unique_lock lock(st.m);
  st.cv.wait(lock, [&] { return st.ready; });
  if (!st.error.empty()) return fail("status notifier watcher: " + st.error);
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (!state_) return;
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
}

std::vector<std::string> StatusNotifierWatcher::registered() const {
  std::lock_guard lock(state_->m);
  return state_->registered;
}

Result<std::vector<MenuEntry>> StatusNotifierWatcher::menu(const std::string& item) {
  auto path = state_->menuPath(item);
  if (!path) return std::unexpected(path.error());
  GError* err = nullptr;
  const gchar* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) return fail(errorText(err, "GetLayout failed"));
  auto held = own(reply);
  GVariant* layout = g_variant_get_child_value(reply, 1);
  MenuEntry root = entryFrom(layout);
  g_variant_unref(layout);
  return root.children;
}

Status StatusNotifierWatcher::click(const std::string& item, int id) {
  auto path = state_->menuPath(item);
  if (!path) return std::unexpected(path.error());
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) return fail(errorText(err, "Event failed"));
  g_variant_unref(reply);
  return {};
}

Result<std::string> StatusNotifierWatcher::tooltip(const std::string& item) {
  auto value = state_->property(item, "ToolTip");
  if (!value) return std::unexpected(value.error());
  auto held = own(*value);
  const gchar* title = nullptr;
  g_variant_get(held.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  return std::string(title);
}

Result<std::vector<int>> StatusNotifierWatcher::iconWidths(const std::string& item) {
  auto value = state_->property(item, "IconPixmap");
  if (!value) return std::unexpected(value.error());
  auto held = own(*value);
  std::vector<int> widths;
  GVariantIter iter;
  g_variant_iter_init(&iter, held.get());
  gint32 width, height;
  GVariant* pixels = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &pixels)) {
    if (g_variant_get_size(pixels) == static_cast<gsize>(width) * height * 4)
      widths.push_back(width);
    g_variant_unref(pixels);
  }
  return widths;
}

const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
    if (auto* inner = findEntry(e.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace quillmere::test
