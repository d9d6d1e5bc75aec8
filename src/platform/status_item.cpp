/*
 * Shows a tray icon with a menu by exporting a StatusNotifierItem object and a dbusmenu server on
 * the session bus. The caller connects, adds items, then calls run, which registers with the
 * tray's watcher and blocks in a GLib main loop. Later changes to the icon, tooltip and items are
 * handed to that loop's thread, which updates the state and signals the tray where needed. Clicks
 * travel the other way: the loop puts item ids in a locked queue and nextClick takes them out on
 * the caller's thread.
 */
#include "platform/status_item.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/app_icon.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/loop_handoff.hpp"
#include "platform/main_loop.hpp"
#include "platform/png_image.hpp"

namespace quillmere {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kIndexKey = "quillmere-item-index";
// Longer labels are cut to this many characters, the last being "…", so that one long
// activity line does not make the whole menu as wide as itself.
constexpr glong kLabelCharacters = 64;
// Sizes the tray may ask for; it picks the nearest.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// GDBus checks incoming calls against this description before they reach the handlers in run. A
// property listed here also needs a branch in State::property, or reading it ends in an error.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

// Sets the item's label from `title` (shortened past kLabelCharacters) and its accessible
// description: the tooltip, or the whole title when the label had to be shortened.
void setLabel(DbusmenuMenuitem* item, const std::string& title, const std::string& tooltip) {
  // The character functions below need valid UTF-8, so bad bytes are replaced first.
  GCharPtr text(g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size())));
  std::string label = text.get();
  std::string description = tooltip;
  // A title of 64 characters stays whole. One of 70 keeps its first 63, loses any white space at
  // that cut and gains "…", so the label has at most 64.
  if (g_utf8_strlen(text.get(), -1) > kLabelCharacters) {
    const gchar* cut = g_utf8_offset_to_pointer(text.get(), kLabelCharacters - 1);
    // The difference is in bytes, not characters: 63 two-byte letters give 126.
    label.assign(text.get(), static_cast<std::size_t>(cut - text.get()));
    while (!label.empty() && g_ascii_isspace(label.back())) label.pop_back();
    label += "…";
    description = text.get();
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
  // Removed rather than left alone, because a shorter title may follow one whose full text was put
  // here.
  if (description.empty())
    dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC);
  else
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                   description.c_str());
}

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// Runs `fn` on the thread that runs the default main context (at once when that is the
// calling thread).
void onLoop(std::function<void()> fn) {
  using Work = std::function<void()>;
  // On the heap because the call may run after onLoop has returned. GLib's destroy notify below
  // frees it, once the call is done or if it is dropped without running.
  auto work = std::make_unique<Work>(std::move(fn));
  handOff(work.get());
  // GLib also runs the work at once when the caller can acquire the default context as its own
  // thread-default one, so items can be set up before the loop runs. Otherwise the work is queued.
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        takeOver(data);
        (*static_cast<Work*>(data))();
        // Makes the source run once; any other answer would repeat the work.
        return G_SOURCE_REMOVE;
      },
      work.release(),
      [](gpointer data) {
        takeOver(data);
        std::unique_ptr<Work> owned(static_cast<Work*>(data));
      });
}

// The image at the sizes a tray asks for, as ARGB32 in network byte order: "a(iiay)".
GVariant* pixmapsFromPng(std::span<const std::uint8_t> png) {
  GObjectPtr<GdkPixbuf> original = decodePng(png);
  // Null tells setImage to keep the present icon.
  if (!original) return nullptr;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kIconSizes) {
    GObjectPtr<GdkPixbuf> scaled(
        gdk_pixbuf_scale_simple(original.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) continue;
    // Guarantees four bytes per pixel, which the x * 4 below relies on; an image without alpha
    // becomes opaque.
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    if (!rgba) continue;
    // Source rows may carry padding, so they are stepped by the stride, while the output is
    // packed: size 16 takes 16 * 16 * 4 = 1024 bytes.
    int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    std::vector<guchar> argb(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        guchar* q = argb.data() + (static_cast<std::size_t>(y) * size + x) * 4;
        // Moves alpha to the front: the bytes 10, 20, 30, 255 become 255, 10, 20, 30. Writing
        // single bytes gives the same order on any host.
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    // The array copies the bytes, so the buffer may go at the end of this round.
    g_variant_builder_add(
        &list, "(ii@ay)", size, size,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  // Turns the floating reference into a full one, which the caller must release.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

}  // namespace

// D-Bus callbacks, menu signals and queued work hold plain pointers to this object. The click
// queue has its own mutex; the other fields have no lock and depend on which thread touches them.
// The bus is declared first so that it is released last.
struct StatusItem::State {
  GObjectPtr<GDBusConnection> bus;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node;
  // Zero in this and the next field means not registered, which the destructor tests.
  guint objectId = 0;
  guint watchId = 0;
  GObjectPtr<DbusmenuServer> menu;
  GObjectPtr<DbusmenuMenuitem> root;
  std::vector<GObjectPtr<DbusmenuMenuitem>> items;  // by ItemId
  std::vector<std::string> tooltips;                // by ItemId; read on the loop's thread
  // Runs the default main context, the same one onLoop hands its work to.
  std::unique_ptr<GMainLoop, GMainLoopUnref> loop{g_main_loop_new(nullptr, FALSE)};

  // The themed icon when it is installed; trays prefer it to the pixmaps, which stay as the
  // fallback for trays that cannot look names up.
  const std::string iconName = installedAppIconName();

  // Read and written on the loop's thread only.
  GVariantPtr pixmaps;
  std::string tooltip;

  // Called on the loop's thread when no watcher owns its name as the loop starts.
  std::function<void()> noHost;
  // Set by the first answer about the watcher, whether it is there or not.
  bool hostLooked = false;  // loop's thread

  // Guards the click queue. The condition variable is the _any kind because that is the one whose
  // waits accept a stop token.
  std::mutex clicksMutex;
  std::condition_variable_any clicked;
  std::deque<ItemId> clicks;

  // Ends the callbacks that carry a pointer to this object while the bus is still held.
  ~State() {
    if (watchId != 0) g_bus_unwatch_name(watchId);
    if (objectId != 0) g_dbus_connection_unregister_object(bus.get(), objectId);
  }

  // With no destination the signal is a broadcast. It carries no value: the tray reads the
  // property again, so the new value must be stored before the call.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
  }

  // GDBus consumes the result: a new value is floating, while the cached pixmaps need an extra
  // reference or the first read would take away the cache's own.
  GVariant* property(const gchar* name) {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("quillmere-companion");
    if (n == "Title") return g_variant_new_string("Quillmere Companion");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(iconName.c_str());
    if (n == "AttentionIconName") return g_variant_new_string("");
    if (n == "IconPixmap")
      return pixmaps ? g_variant_ref(pixmaps.get())
                     : g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    // Asks the tray to open the menu on a click, since Activate does nothing here.
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Null for an id out of range, such as the -1 that addSubmenuItem returns on failure.
  DbusmenuMenuitem* item(ItemId id) {
    return id >= 0 && static_cast<std::size_t>(id) < items.size() ? items[id].get() : nullptr;
  }

  // Appends on the calling thread without a lock, so it must not overlap with loop work that looks
  // items up. The new id is the item's index in both vectors.
  ItemId add(DbusmenuMenuitem* parent, const std::string& title, const std::string& tooltip) {
    GObjectPtr<DbusmenuMenuitem> entry(dbusmenu_menuitem_new());
    setLabel(entry.get(), title, tooltip);
    auto id = static_cast<ItemId>(items.size());
    // Stored one higher because a null pointer means no data: item 0 is kept as 1 and read back as
    // 0.
    g_object_set_data(G_OBJECT(entry.get()), kIndexKey, GINT_TO_POINTER(id + 1));
    g_signal_connect(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* source, guint, gpointer self) {
                       auto* state = static_cast<State*>(self);
                       int index =
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(source), kIndexKey)) - 1;
                       {
                         // The handler just queues the id, so slow work on a click happens in the
                         // thread that calls nextClick and the menu stays responsive. The lock is
                         // dropped before the notify so that the woken thread need not wait for
                         // it.
                         std::lock_guard lock(state->clicksMutex);
                         state->clicks.push_back(index);
                       }
                       state->clicked.notify_all();
                     }),
                     this);
    dbusmenu_menuitem_child_append(parent, entry.get());
    items.push_back(std::move(entry));
    // Both vectors grow together, so an id that finds an item also has a tooltip.
    tooltips.push_back(tooltip);
    return id;
  }
};

StatusItem::StatusItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusItem::~StatusItem() = default;

// Makes the menu root but exports nothing yet, so items can be added before run makes them visible
// to the tray.
Result<std::unique_ptr<StatusItem>> StatusItem::connect() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    GErrorPtr error(raw);
    return fail(error ? error->message : "no session bus");
  }
  auto state = std::make_unique<State>();
  state->bus = std::move(bus);
  state->root.reset(dbusmenu_menuitem_new());
  return std::make_unique<StatusItem>(std::move(state));
}

void StatusItem::run(std::stop_token stop, const std::function<void()>& ready,
                     const std::function<void()>& exit, std::function<void()> noHost) {
  State& s = *state_;
  s.noHost = std::move(noHost);
  // One table serves every instance; the instance comes in as the last callback argument.
  static const GDBusInterfaceVTable vtable = {
      // Activate, ContextMenu and the rest: the menu is the whole interface.
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation,
         gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
         GError** error, gpointer self) -> GVariant* {
        GVariant* value = static_cast<State*>(self)->property(name);
        // GDBus requires an error to be set whenever null is returned.
        if (value == nullptr)
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  s.node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  if (s.node)
    s.objectId = g_dbus_connection_register_object(s.bus.get(), kItemPath, s.node->interfaces[0],
                                                   &vtable, &s, nullptr, nullptr);
  s.menu.reset(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(s.menu.get(), s.root.get());

  ready();

  // Placed after the object, the menu and ready, because the tray may read all of them as soon as
  // the item is registered. The first callback runs again whenever the watcher gets a new owner,
  // so the item returns after a tray restart.
  s.watchId = g_bus_watch_name_on_connection(
      s.bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar*, gpointer state) {
        static_cast<State*>(state)->hostLooked = true;
        // Sent without waiting for a reply. The connection's unique name is given, so the item
        // needs no bus name of its own.
        g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer state) {
        // Told once, for the start; a tray that goes and comes back later is not news.
        auto* s = static_cast<State*>(state);
        // With no watcher at the start, the first pass calls noHost. If one then appears and goes
        // away again, this returns early.
        if (s->hostLooked) return;
        s->hostLooked = true;
        if (s->noHost) s->noHost();
      },
      &s, nullptr);

  {
    // If stop was requested already, the callback runs right here, before the loop starts. A bare
    // g_main_loop_quit would be lost then, since g_main_loop_run marks the loop as running.
    // Leaving the block removes the callback, waiting for one under way on another thread.
    std::stop_callback onStop(stop, [this] { quit(); });
    g_main_loop_run(s.loop.get());
  }
  // The reply to the click that ended the loop (Quit) is queued but maybe not yet written: it
  // must reach the tray before the connection goes, or the tray sees the call fail.
  g_dbus_connection_flush_sync(s.bus.get(), nullptr, nullptr);
  // The caller's callback, which hides the C library function of that name.
  exit();
}

void StatusItem::quit() {
  queueQuit(state_->loop.get());
}

void StatusItem::setImage(std::span<const std::uint8_t> png) {
  // Decoding and scaling stay on the calling thread; the loop just swaps the result in.
  GVariant* decoded = pixmapsFromPng(png);
  if (decoded == nullptr) return;
  // Shared because std::function needs a copyable capture, which a unique_ptr is not.
  std::shared_ptr<GVariant> pixmaps(decoded, GVariantUnref());
  onLoop([s = state_.get(), pixmaps] {
    // Takes a reference of its own, as the captured one is dropped with the work.
    s->pixmaps.reset(g_variant_ref(pixmaps.get()));
    s->emit("NewIcon");
  });
}

void StatusItem::setTooltip(std::string text) {
  onLoop([s = state_.get(), text = std::move(text)] {
    s->tooltip = text;
    s->emit("NewToolTip");
  });
}

StatusItem::ItemId StatusItem::addItem(const std::string& title, const std::string& tooltip) {
  return state_->add(state_->root.get(), title, tooltip);
}

StatusItem::ItemId StatusItem::addCheckbox(const std::string& title, const std::string& tooltip,
                                           bool checked) {
  ItemId id = addItem(title, tooltip);
  dbusmenu_menuitem_property_set(state_->item(id), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                 DBUSMENU_MENUITEM_TOGGLE_CHECK);
  setChecked(id, checked);
  return id;
}

StatusItem::ItemId StatusItem::addSubmenuItem(ItemId parent, const std::string& title,
                                              const std::string& tooltip) {
  DbusmenuMenuitem* owner = state_->item(parent);
  if (owner == nullptr) return -1;
  // Without this the tray is not told to show the children as a submenu; setting it again for each
  // child changes nothing.
  dbusmenu_menuitem_property_set(owner, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  return state_->add(owner, title, tooltip);
}

void StatusItem::addSeparator() {
  // A separator takes an id like any other item, which keeps ids equal to indexes. The empty label
  // that setLabel gave it is removed again.
  ItemId id = addItem("", "");
  dbusmenu_menuitem_property_remove(state_->item(id), DBUSMENU_MENUITEM_PROP_LABEL);
  dbusmenu_menuitem_property_set(state_->item(id), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
}

void StatusItem::setTitle(ItemId id, std::string title) {
  // The id is looked up on the loop's thread and an unknown one is ignored. The tooltip from
  // creation is passed again so that it returns as the description once a long title becomes
  // short.
  onLoop([s = state_.get(), id, title = std::move(title)] {
    if (auto* item = s->item(id)) setLabel(item, title, s->tooltips[id]);
  });
}

void StatusItem::setEnabled(ItemId id, bool enabled) {
  onLoop([s = state_.get(), id, enabled] {
    if (auto* item = s->item(id))
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  });
}

void StatusItem::setChecked(ItemId id, bool checked) {
  onLoop([s = state_.get(), id, checked] {
    if (auto* item = s->item(id))
      dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  });
}

void StatusItem::setVisible(ItemId id, bool visible) {
  onLoop([s = state_.get(), id, visible] {
    if (auto* item = s->item(id))
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, visible);
  });
}

std::optional<StatusItem::ItemId> StatusItem::nextClick(std::stop_token stop,
                                                        Clock::time_point deadline) {
  std::unique_lock lock(state_->clicksMutex);
  // The result is that of the predicate, so a queued click is returned even when the deadline has
  // passed or stop was requested.
  if (!state_->clicked.wait_until(lock, stop, deadline, [&] { return !state_->clicks.empty(); }))
    return std::nullopt;
  ItemId id = state_->clicks.front();
  // One click per call, oldest first; with two queued, the second waits for the next call.
  state_->clicks.pop_front();
  return id;
}

}  // namespace quillmere
