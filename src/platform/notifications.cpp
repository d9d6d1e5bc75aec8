#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/app_icon.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/logo.hpp"
#include "platform/loop_handoff.hpp"
#include "platform/png_image.hpp"

namespace quillmere {
namespace {

constexpr const char* kApplicationName = "Quillmere";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kIconSize = 128;  // the longer side of the image sent; servers scale it down

// How a notification names who posted it: an icon name the server looks up, or the image
// itself in the "image-data" hint (either may be empty).
struct NotificationIcon {
  std::string name;
  GVariantPtr imageData;
};

// The companion's icon: its name in the icon theme when it is installed, else the logo
// compiled into the program, as "image-data" (iiibiiay).
NotificationIcon companionIcon() {
  NotificationIcon icon;
  icon.name = installedAppIconName();
  if (!icon.name.empty()) return icon;
  GObjectPtr<GdkPixbuf> logo = decodePng(kLogoPng);
  if (!logo) return icon;
  const int w = gdk_pixbuf_get_width(logo.get()), h = gdk_pixbuf_get_height(logo.get());
  const int width = w >= h ? kIconSize : std::max(1, w * kIconSize / h);
  const int height = h >= w ? kIconSize : std::max(1, h * kIconSize / w);
  GObjectPtr<GdkPixbuf> scaled(
      gdk_pixbuf_scale_simple(logo.get(), width, height, GDK_INTERP_BILINEAR));
  if (!scaled) return icon;
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  if (!rgba) return icon;
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const gsize bytes = gdk_pixbuf_get_byte_length(rgba.get());
  icon.imageData.reset(g_variant_ref_sink(
      g_variant_new("(iiibii@ay)", width, height, stride, TRUE, 8, 4,
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE,
                                              gdk_pixbuf_read_pixels(rgba.get()), bytes, 1))));
  return icon;
}

struct PendingNotification {
  std::shared_ptr<const Notifier::Shared> shared;
  std::string title;
  std::string body;
};

}  // namespace

struct Notifier::Shared {
  GObjectPtr<GDBusConnection> bus;
  NotificationIcon icon;
  // Notifications queued and not yet sent (still waiting for the loop, or for the server's
  // capabilities).
  mutable std::atomic<std::size_t> inFlight{0};
};

namespace {

// A server that does not say what it can within this time gets the body as plain text.
constexpr int kCapabilitiesTimeoutMs = 2000;

// The body for a server that reads markup in it: the notification specification's markup is
// XML's, so "&", "<" and ">" become entities and the text shows as it was written.
std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whether a GetCapabilities reply lists "body-markup".
bool readsBodyMarkup(GVariant* reply) {
  if (!reply) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability))
    markup = markup || std::string_view(capability) == "body-markup";
  g_variant_iter_free(capabilities);
  return markup;
}

// Runs on the main thread, inside the main loop. Only sends the call: the reply, or the
// bus's time-out, comes back to the loop later and is dropped there.
void send(const PendingNotification& pending, bool bodyMarkup) {
  const Notifier::Shared& shared = *pending.shared;
  GCharPtr title(g_utf8_make_valid(pending.title.c_str(), -1));
  GCharPtr valid(g_utf8_make_valid(pending.body.c_str(), -1));
  GCharPtr body(bodyMarkup ? g_strdup(markupEscaped(valid.get()).c_str()) : valid.release());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (shared.icon.imageData)
    g_variant_builder_add(&hints, "{sv}", "image-data", shared.icon.imageData.get());
  // replaces_id 0: a new notification, never an update of an earlier one.
  g_dbus_connection_call(
      shared.bus.get(), kService, kPath, kService, "Notify",
      g_variant_new("(susss@asa{sv}i)", kApplicationName, 0u, shared.icon.name.c_str(), title.get(),
                    body.get(), g_variant_new_strv(nullptr, 0), &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer) {
        GError* raw = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
        GErrorPtr ignored(raw);
      },
      nullptr);
}

// Runs on the main thread: asks the server what it can (it may have been replaced since the
// last notification), then sends. Neither call is waited for.
void show(std::unique_ptr<PendingNotification> pending) {
  GDBusConnection* bus = pending->shared->bus.get();
  g_dbus_connection_call(
      bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCapabilitiesTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingNotification> owned(static_cast<PendingNotification*>(data));
        GError* raw = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        GErrorPtr ignored(raw);
        send(*owned, readsBodyMarkup(reply.get()));
        owned->shared->inFlight.fetch_sub(1);
      },
      pending.release());
}

void queueToMainLoop(std::unique_ptr<PendingNotification> pending) {
  std::unique_ptr<GSource, GSourceUnref> source(g_idle_source_new());
  handOff(pending.get());
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        takeOver(data);
        auto* work = static_cast<PendingNotification*>(data);
        show(std::make_unique<PendingNotification>(std::move(*work)));
        work->shared.reset();  // handed on: the source's clean-up below no longer counts it
        return G_SOURCE_REMOVE;
      },
      pending.release(),
      [](gpointer data) {
        takeOver(data);
        std::unique_ptr<PendingNotification> owned(static_cast<PendingNotification*>(data));
        if (owned->shared) owned->shared->inFlight.fetch_sub(1);  // dropped unsent
      });
  // Attaching is thread-safe and wakes the loop; work attached before the loop runs waits
  // for it.
  g_source_attach(source.get(), g_main_context_default());
}

}  // namespace

Notifier::Notifier(MainLoop loop) {
  if (loop != MainLoop::runs) return;
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr ignored(raw);
  if (!bus) return;
  auto shared = std::make_shared<Shared>();
  shared->bus = std::move(bus);
  shared->icon = companionIcon();
  shared_ = std::move(shared);
}

void Notifier::nativeNotify(std::string_view title, std::string_view body) const noexcept {
  try {
    const std::string titleText(title);
    const std::string bodyText(body);
    quillmere_notify(titleText.c_str(), bodyText.c_str());
  } catch (...) {
    // Out of memory: the notification is dropped like any other failure.
  }
}

void Notifier::quillmere_notify(const char* title, const char* body) const noexcept {
  if (!shared_) return;
  try {
    auto pending = std::make_unique<PendingNotification>(
        PendingNotification{shared_, title ? title : "", body ? body : ""});
    shared_->inFlight.fetch_add(1);
    queueToMainLoop(std::move(pending));
  } catch (...) {
    // Out of memory: the notification is dropped like any other failure.
  }
}

std::size_t Notifier::inFlight() const noexcept {
  return shared_ ? shared_->inFlight.load() : 0;
}

}  // namespace quillmere
