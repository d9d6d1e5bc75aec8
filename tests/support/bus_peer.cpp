/*
 * Puts a served object on a message bus for a test, with GDBus doing the wire work. start()
 * connects, exports the first object, starts the loop thread and only then asks for the name, so a
 * caller that finds the name finds the object served too. GDBus hands calls to State::dispatch on
 * that thread, which passes them to the handler. The destructor stops the thread before it
 * unregisters the objects and closes the connection.
 */
#include "support/bus_peer.hpp"

#include <thread>
#include <vector>

#include "platform/glib_ptr.hpp"

namespace quillmere::test {

struct BusPeer::State {
  Handler handler;
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context{g_main_context_new(),
                                                                         g_main_context_unref};
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop{
      g_main_loop_new(context.get(), FALSE), g_main_loop_unref};
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node{nullptr,
                                                                         g_dbus_node_info_unref};
  GObjectPtr<GDBusConnection> connection;
  // Has no lock: start() adds to it before the thread exists, later additions belong on that
  // thread, and the destructor reads it after the join.
  std::vector<guint> registrations;
  std::thread thread;

  static void dispatch(GDBusConnection*, const gchar* sender, const gchar* path,
                       const gchar* interface, const gchar* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer self) {
    // The sender can be null on a connection without a bus, and a std::string cannot be built from
    // null.
    static_cast<State*>(self)->handler(
        Call{sender ? sender : "", path, interface, method, parameters, invocation});
  }
};

Result<std::unique_ptr<BusPeer>> BusPeer::start(const std::string& address,
                                                const char* introspection, const std::string& path,
                                                const std::string& interface,
                                                const std::string& name, Handler handler) {
  auto peer = std::make_unique<BusPeer>();
  peer->state_ = std::make_unique<State>();
  // State is on the heap, so this reference stays good for the thread and the dispatch callback
  // when the peer is moved to the caller.
  State& st = *peer->state_;
  st.handler = std::move(handler);
  GError* raw = nullptr;
  st.connection.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!st.connection) return fail(GErrorPtr(raw)->message);
  st.node.reset(g_dbus_node_info_new_for_xml(introspection, &raw));
  if (!st.node) return fail(GErrorPtr(raw)->message);
  if (auto exported = peer->exportObject(path, interface); !exported)
    return std::unexpected(exported.error());
  // From here on a failing return ends the thread too, through the destructor of `peer`.
  st.thread = std::thread([&st] {
    g_main_context_push_thread_default(st.context.get());
    g_main_loop_run(st.loop.get());
    g_main_context_pop_thread_default(st.context.get());
  });
  GVariantPtr reply(g_dbus_connection_call_sync(
      st.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  if (!reply) return fail(GErrorPtr(raw)->message);
  guint32 outcome = 0;
  g_variant_get(reply.get(), "(u)", &outcome);
  // If another connection holds the name, the bus answers 3 instead of queueing this one, and
  // start() fails with that number in its message.
  if (outcome != 1 /* primary owner */)
    return fail(name + ": RequestName answered " + std::to_string(outcome));
  return peer;
}

BusPeer::~BusPeer() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    // Queued rather than called directly, so a loop that has not started yet still ends.
    std::unique_ptr<GSource, decltype(&g_source_unref)> quit(g_idle_source_new(), g_source_unref);
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop.get(), nullptr);
    g_source_attach(quit.get(), state_->context.get());
    // Joined before anything is unregistered, so no handler is running, or adding a registration,
    // while the loop below walks the list.
    state_->thread.join();
  }
  for (guint id : state_->registrations)
    g_dbus_connection_unregister_object(state_->connection.get(), id);
  if (state_->connection) g_dbus_connection_close_sync(state_->connection.get(), nullptr, nullptr);
}

GDBusConnection* BusPeer::connection() const {
  return state_->connection.get();
}

// Must run before the thread starts or on that thread: pushing the context has to acquire it,
// which fails while another thread runs its loop.
Status BusPeer::exportObject(const std::string& path, const std::string& interface) {
  State& st = *state_;
  GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(st.node.get(), interface.c_str());
  if (info == nullptr) return fail("no interface " + interface);
  static const GDBusInterfaceVTable vtable{&State::dispatch, nullptr, nullptr, {}};
  GError* raw = nullptr;
  // Calls are dispatched to the context that is the thread default at registration.
  g_main_context_push_thread_default(st.context.get());
  // `st` is passed without a free function, so State must outlive the registration; the destructor
  // unregisters first.
  guint id = g_dbus_connection_register_object(st.connection.get(), path.c_str(), info, &vtable,
                                               &st, nullptr, &raw);
  g_main_context_pop_thread_default(st.context.get());
  if (id == 0) return fail(GErrorPtr(raw)->message);
  st.registrations.push_back(id);
  return {};
}

}  // namespace quillmere::test
