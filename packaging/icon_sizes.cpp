// Build tool: writes an image, scaled to each size asked for, as
// OUTDIR/<size>x<size>/apps/NAME.png, the layout of the hicolor icon theme.
// Usage: icon_sizes INPUT OUTDIR NAME SIZE...
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// unique_ptr skips its deleter when it holds null, so g_object_unref gets a real object here and
// drops the one reference that PixbufPtr owns.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;

// Frees the GError, so callers must not use it afterwards. The returned 1 becomes main's exit
// status.
int fail(const std::string& what, GError* error) {
  std::fprintf(stderr, "icon_sizes: %s: %s\n", what.c_str(), error ? error->message : "failed");
  if (error) g_error_free(error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: icon_sizes INPUT OUTDIR NAME SIZE...\n");
    return 2;
  }
  GError* error = nullptr;
  PixbufPtr original(gdk_pixbuf_new_from_file(argv[1], &error));
  if (!original) return fail(argv[1], error);
  for (int i = 4; i < argc; ++i) {
    // atoi gives 0 for text with no leading number, so "abc" is refused below, while "48px" passes
    // as 48.
    const int size = std::atoi(argv[i]);
    if (size <= 0) return fail(std::string("size ") + argv[i], nullptr);
    const std::string side = std::to_string(size);
    const std::filesystem::path dir = std::filesystem::path(argv[2]) / (side + "x" + side) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + ec.message(), nullptr);
    // Scaling from the original each time keeps losses from building up between sizes. The result
    // is square whatever the image's proportions.
    PixbufPtr scaled(gdk_pixbuf_scale_simple(original.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) return fail("scale to " + side, nullptr);
    const std::string file = (dir / (std::string(argv[3]) + ".png")).string();
    // The last null ends the variadic list of save options.
    if (!gdk_pixbuf_save(scaled.get(), file.c_str(), "png", &error, nullptr))
      return fail(file, error);
  }
  return 0;
}
