/*
 * Writes a finished Response to a socket as an HTTP reply. sendReply picks the body's source, a
 * producer, a file or memory in that order, and replyHead settles the header fields before a byte
 * goes out. Failures from the streamed and in-memory paths come back as text, logged in one place;
 * a file reply returns its own result directly.
 */
#include "http/reply_framing.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "http/file_send.hpp"
#include "http/http_date.hpp"
#include "http/socket_send.hpp"
#include "util/log.hpp"

namespace quillmere::http {
namespace {

namespace bhttp = boost::beast::http;

// The status line and header fields of `res`, in the order the handler set them, with Date,
// Content-Length (unless `length` is empty: the reply has no body) and Connection settled.
std::string replyHead(Response& res, std::optional<std::uint64_t> length, bool keepAlive,
                      unsigned version) {
  auto& h = res.headers;
  if (length) {
    // A Content-Length set by the handler stays, so a reply to HEAD can announce a size without
    // holding the body.
    if (h.find(bhttp::field::content_length) == h.end())
      h.set(bhttp::field::content_length, std::to_string(*length));
  } else {
    h.erase(bhttp::field::content_length);
  }
  if (h.find(bhttp::field::date) == h.end())
    h.set(bhttp::field::date, formatHttpDate(std::time(nullptr)));
  h.erase(bhttp::field::connection);
  // HTTP/1.1 connections persist by default and older ones close, so only the departure from the
  // default is stated. A Connection field set by the handler has already been dropped.
  if (version >= 11 && !keepAlive) h.set(bhttp::field::connection, "close");
  if (version < 11 && keepAlive) h.set(bhttp::field::connection, "keep-alive");

  auto text = [](auto sv) { return std::string_view(sv.data(), sv.size()); };
  // The version is two digits in one number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, "HTTP/1.1".
  std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, res.status,
                                 text(bhttp::obsolete_reason(bhttp::int_to_status(res.status))));
  for (const auto& f : h) {
    head += text(f.name_string());
    head += ": ";
    head += text(f.value());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Sends a streamed body's head, then its pieces as they are produced. A body that comes out
// shorter or longer than announced leaves the connection unusable.
std::string sendStreamed(int socket, const Request& req, Response& res, bool keepAlive,
                         unsigned version) {
  std::string head = replyHead(res, res.stream->Length, keepAlive, version);
  bool headOnly = req.method == "HEAD";
  if (!sendAll(socket, head, !headOnly)) return "broken pipe";
  if (headOnly) return {};
  std::uint64_t sent = 0;
  auto produced = res.stream->Produce([&](std::string_view piece) -> Status {
    if (!sendAll(socket, piece)) return fail("broken pipe");
    sent += piece.size();
    return {};
  });
  if (!produced) return produced.error().message;
  // The head has already promised a length. On a connection kept open, a client would take the
  // next reply's bytes for the rest of a short body, or surplus bytes for the next reply.
  if (sent != res.stream->Length) return "body length differs from its Content-Length";
  return {};
}

}  // namespace

bool sendReply(int socket, const Request& req, Response& res, bool keepAlive, unsigned version) {
  // These statuses carry no body, so one set by the handler is ignored and the last branch sends
  // the head alone, without Content-Length.
  bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  bool headOnly = req.method == "HEAD";
  std::string failure;
  if (res.stream && !noBody) {
    failure = sendStreamed(socket, req, res, keepAlive, version);
  } else if (res.file && !noBody) {
    std::string head = replyHead(res, res.file->size(), keepAlive, version);
    return sendFileReply(socket, head, *res.file, headOnly);
  } else {
    std::string head =
        replyHead(res, noBody ? std::nullopt : std::optional(res.body.size()), keepAlive, version);
    // HEAD still announces the size of the in-memory body, but the body itself is replaced by an
    // empty view.
    std::string_view parts[] = {head, headOnly || noBody ? std::string_view() : res.body};
    if (!sendAll(socket, parts)) failure = "broken pipe";
  }
  if (failure.empty()) return true;
  if (res.logSendFailure) logLine("response error: " + failure);
  return false;
}

// Sends no Content-Length, so the body ends where the connection does and the caller has to close
// the socket. The result of the send is dropped, as nothing more follows on this connection.
void refuse(int socket, std::string_view status) {
  std::string text = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0}",
      status);
  sendAll(socket, text);
}

}  // namespace quillmere::http
