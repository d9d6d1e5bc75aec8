#include "http/file_send.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quillmere::http {
namespace {

bool waitWritable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return (p.revents & (POLLERR | POLLNVAL)) == 0;
}

// `more` keeps the text back until what follows is written, so that a short reply leaves in
// one segment rather than waiting on delayed acknowledgements.
bool sendText(int socket, std::string_view text, bool more) {
  while (!text.empty()) {
    ssize_t n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable(socket)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool sendRange(int socket, int file, off_t offset, std::int64_t length) {
  constexpr std::int64_t kChunk = 1 << 30;
  while (length > 0) {
    ssize_t n = ::sendfile(socket, file, &offset, static_cast<std::size_t>(std::min(length, kChunk)));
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
      if (!p.text.empty()) steps.push_back({p.text});
      if (p.length > 0) steps.push_back({{}, p.offset, p.length});
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool ok = s.length > 0 ? sendRange(socket, body.fd.get(), static_cast<off_t>(s.offset), s.length)
                           : sendText(socket, s.text, i + 1 < steps.size());
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillmere::http
