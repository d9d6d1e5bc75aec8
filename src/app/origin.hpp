// The web-app origin the companion serves: https with any host, or http on 127.0.0.1 with a
// port (local development); never user information, a path other than "/", a query or a
// fragment.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

bool validOrigin(std::string_view origin);

// The origin as stored and compared: every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view origin);

}  // namespace quillmere
