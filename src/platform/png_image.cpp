#include "platform/png_image.hpp"

namespace quillmere {

GObjectPtr<GdkPixbuf> decodePng(std::span<const std::uint8_t> png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  const bool decoded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* image = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The loader owns the image it hands out; keep a reference of our own past the loader.
  return GObjectPtr<GdkPixbuf>(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
}

}  // namespace quillmere
