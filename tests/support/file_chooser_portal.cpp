/*
 * Plays the desktop's file chooser for a test on top of BusPeer. An OpenFile call is recorded in
 * `seen`, gets a request object exported and its handle returned, and the prepared answer can
 * follow as a Response signal; Close on that object is recorded too. This runs on the peer's
 * thread while a test calls seen() from its own, so what they share is guarded by the mutex in
 * State.
 */
#include "support/file_chooser_portal.hpp"

#include <gio/gio.h>

#include <mutex>

#include "support/bus_peer.hpp"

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
  // Set before the peer starts and only read afterwards, so it needs no lock.
  Answer answer;
  mutable std::mutex m;
  Seen seen;
  // Declared last and so destroyed first: that joins the bus thread before the members its handler
  // uses go away.
  std::unique_ptr<BusPeer> peer;

  void handle(const BusPeer::Call& call) {
    if (call.interface == "org.freedesktop.portal.Request" && call.method == "Close") {
      {
        std::lock_guard lock(m);
        seen.closed = true;
      }
      g_dbus_method_invocation_return_value(call.invocation, nullptr);
      return;
    }
    openFile(call);
  }

  void openFile(const BusPeer::Call& call) {
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(call.parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    gboolean directory = FALSE;
    const gchar* token = "t";
    // A missing or wrongly typed option leaves the default in place: no directory, token "t".
    g_variant_lookup(options, "directory", "b", &directory);
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The portal's naming rule lets the caller work out the handle in advance: sender ":1.42" with
    // token "abc" ends in request/1_42/abc.
    std::string name = call.sender.substr(1);
    for (char& ch : name)
      if (ch == '.') ch = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    BusPeer* bus;
    {
      std::lock_guard lock(m);
      bus = peer.get();
      ++seen.calls;
      seen.title = title;
      seen.directory = directory;
    }
    // `token` points into the options, so they are released only after the handle is built. The
    // export comes before the reply, so a Close sent as soon as the handle arrives finds its
    // object.
    g_variant_unref(options);
    (void)bus->exportObject(handle, "org.freedesktop.portal.Request");
    g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(o)", handle.c_str()));
    if (!answer.respond) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!answer.uri.empty()) {
      const gchar* uris[] = {answer.uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    }
    // Sent to the caller alone, after the reply. An answer of 1 with no uri goes out as 1 and an
    // empty dictionary.
    g_dbus_connection_emit_signal(bus->connection(), call.sender.c_str(), handle.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", answer.response, &results), nullptr);
  }
};

Result<std::unique_ptr<FileChooserPortal>> FileChooserPortal::start(const std::string& busAddress,
                                                                    Answer answer) {
  auto portal = std::make_unique<FileChooserPortal>();
  portal->state_ = std::make_unique<State>();
  State& st = *portal->state_;
  st.answer = std::move(answer);
  auto peer = BusPeer::start(busAddress, kIntrospection, "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.FileChooser", "org.freedesktop.portal.Desktop",
                             [&st](const BusPeer::Call& call) { st.handle(call); });
  if (!peer) return fail("file chooser portal: " + peer.error().message);
  // Under the lock: the peer's calls are served on the bus thread from here on.
  std::lock_guard lock(st.m);
  st.peer = std::move(*peer);
  return portal;
}

// Defined here, where State is complete, as the unique_ptr must be able to delete it.
FileChooserPortal::~FileChooserPortal() = default;

FileChooserPortal::Seen FileChooserPortal::seen() const {
  std::lock_guard lock(state_->m);
  return state_->seen;
}

}  // namespace quillmere::test
