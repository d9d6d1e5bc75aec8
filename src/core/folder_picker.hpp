// The seam through which the folder routes open a folder dialog: a picker takes the stop
// signal and deadline of the request and gives the chosen path, the dialog's cancellation
// error, or another error. The server record holds one; app puts the desktop's dialog in it
// and tests put their own in its place.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace quillmere {

using folderPicker = std::function<Result<std::string>(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline)>;

}  // namespace quillmere
