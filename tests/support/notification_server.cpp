/*
 * Exports the notification interface through a BusPeer and passes each incoming call to
 * State::answer, which decodes and records a Notify first and then either replies or parks the
 * invocation. State's mutex guards the recorded calls, the parked invocations and the stopping
 * flag, which the peer's handler and the test's own thread share. Destruction sets the flag, fails
 * the parked calls and then lets State go, its peer first.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>

#include <mutex>

#include "platform/glib_ptr.hpp"
#include "support/bus_peer.hpp"

namespace quillmere::test {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
  </interface>
</node>)";

// Unpacks the eight Notify arguments. The & formats borrow their strings from `parameters`, so
// they are copied into the record; the null pointers skip the actions and the timeout.
NotifyCall decode(GVariant* parameters) {
  NotifyCall call;
  const gchar* appName = nullptr;
  const gchar* appIcon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariant* hintsRaw = nullptr;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &call.replacesId, &appIcon, &summary,
                &body, nullptr, &hintsRaw, nullptr);
  // The @ format hands out a new reference, which must be released here.
  GVariantPtr hints(hintsRaw);
  call.appName = appName;
  call.appIcon = appIcon;
  call.summary = summary;
  call.body = body;
  // The lookup gives null for a missing hint and for one of another type alike, which leaves the
  // optional empty.
  GVariantPtr sound(g_variant_lookup_value(hints.get(), "suppress-sound", G_VARIANT_TYPE_BOOLEAN));
  if (sound) call.suppressSound = g_variant_get_boolean(sound.get());
  GVariantPtr image(
      g_variant_lookup_value(hints.get(), "image-data", G_VARIANT_TYPE("(iiibiiay)")));
  if (image) {
    gint32 width = 0, height = 0, stride = 0, bits = 0, channels = 0;
    gboolean alpha = FALSE;
    GVariant* dataRaw = nullptr;
    g_variant_get(image.get(), "(iiibii@ay)", &width, &height, &stride, &alpha, &bits, &channels,
                  &dataRaw);
    GVariantPtr data(dataRaw);
    call.imageSize = std::pair<int, int>(width, height);
    const gsize size = g_variant_get_size(data.get());
    // The last row may leave out its padding, so two sizes bound the data. A 10 by 4 image with
    // alpha and a stride of 48 needs at least 48 * 3 + 10 * 4 = 184 bytes and at most 48 * 4 =
    // 192. The sign checks come first, as a height of 0 would wrap in the unsigned arithmetic.
    call.imageBytesConsistent =
        width > 0 && height > 0 && bits == 8 && channels == (alpha ? 4 : 3) &&
        stride >= width * channels &&
        size >= static_cast<gsize>(stride) * (height - 1) + static_cast<gsize>(width) * channels &&
        size <= static_cast<gsize>(stride) * height;
  }
  return call;
}

}  // namespace

struct NotificationServer::State {
  Replies replies = Replies::atOnce;
  // Set before the peer starts and left alone afterwards, so answer() reads it without the lock.
  std::vector<std::string> capabilities;
  mutable std::mutex mu;
  std::vector<NotifyCall> calls;
  // Each of these is still owed one reply, and sending it also gives up the invocation's
  // reference.
  std::vector<GDBusMethodInvocation*> unanswered;
  bool stopping = false;          // once set, nothing more is held back
  std::unique_ptr<BusPeer> peer;  // last: its thread stops before the rest goes

  // Checks and parks under one lock: a call that races with destruction is either in the list
  // before the destructor takes it, or sees `stopping` and is answered. True means the caller must
  // not reply.
  bool holdBack(GDBusMethodInvocation* invocation) {
    std::lock_guard lock(mu);
    if (replies != Replies::never || stopping) return false;
    unanswered.push_back(invocation);
    return true;
  }

  void answer(const BusPeer::Call& call) {
    GDBusMethodInvocation* invocation = call.invocation;
    guint32 id = 0;
    if (call.method == "Notify") {
      // Recorded before the reply, so a client that has its answer finds its call in calls(). The
      // lock ends with this block because holdBack() takes the same mutex, which is not recursive.
      std::lock_guard lock(mu);
      calls.push_back(decode(call.parameters));
      // Ids count from 1, since 0 is no valid notification id; a Notify that replaces an earlier
      // one gets a new id too.
      id = static_cast<guint32>(calls.size());
    }
    if (holdBack(invocation)) return;
    if (call.method == "Notify") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (call.method == "GetCapabilities") {
      std::vector<const gchar*> names;
      for (const auto& c : capabilities) names.push_back(c.c_str());
      // The ^as format reads up to a null entry and copies the strings, so the borrowed pointers
      // need to last just for this call.
      names.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", names.data()));
    } else if (call.method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "recorder", "quillmere tests", "1", "1.2"));
    } else if (call.method == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
  }
};

Result<std::unique_ptr<NotificationServer>> NotificationServer::start(
    const std::string& busAddress, Replies replies, std::vector<std::string> capabilities) {
  auto server = std::make_unique<NotificationServer>();
  server->state_ = std::make_unique<State>();
  // The handler keeps this heap address, which stays the same when the server pointer is moved out
  // to the caller.
  State* state = server->state_.get();
  state->replies = replies;
  state->capabilities = std::move(capabilities);
  auto peer = BusPeer::start(busAddress, kIntrospection, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                             [state](const BusPeer::Call& call) { state->answer(call); });
  if (!peer) return std::unexpected(peer.error());
  state->peer = std::move(*peer);
  return server;
}

NotificationServer::~NotificationServer() {
  if (!state_) return;
  std::vector<GDBusMethodInvocation*> pending;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Taken out under the lock and answered after it, so no reply is sent with the mutex held.
    pending.swap(state_->unanswered);
  }
  for (GDBusMethodInvocation* invocation : pending)
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the test's notification server stopped");
}

// Gives a copy, which later calls do not change. It needs a server made by start(), as a
// default-constructed one has no state.
std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

}  // namespace quillmere::test
