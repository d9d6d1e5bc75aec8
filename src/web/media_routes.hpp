// The playback routes: "GET /audio/{ref}" streams an audio file, "GET /art/{ref}" returns the
// picture embedded in its tags. Every refusal is the same 404. Handlers run concurrently.
#pragma once

#include <string_view>

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

// A picture larger than this is never served: it is held in memory whole.
inline constexpr std::size_t kMaxPictureBytes = 5'000'000;

void serveAudio(server& s, http::Request& req, http::Response& res) EXCLUDES(s.mu);
void serveArtwork(server& s, http::Request& req, http::Response& res) EXCLUDES(s.mu);

}  // namespace quillmere::web
