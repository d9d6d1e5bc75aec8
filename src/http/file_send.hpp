// Writes a reply whose body comes from a file: the head as text, then each piece's text and
// its bytes of the file with sendfile(2), so the file never passes through user memory. Works
// on blocking and non-blocking sockets alike; the caller's thread waits while the client reads.
#pragma once

#include <string_view>

#include "http/response.hpp"

namespace quillmere::http {

// False when the client went away or the file ended early; the connection must then close.
bool sendFileReply(int socket, std::string_view head, const FileBody& body, bool headOnly);

}  // namespace quillmere::http
