// The application's logo: a colour PNG with transparency, compiled into the program from
// assets/logo.png.
#pragma once

#include <cstdint>
#include <span>

namespace quillmere {

extern const std::span<const std::uint8_t> kLogoPng;

}  // namespace quillmere
