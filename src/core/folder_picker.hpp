// The seam through which the folder routes open a folder dialog: a picker takes the stop
// signal and deadline of the request and gives the chosen path, the cancellation error, or
// another error. The server record holds one; tests put their own in its place.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillmere {

struct pickContext {
  std::stop_token stop;                            // the request or the companion ends
  std::chrono::steady_clock::time_point deadline;  // the dialog is given up at this time
};

using folderPicker = std::function<Result<std::string>(const pickContext&)>;

// The one error that means the user dismissed the dialog.
inline constexpr std::string_view kPickCancelled = "folder selection cancelled";

inline std::unexpected<Error> pickCancelled() {
  return fail(std::string(kPickCancelled));
}

// Whether `e` is the cancellation error, or one that wraps it ("…: folder selection cancelled").
inline bool isPickCancelled(const Error& e) {
  return e.message == kPickCancelled || (e.message.ends_with(kPickCancelled) &&
                                         std::string_view(e.message)
                                             .substr(0, e.message.size() - kPickCancelled.size())
                                             .ends_with(": "));
}

}  // namespace quillmere
