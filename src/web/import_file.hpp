// "POST /files/import": one uploaded music file placed into a watched folder under a safe,
// non-clashing name (or found already there), then a scan queued. The upload streams to a
// temporary file in that folder without any lock held; scanMu is taken only to place it.
#pragma once

#include "core/server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::web {

inline constexpr std::uint64_t kMaxImportBody = 269'484'032;  // 257 MiB
inline constexpr std::uint64_t kMaxImportFile = 268'435'456;  // 256 MiB

// What the route takes in as the body: an upload may pause while the browser reads the file
// from a slow disk. The handler applies it once the request's head has passed its checks.
http::BodyLimits importBodyLimits();

void importMusicFile(server& s, http::Request& req, http::Response& res) EXCLUDES(s.scanMu, s.mu);

}  // namespace quillmere::web
