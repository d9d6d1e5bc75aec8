#include "support/notification_server.hpp"

#include "platform/glib_ptr.hpp"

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

}  // namespace

NotificationServer::NotificationServer(const std::string& address) {
  auto peer = BusPeer::start(address, kIntrospection, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                             [this](const BusPeer::Call& call) {
                               answer(call.method, call.parameters, call.invocation);
                             });
  if (peer)
    peer_ = std::move(*peer);
  else
    started_ = std::unexpected(peer.error());
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void NotificationServer::answer(std::string_view method, GVariant* parameters,
                                GDBusMethodInvocation* invocation) {
  if (method == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (method == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "recorder", "quillmere tests", "1", "1.2"));
  } else if (method == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (method == "Notify") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", record(parameters)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

guint32 NotificationServer::record(GVariant* parameters) {
  NotifyCall call;
  const gchar* appName = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariant* hintsRaw = nullptr;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &call.replacesId, nullptr,
                &summary, &body, nullptr, &hintsRaw, nullptr);
  GVariantPtr hints(hintsRaw);
  call.appName = appName;
  call.summary = summary;
  call.body = body;
  GVariantPtr sound(g_variant_lookup_value(hints.get(), "suppress-sound", G_VARIANT_TYPE_BOOLEAN));
  if (sound) call.suppressSound = g_variant_get_boolean(sound.get());
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  return static_cast<guint32>(calls_.size());
}

}  // namespace quillmere::test
