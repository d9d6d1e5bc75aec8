// Writing to a client's socket, blocking or not: every byte in order, or false once the peer
// went away. The caller's thread waits while the client reads.
#pragma once

#include <span>
#include <string_view>

namespace quillmere::http {

// Waits until the socket takes more bytes; false when it failed.
bool waitWritable(int socket);

// Sends every byte of `parts` (at most 8) in order; `more` tells the kernel that more follows
// at once, so that a short reply leaves in one segment.
bool sendAll(int socket, std::span<const std::string_view> parts, bool more = false);
inline bool sendAll(int socket, std::string_view text, bool more = false) {
  return sendAll(socket, std::span(&text, 1), more);
}

}  // namespace quillmere::http
