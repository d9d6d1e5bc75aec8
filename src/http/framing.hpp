// The checks a request head must pass before its body can be told apart from the next
// request on the connection (RFC 9112 §3.2, §6.1, §6.3). Beast frames a request only by its
// last Transfer-Encoding coding and reads any other coding as "no body", so a body in such a
// coding would be read as a request of its own. Pure functions, safe on any input.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace quillmere::http {

// The status line of the refusal ("400 Bad Request", "501 Not Implemented"), or empty when
// the head may be served. A refused request is answered and its connection closed:
// - Transfer-Encoding whose last coding is not "chunked", with "chunked" more than once, or
//   in an HTTP/1.0 request: 400;
// - Transfer-Encoding with any coding besides "chunked" (gzip, identity, ...): 501;
// - more than one Host field: 400;
// - an absolute-form target (`authority` not empty) whose authority is not the Host field: 400.
std::string_view framingRefusal(const boost::beast::http::fields& headers, unsigned version,
                                std::string_view authority);

// Whether the connection stays open after the reply (RFC 9112 §9.3). Connection is a list
// field that may come in several lines: "close" in any of them ends the connection; an
// HTTP/1.0 request stays open only when one of them holds "keep-alive".
bool keepAliveRequested(const boost::beast::http::fields& headers, unsigned version);

// Watches the bytes of a request head as the parser takes them in, for a line that begins with
// a space or tab: obsolete line folding (RFC 9112 §5.2), or whitespace before the first field.
// Such a request is refused with 400 rather than read with the fold replaced by a space, as
// the RFC also allows: no client of ours folds, and a field that two readers join differently
// is how a request gets past one of them.
class FoldWatch {
 public:
  void feed(std::string_view headBytes);
  bool folded() const { return folded_; }

 private:
  bool afterLineEnd_ = false;
  bool folded_ = false;
};

}  // namespace quillmere::http
