// The desktop's own folder dialog, titled "Choose your music folder": the FileChooser of
// xdg-desktop-portal when the portal is on the session bus, otherwise `zenity`, otherwise
// `kdialog`. Blocks the calling thread while the dialog is open; safe from any thread, and
// nothing is shared between calls.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillmere {

inline constexpr std::string_view kPickTitle = "Choose your music folder";

struct pickContext {
  std::stop_token stop;                            // the request or the companion ends
  std::chrono::steady_clock::time_point deadline;  // the dialog is given up at this time
};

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

// The chosen path (trimmed), the cancellation error when the user dismissed the dialog, or an
// error when no dialog could be shown, it failed, the deadline passed or the stop came.
Result<std::string> nativePickFolder(const pickContext& ctx);

// The portal's dialog; nothing when no portal is on the session bus.
std::optional<Result<std::string>> pickWithPortal(const pickContext& ctx);

// A dialog program that prints the chosen folder; nothing when the program is not installed.
// Exit status 1 with no output, or success with no output, is the cancellation.
std::optional<Result<std::string>> pickWithProgram(const std::vector<std::string>& argv,
                                                   const pickContext& ctx);

}  // namespace quillmere
