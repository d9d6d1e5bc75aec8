// The body of "POST /pair": one JSON object whose "code" is the 64-byte pairing code. Only the
// first 2,000 bytes count, and nothing after the first complete JSON value is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "util/error.hpp"

namespace quillmere {

inline constexpr std::size_t kPairingBodyLimit = 2000;
inline constexpr std::size_t kPairingCodeBytes = 64;

// Reads the body until its first JSON value is complete, the body ends, or more than
// kPairingBodyLimit bytes have come; a body that goes past the limit yields its first
// kPairingBodyLimit bytes with `truncated` set. A sender that stops half-way is not waited for
// beyond what the value needs.
Result<http::BodyPrefix> readPairingBody(http::Request& req);

// The pairing code of a body read by readPairingBody; nullopt when the body holds no complete
// JSON object within the limit, "code" is not text, or the code is not exactly 64 bytes long.
// The code's characters are not judged here: the service does that.
std::optional<std::string> pairingCode(std::string_view bodyPrefix);

}  // namespace quillmere
