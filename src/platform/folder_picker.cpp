/*
 * Tries the dialogs in a fixed order: an empty optional moves on to the next one, while a
 * cancellation or a failure counts as an answer and ends the search.
 */
#include "platform/folder_picker.hpp"

namespace quillmere {

Result<std::string> nativePickFolder(const pickContext& ctx) {
  if (auto picked = pickWithPortal(ctx)) return std::move(*picked);
  const std::string title(kPickTitle);
  if (auto picked =
          pickWithProgram({"zenity", "--file-selection", "--directory", "--title=" + title}, ctx))
    return std::move(*picked);
  if (auto picked = pickWithProgram({"kdialog", "--title", title, "--getexistingdirectory"}, ctx))
    return std::move(*picked);
  return fail(
      "no folder dialog available: no desktop portal on the session bus, no zenity, no kdialog");
}

}  // namespace quillmere
