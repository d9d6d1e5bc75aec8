// "POST /folders/pick" and "DELETE /folders/{index}": the watched-folder list changed through
// the desktop's folder dialog or by position, saved, and a scan queued. pickerMu is only
// tried, so one dialog at most is open; `mu` is taken only once the dialog has closed.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

inline constexpr std::chrono::seconds kPickDeadline{300};

void pickMusicFolder(server& s, http::Request& req, http::Response& res)
    EXCLUDES(s.pickerMu, s.configMu, s.mu);
void removeFolder(server& s, http::Request& req, http::Response& res) EXCLUDES(s.configMu, s.mu);

}  // namespace quillmere::web
