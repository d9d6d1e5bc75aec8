/*
 * Plays the status notifier watcher on a given bus and acts as the tray host towards the items
 * that register. The method handler appends each registered service name to a list guarded by a
 * mutex, which registered() copies. The other queries are blocking D-Bus calls to the item, over
 * the connection of the same bus peer. menu() and click() first read the item's Menu property to
 * learn which object to call.
 */
#include "support/status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <mutex>

#include "support/bus_peer.hpp"

namespace quillmere::test {
namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  </interface>
</node>)xml";

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Takes over the caller's reference without adding one, so the variant must not be released
// elsewhere.
Variant own(GVariant* v) {
  return Variant(v, g_variant_unref);
}

// Consumes the error: its message is copied before it is freed, and `otherwise` serves when there
// is none.
std::string errorText(GError* error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

// Converts one layout node (id, properties, children) and, by recursion, the whole tree below it.
// A property that is absent or of another type leaves the default of its MenuEntry member.
MenuEntry entryFrom(GVariant* layout) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand out new references, which are released at the end of the function.
  g_variant_get(layout, "(i@a{sv}@av)", &e.id, &props, &children);
  const gchar* text = nullptr;
  // "&s" borrows the text from props, so it is copied into the entry while props is still held.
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
    // Each child arrives boxed in a variant; the box and its content are separate references, both
    // released below.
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

// Lives on the heap because the bus handler keeps a reference to it. The peer is declared after
// the mutex and the list, so it is destroyed before them.
struct StatusNotifierWatcher::State {
  mutable std::mutex m;
  std::vector<std::string> registered;
  std::unique_ptr<BusPeer> peer;
  GDBusConnection* connection = nullptr;

  // On success the caller owns the returned value and must release it; the callers do so through
  // own().
  Result<GVariant*> property(const std::string& item, const char* name) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply == nullptr) return fail(errorText(err, "Get failed"));
    GVariant* value = nullptr;
    // The value gets a reference of its own here, so it outlives the reply released next.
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
};

Result<std::unique_ptr<StatusNotifierWatcher>> StatusNotifierWatcher::start(
    const std::string& busAddress) {
  auto watcher = std::make_unique<StatusNotifierWatcher>();
  watcher->state_ = std::make_unique<State>();
  State& st = *watcher->state_;
  auto peer = BusPeer::start(busAddress, kIntrospection, "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             [&st](const BusPeer::Call& call) {
                               const gchar* service = nullptr;
                               g_variant_get(call.parameters, "(&s)", &service);
                               {
                                 // The borrowed name is copied into the list under the lock that
                                 // registered() also takes.
                                 std::lock_guard lock(st.m);
                                 st.registered.emplace_back(service);
                               }
                               // A null value answers with an empty tuple, which fits a method
                               // without output arguments.
                               g_dbus_method_invocation_return_value(call.invocation, nullptr);
                             });
  if (!peer) return fail("status notifier watcher: " + peer.error().message);
  st.peer = std::move(*peer);
  st.connection = st.peer->connection();
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

std::vector<std::string> StatusNotifierWatcher::registered() const {
  std::lock_guard lock(state_->m);
  return state_->registered;
}

Result<std::vector<MenuEntry>> StatusNotifierWatcher::menu(const std::string& item) {
  auto path = state_->menuPath(item);
  if (!path) return std::unexpected(path.error());
  GError* err = nullptr;
  const gchar* none[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->connection, item.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) return fail(errorText(err, "GetLayout failed"));
  auto held = own(reply);
  // Child 0 of the reply is the layout's revision number; the tree itself is child 1.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  MenuEntry root = entryFrom(layout);
  g_variant_unref(layout);
  // The root is only the container, so its children are the entries a user would see.
  return root.children;
}

Status StatusNotifierWatcher::click(const std::string& item, int id) {
  auto path = state_->menuPath(item);
  if (!path) return std::unexpected(path.error());
  GError* err = nullptr;
  // The arguments are the entry's id, the event name, an unused data variant and a timestamp of 0.
  // The id is the one menu() reported for the entry.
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
  // The tuple holds icon name, pixmaps, title and text; null pointers skip all but the title,
  // which is copied before `held` releases it.
  g_variant_get(held.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  return std::string(title);
}

Result<std::string> StatusNotifierWatcher::iconName(const std::string& item) {
  auto value = state_->property(item, "IconName");
  if (!value) return std::unexpected(value.error());
  auto held = own(*value);
  return std::string(g_variant_get_string(held.get(), nullptr));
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
    // A pixmap counts only if its data has four bytes per pixel: 22 by 22 needs 1936 bytes. Others
    // are left out of the result.
    if (g_variant_get_size(pixels) == static_cast<gsize>(width) * height * 4)
      widths.push_back(width);
    g_variant_unref(pixels);
  }
  return widths;
}

// Searches depth first, so a match inside an entry's submenu wins over a later sibling. The result
// points into `entries`, which must outlive it unchanged; null means no such label.
const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.label == label) return &e;
    if (auto* inner = findEntry(e.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace quillmere::test
