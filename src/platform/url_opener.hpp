// Opens a web page in the user's default browser through xdg-open. Does not wait for the
// opener and ignores every failure; the opener is reaped in the background.
#pragma once

#include <string>

namespace quillmere {

void openWeb(const std::string& url);

}  // namespace quillmere
