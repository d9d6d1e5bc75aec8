#include "http/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <fmt/format.h>
#include <limits>

#include "http/file_send.hpp"
#include "http/url.hpp"
#include "util/log.hpp"

namespace quillmere::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void ConnectionSlot::beginShutdown() {
  std::lock_guard lock(m_);
  shuttingDown_ = true;
  if (!busy_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ConnectionSlot::startRequest() {
  std::lock_guard lock(m_);
  if (shuttingDown_) return false;
  busy_ = true;
  return true;
}

void ConnectionSlot::endRequest() {
  std::lock_guard lock(m_);
  busy_ = false;
}

bool ConnectionSlot::shuttingDown() {
  std::lock_guard lock(m_);
  return shuttingDown_;
}

void ConnectionSlot::close() {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kBodyReadSize = 64 * 1024;

std::string httpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The body of the request being served, read from the parser on demand.
class ParserBody final : public BodySource {
 public:
  ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    auto expect = parser_.get()[bhttp::field::expect];
    expectContinue_ = beast::iequals(expect, "100-continue") && !parser_.is_done();
  }

  Result<std::size_t> read(std::span<char> into) override {
    if (into.empty()) return 0;
    while (!parser_.is_done()) {
      if (expectContinue_) {
        expectContinue_ = false;
        beast::error_code ec;
        asio::write(stream_.socket(), asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return fail(ec.message());
      }
      parser_.get().body().data = into.data();
      parser_.get().body().size = into.size();
      // Beast reads at most the buffer's free room (512 bytes when nothing is free), and the
      // body never stays in the buffer to grow it: give it room for large reads.
      if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
      beast::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return fail(ec == bhttp::error::partial_message || ec == beast::http::error::end_of_stream
                        ? "unexpected EOF"
                        : ec.message());
      }
      std::size_t n = into.size() - parser_.get().body().size;
      if (n > 0) return n;
    }
    return 0;
  }

  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_ = false;
  bool failed_ = false;
};

void writeRaw(beast::tcp_stream& stream, std::string_view text) {
  beast::error_code ec;
  asio::write(stream.socket(), asio::buffer(text), ec);
}

void refuse(beast::tcp_stream& stream, std::string_view status) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += status;
  writeRaw(stream, text);
}

// The status line and header fields of `res`, in the order every reply writes them.
template <class Body>
void fillHead(bhttp::response<Body>& out, const Response& res, bool keepAlive, unsigned version) {
  out.version(version);
  out.result(res.status);
  for (const auto& f : res.headers) out.set(f.name_string(), f.value());
  if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, httpDate());
  out.keep_alive(keepAlive);
}

// Sends a streamed body's header, then its pieces as they are produced. A body that comes
// out shorter or longer than announced leaves the connection unusable.
bool sendStreamed(beast::tcp_stream& stream, const Request& req, Response& res, bool keepAlive,
                  unsigned version) {
  bhttp::response<bhttp::empty_body> out;
  fillHead(out, res, keepAlive, version);
  if (out.find(bhttp::field::content_length) == out.end()) out.content_length(res.stream->Length);
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(out);
  bhttp::write_header(stream, sr, ec);
  std::string failure;
  if (ec) {
    failure = ec.message();
  } else if (req.method != "HEAD") {
    std::uint64_t sent = 0;
    auto produced = res.stream->Produce([&](std::string_view piece) -> Status {
      asio::write(stream.socket(), asio::buffer(piece), ec);
      if (ec) return fail(ec.message());
      sent += piece.size();
      return {};
    });
    if (!produced) {
      failure = produced.error().message;
    } else if (sent != res.stream->Length) {
      failure = "body length differs from its Content-Length";
    }
  }
  if (failure.empty()) return true;
  if (res.logSendFailure) logLine("response error: " + failure);
  return false;
}

// Sends `res`; false when the connection can no longer be used.
bool send(beast::tcp_stream& stream, const Request& req, Response& res, bool keepAlive,
          unsigned version) {
  bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (res.stream && !noBody) return sendStreamed(stream, req, res, keepAlive, version);
  bhttp::response<bhttp::string_body> out;
  fillHead(out, res, keepAlive, version);
  if (res.file && !noBody) {
    if (out.find(bhttp::field::content_length) == out.end()) out.content_length(res.file->size());
    auto text = [](auto sv) { return std::string_view(sv.data(), sv.size()); };
    std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, res.status,
                                   text(out.reason()));
    for (const auto& f : out) head += fmt::format("{}: {}\r\n", text(f.name_string()), text(f.value()));
    head += "\r\n";
    return sendFileReply(stream.socket().native_handle(), head, *res.file, req.method == "HEAD");
  }
  if (noBody) {
    out.erase(bhttp::field::content_length);
  } else if (out.find(bhttp::field::content_length) == out.end()) {
    out.content_length(res.body.size());
  }
  beast::error_code ec;
  if (req.method == "HEAD" || noBody) {
    bhttp::response_serializer<bhttp::string_body> sr(out);
    bhttp::write_header(stream, sr, ec);
  } else {
    out.body() = std::move(res.body);
    bhttp::write(stream, out, ec);
  }
  if (ec) {
    if (res.logSendFailure) logLine("response error: " + ec.message());
    return false;
  }
  return true;
}

}  // namespace

void serveConnection(ConnectionSlot& slot, const Handler& handler, const ServerLimits& limits) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  {
    beast::error_code ec;
    stream.socket().assign(asio::ip::tcp::v4(), slot.fd(), ec);
    if (ec) return;
  }
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Between requests an idle connection may wait without limit; the header time-out starts
    // with the request's first byte.
    if (!first && buffer.size() == 0) {
      beast::error_code ec;
      stream.socket().wait(asio::socket_base::wait_read, ec);
      if (ec || slot.shuttingDown()) break;
    }
    first = false;

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // Handlers bound their own bodies (an import may stream hundreds of MiB).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    stream.expires_after(limits.readHeaderTimeout);
    bhttp::async_read_header(stream, buffer, parser,
                             [&ec](beast::error_code e, std::size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    stream.expires_never();
    // A buffer_body parser reports need_buffer once the header is complete: not an error.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::header_limit) {
      refuse(stream, "431 Request Header Fields Too Large");
      break;
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      break;
    if (ec) {
      refuse(stream, "400 Bad Request");
      break;
    }
    if (!slot.startRequest()) break;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto target = parseTarget(req.target);
    if (!target) {
      refuse(stream, "400 Bad Request");
      slot.endRequest();
      break;
    }
    req.escapedPath = std::move(target->escapedPath);
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
    ParserBody body(stream, buffer, parser);
    req.body = &body;

    Response res;
    handler(req, res);

    bool keepAlive = msg.keep_alive() && parser.is_done() && !body.failed() && !slot.shuttingDown();
    bool sent = send(stream, req, res, keepAlive, msg.version());
    slot.endRequest();
    if (!sent || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // The slot owns the descriptor: hand it back so that only the slot closes it.
  stream.socket().release(ignored);
  slot.close();
}

}  // namespace quillmere::http
