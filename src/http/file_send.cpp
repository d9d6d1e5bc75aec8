/*
 * The reply is first laid out as a list of steps, the head in front, and then sent strictly in
 * that order. The first step that fails ends the reply, possibly after part of it has gone out.
 */
#include "http/file_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "http/socket_send.hpp"

namespace quillmere::http {
namespace {

bool sendRange(int socket, int file, off_t offset, std::int64_t length) {
  // Caps one sendfile call at 1 GiB, so a 3 GiB range takes at least three rounds.
  constexpr std::int64_t kChunk = 1 << 30;
  while (length > 0) {
    // sendfile moves offset forward itself, so after a short count only length needs adjusting.
    ssize_t n =
        ::sendfile(socket, file, &offset, static_cast<std::size_t>(std::min(length, kChunk)));
    if (n > 0) {
      length -= n;
    } else if (n == 0) {
      return false;  // the file is shorter than when the reply was planned
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable(socket)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

struct Step {
  std::string_view text;
  std::int64_t offset = 0;
  std::int64_t length = 0;  // file bytes when text is empty
};

}  // namespace

bool sendFileReply(int socket, std::string_view head, const FileBody& body, bool headOnly) {
  std::vector<Step> steps{{head}};
  if (!headOnly) {
    for (const auto& p : body.pieces) {
      // A piece with both text and a range becomes two steps, text first; one with neither adds
      // none.
      if (!p.text.empty()) steps.push_back({p.text});
      if (p.length > 0) steps.push_back({{}, p.offset, p.length});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool ok = s.length > 0
                  ? sendRange(socket, body.fd.get(), static_cast<off_t>(s.offset), s.length)
                  : sendAll(socket, s.text, i + 1 < steps.size());
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillmere::http
