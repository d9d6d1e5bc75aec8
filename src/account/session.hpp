// Browser session tokens: "<payload>.<signature>", both base64url without padding, the
// signature being HMAC-SHA256 of the payload text under the credential's browser secret.
// A "library" token (at most 310 s ahead) opens every path outside "/audio/"; a "media"
// token (at most 14410 s ahead) opens "/audio/<fileRef>" and "/art/<fileRef>" only.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/server.hpp"
#include "http/request.hpp"

namespace quillmere {

// Whether the request carries a valid session for its decoded path. Takes `mu` briefly.
bool sessionAllowed(server& s, const http::Request& req) EXCLUDES(s.mu);
bool sessionAllowed(server& s, const http::Request& req, std::int64_t nowUnixSeconds)
    EXCLUDES(s.mu);

}  // namespace quillmere
