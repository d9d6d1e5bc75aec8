// The folder dialog of xdg-desktop-portal (org.freedesktop.portal.FileChooser.OpenFile in
// directory mode). The call returns a request object at once; the answer comes later as its
// Response signal: 0 with the chosen URI, 1 when the user cancelled, 2 when the dialog was
// closed otherwise (Escape, the window's close button); only 0 with a URI picks a folder.
// The request is closed when the deadline passes or the stop comes. Everything runs on a
// private bus connection and a private main context of the calling thread, released before
// returning.
#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/folder_picker.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/private_main_context.hpp"
#include "util/crypto.hpp"
#include "util/deadline.hpp"
#include "util/trim_space.hpp"

namespace quillmere {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr int kCallTimeoutMs = 25'000;

using ConnectionPtr = GObjectPtr<GDBusConnection>;
using ErrorPtr = GErrorPtr;
using VariantPtr = GVariantPtr;
using CharPtr = GCharPtr;

// A signal subscription, dropped with the object.
class Subscription {
 public:
  Subscription(GDBusConnection* c, guint id) : connection_(c), id_(id) {}
  ~Subscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, id_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  GDBusConnection* connection_;
  guint id_;
};

// A timeout source on the private context that only wakes the loop at the deadline.
class DeadlineSource {
 public:
  DeadlineSource(GMainContext* context, std::chrono::steady_clock::time_point deadline) {
    source_ = g_timeout_source_new(static_cast<guint>(millisecondsUntil(deadline)));
    g_source_set_callback(
        source_, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(source_, context);
  }
  ~DeadlineSource() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  DeadlineSource(const DeadlineSource&) = delete;
  DeadlineSource& operator=(const DeadlineSource&) = delete;

 private:
  GSource* source_;
};

// The session bus address, without ever starting a bus: the environment, else the
// per-user bus socket.
std::optional<std::string> sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
    std::string socket = std::string(dir) + "/bus";
    struct stat st = {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

Result<VariantPtr> call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                        const char* method, GVariant* params, const char* replyType) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      c, dest, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail(std::string(method) + ": " + (err ? err->message : "no reply"));
  return reply;
}

// Whether the portal runs on the bus or can be started by it.
bool portalPresent(GDBusConnection* c) {
  auto owned = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", kPortal), "(b)");
  if (!owned) return false;
  gboolean has = FALSE;
  g_variant_get(owned->get(), "(b)", &has);
  if (has) return true;
  auto activatable = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "ListActivatableNames", nullptr, "(as)");
  if (!activatable) return false;
  VariantPtr names(g_variant_get_child_value(activatable->get(), 0));
  gsize n = 0;
  std::unique_ptr<const gchar*, decltype(&g_free)> list(g_variant_get_strv(names.get(), &n),
                                                        g_free);
  for (gsize i = 0; i < n; ++i)
    if (std::string_view(list.get()[i]) == kPortal) return true;
  return false;
}

struct responseState {
  bool done = false;
  guint32 response = 2;
  VariantPtr results;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  auto* state = static_cast<responseState*>(data);
  if (state->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &state->response, &results);
  state->results.reset(results);
  state->done = true;
}

std::unique_ptr<Subscription> subscribe(GDBusConnection* c, const std::string& path,
                                        responseState& state) {
  guint id = g_dbus_connection_signal_subscribe(
      c, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &state, nullptr);
  return std::make_unique<Subscription>(c, id);
}

Result<std::string> chosenFolder(GVariant* results) {
  if (results != nullptr) {
    VariantPtr uris(g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY));
    if (uris && g_variant_n_children(uris.get()) > 0) {
      const gchar* uri = nullptr;
      g_variant_get_child(uris.get(), 0, "&s", &uri);
      GError* raw = nullptr;
      CharPtr path(g_filename_from_uri(uri, nullptr, &raw));
      ErrorPtr err(raw);
      if (!path)
        return fail(std::string("the portal answered with an unusable URI: ") +
                    (err ? err->message : uri));
      std::string trimmed(trimSpace(path.get()));
      if (trimmed.empty()) return pickCancelled();
      return trimmed;
    }
  }
  return pickCancelled();  // success without a folder is an empty answer
}

Result<std::string> runDialog(GDBusConnection* c, GMainContext* context, const pickContext& ctx) {
  std::string sender = g_dbus_connection_get_unique_name(c);
  if (sender.starts_with(':')) sender.erase(0, 1);
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  std::array<std::uint8_t, 8> random{};
  if (auto ok = crypto::randomBytes(random); !ok) return std::unexpected(ok.error());
  const std::string token = "quillmere_" + crypto::hex(random);
  std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  // Subscribed before the call, so that an answer sent at once is not missed.
  responseState state;
  auto subscription = subscribe(c, handle, state);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  const std::string title(kPickTitle);
  auto reply = call(c, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
                    g_variant_new("(ssa{sv})", "", title.c_str(), &options), "(o)");
  if (!reply) return std::unexpected(reply.error().wrapped("folder chooser portal: "));
  const gchar* returned = nullptr;
  g_variant_get(reply->get(), "(&o)", &returned);
  if (handle != returned) {
    // Older portals name the request themselves.
    handle = returned;
    subscription = subscribe(c, handle, state);
  }

  DeadlineSource wakeAtDeadline(context, ctx.deadline);
  std::stop_callback wakeOnStop(ctx.stop, [context] { g_main_context_wakeup(context); });
  while (!state.done) {
    bool late = std::chrono::steady_clock::now() >= ctx.deadline;
    if (late || ctx.stop.stop_requested()) {
      // Closing the dialog is a courtesy to the portal; the caller hears of the deadline or the
      // stop either way.
      (void)call(c, kPortal, handle.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                 nullptr);
      return fail(late ? "the folder chooser portal did not answer before the deadline"
                       : "the folder chooser portal was closed: the request ended");
    }
    g_main_context_iteration(context, TRUE);
  }
  // 1 is a cancel; 2 is how the dialog ends when it is closed with Escape or by its window's
  // close button. Any answer without a chosen folder is the user dismissing the dialog.
  if (state.response != 0) return pickCancelled();
  return chosenFolder(state.results.get());
}

}  // namespace

std::optional<Result<std::string>> pickWithPortal(const pickContext& ctx) {
  auto address = sessionBusAddress();
  if (!address) return std::nullopt;
  PrivateMainContext context;
  GError* raw = nullptr;
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  ErrorPtr err(raw);
  if (!connection || !portalPresent(connection.get())) return std::nullopt;
  auto picked = runDialog(connection.get(), context.get(), ctx);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return picked;
}

}  // namespace quillmere
