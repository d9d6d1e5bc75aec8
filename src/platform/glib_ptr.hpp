// Owning pointers for GLib's reference-counted and allocated types, so that every GLib
// resource is released by a destructor.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quillmere {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GCharFree {
  void operator()(gchar* text) const { g_free(text); }
};
struct GSourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GCharPtr = std::unique_ptr<gchar, GCharFree>;

}  // namespace quillmere
