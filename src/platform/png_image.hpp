// Decodes a PNG held in memory (the logo compiled into the program) with gdk-pixbuf, for the
// status item's pixmaps and the notifications' image. Any thread may call it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "platform/glib_ptr.hpp"

namespace quillmere {

// The decoded image, or null when `png` is not a PNG gdk-pixbuf can read.
GObjectPtr<GdkPixbuf> decodePng(std::span<const std::uint8_t> png);

}  // namespace quillmere
