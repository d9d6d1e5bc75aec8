// Reply framing on a connection's socket: the status line and header fields (Date,
// Content-Length and Connection settled here, RFC 9112 §6 and §9.3), then the body from
// memory, a file or a producer, or nothing for HEAD, 1xx, 204 and 304.
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere::http {

// Sends `res` as the reply to `req` in HTTP `version` (11 for 1.1); false when the connection
// can no longer be used. A send that fails is logged unless the handler asked otherwise.
bool sendReply(int socket, const Request& req, Response& res, bool keepAlive, unsigned version);

// Answers a request refused before any handler ran with a plain-text `status` line ("400 Bad
// Request"), as the status and the body, and says that the connection closes.
void refuse(int socket, std::string_view status);

}  // namespace quillmere::http
