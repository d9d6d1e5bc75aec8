/*
 * Cuts a multipart body into parts while holding only a window of it. nextPart reads line by line
 * up to a boundary line and its header block; read then hands out data up to the next delimiter,
 * which it leaves unread for nextPart to consume. Both work on the same window: begin_ and end_
 * bound the unread bytes, and fill moves them to the front before reading more, so positions taken
 * earlier no longer hold after it. Once broken has recorded an error, both calls keep returning
 * it.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/media_type.hpp"
#include "util/ascii_case.hpp"

namespace quillmere::http {
namespace {

constexpr std::size_t kMaxBoundary = 4000;

bool isLinearSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skipLinearSpace(std::string_view s) {
  while (!s.empty() && isLinearSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Wider than a token, as it lets through characters such as '(' or '/'. Space is excluded, so
// "Name : x" is malformed.
bool isFieldNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

std::string_view trimField(std::string_view s) {
  while (!s.empty() && (isLinearSpace(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (isLinearSpace(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view PartHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (equalsIgnoringAsciiCase(n, name)) return v;
  return {};
}

// A missing header reads as empty text, which parseMediaType rejects, so it ends in the same empty
// result. The name is copied because the parsed value dies with this call.
std::string PartHeaders::formName() const {
  auto disposition = parseMediaType(get("Content-Disposition"));
  if (!disposition || disposition->type != "form-data") return {};
  return std::string(disposition->param("name"));
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto type = parseMediaType(contentType);
  if (!type) return std::unexpected(type.error());
  if (type->type != "multipart/form-data" && type->type != "multipart/mixed")
    return fail("not a multipart form");
  auto boundary = type->param("boundary");
  if (boundary.empty()) return fail("no multipart boundary");
  if (boundary.size() > kMaxBoundary) return fail("multipart boundary too long");
  return std::string(boundary);
}

MultipartReader::MultipartReader(BodySource& body, std::string boundary, MultipartLimits limits)
    : body_(body), limits_(limits), dashBoundary_("--" + std::move(boundary)) {
  nlDashBoundary_ = nl_ + dashBoundary_;
  // Room for a whole line and for a delimiter with the two bytes that decide it.
  limits_.lineBytes = std::max(limits_.lineBytes, dashBoundary_.size() + 8);
  // The window must hold one byte more than the longest line allowed. Otherwise a line without an
  // ending could fill it before readLine sees the limit passed, and fill, having no room, would
  // return without progress forever.
  limits_.window = std::max(limits_.window, limits_.lineBytes + 1);
  window_.resize(limits_.window);
}

std::unexpected<Error> MultipartReader::broken(std::string message) {
  error_ = Error{std::move(message), 0};
  return std::unexpected(*error_);
}

Status MultipartReader::fill() {
  if (begin_ > 0) {
    std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    // Follows the shift of begin_. readLine moves begin_ past an older safeEnd_, so the
    // subtraction is capped to stop at 0 instead of wrapping.
    safeEnd_ -= std::min(safeEnd_, begin_);
    begin_ = 0;
  }
  // With no room left the read is skipped: an empty span could yield 0 bytes, which would be taken
  // for the end of the body.
  if (end_ == window_.size()) return {};
  auto n = body_.read(std::span(window_).subspan(end_));
  if (!n) return broken(n.error().message);
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

Result<MultipartReader::Line> MultipartReader::readLine(std::size_t limit) {
  // Counted from begin_, so it stays right when fill moves the bytes, and bytes already searched
  // are not searched again.
  std::size_t scanned = 0;
  while (true) {
    const char* start = window_.data() + begin_ + scanned;
    const void* nl = std::memchr(start, '\n', end_ - begin_ - scanned);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - (window_.data() + begin_) + 1;
      if (len > limit) return broken("multipart: line too long");
      Line line{std::string(window_.data() + begin_, len), false};
      begin_ += len;
      return line;
    }
    scanned = end_ - begin_;
    if (scanned > limit) return broken("multipart: line too long");
    if (eof_) {
      Line line{std::string(window_.data() + begin_, scanned), true};
      begin_ = end_;
      return line;
    }
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
}

// Blanks may follow the boundary. Not a pure test: it can switch nl_ to a bare LF, but only while
// partsRead_ is 0, before data is searched for nlDashBoundary_.
bool MultipartReader::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  auto rest = skipLinearSpace(line.substr(dashBoundary_.size()));
  // The first boundary line decides whether lines end in a bare LF.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_ = nl_ + dashBoundary_;
    return true;
  }
  return rest == nl_;
}

bool MultipartReader::isClosingLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || !line.substr(dashBoundary_.size()).starts_with("--"))
    return false;
  auto rest = skipLinearSpace(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

Result<PartHeaders> MultipartReader::readHeaders() {
  PartHeaders headers;
  std::size_t used = 0;
  while (true) {
    // The line limit shrinks with what is left of the header budget, line endings included. So
    // `used` cannot pass headerBytes and the subtraction cannot wrap.
    auto line = readLine(std::min(limits_.lineBytes, limits_.headerBytes - used));
    if (!line) return broken("multipart: part header too large");
    if (line->last) return broken("multipart: unexpected end of part header");
    used += line->text.size();
    std::string_view text = line->text;
    if (text == "\r\n" || text == "\n") return headers;
    // A folded line continues the field before it, joined by one space: "X: a" followed by "  b"
    // gives "a b". It does not count towards headerFields, only towards headerBytes.
    if (isLinearSpace(text.front())) {
      if (headers.fields.empty()) return broken("multipart: malformed part header");
      auto& value = headers.fields.back().second;
      value += ' ';
      value += trimField(text);
      continue;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + colon, isFieldNameChar))
      return broken("multipart: malformed part header");
    if (headers.fields.size() == limits_.headerFields)
      return broken("multipart: too many part header fields");
    headers.fields.emplace_back(std::string(text.substr(0, colon)),
                                std::string(trimField(text.substr(colon + 1))));
  }
}

Result<std::optional<PartHeaders>> MultipartReader::nextPart() {
  if (error_) return std::unexpected(*error_);
  if (finished_) return std::optional<PartHeaders>();
  // Drains unread data through read, so begin_ ends up at the delimiter, where the line loop below
  // can pick it up.
  if (inPart_) {
    std::array<char, 8192> scratch;
    while (true) {
      auto n = read(scratch);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
    inPart_ = false;
  }
  bool expectNewPart = false;
  while (true) {
    auto line = readLine(limits_.lineBytes);
    if (!line) return std::unexpected(line.error());
    if (line->last) {
      if (isClosingLine(line->text)) {
        finished_ = true;
        return std::optional<PartHeaders>();
      }
      return broken("multipart: unexpected end of form");
    }
    if (isDelimiterLine(line->text)) {
      ++partsRead_;
      auto headers = readHeaders();
      if (!headers) return std::unexpected(headers.error());
      inPart_ = true;
      partDone_ = false;
      partStart_ = true;
      // Nothing of the new part is known to be data yet, so read has to search first.
      safeEnd_ = begin_;
      return std::optional<PartHeaders>(std::move(*headers));
    }
    if (isClosingLine(line->text)) {
      finished_ = true;
      return std::optional<PartHeaders>();
    }
    if (expectNewPart) return broken("multipart: expecting a new part");
    if (partsRead_ == 0) continue;  // preamble
    if (line->text == nl_) {
      expectNewPart = true;  // the line ending that belongs to the delimiter
      continue;
    }
    return broken("multipart: unexpected line between parts");
  }
}

// Tells whether a delimiter made of `prefix` stands at `pos`. A mismatch in the bytes held is
// final; a match cut short by the end of the window asks for more, unless the body has ended. With
// the prefix "\r\n--b", "\r\n--bc" is data, "\r\n--b\r" a delimiter, and "\r\n--b-" needs one more
// byte.
MultipartReader::Match MultipartReader::delimiterAt(std::size_t pos,
                                                    std::string_view prefix) const {
  std::size_t have = end_ - pos;
  std::size_t n = std::min(have, prefix.size());
  if (std::memcmp(window_.data() + pos, prefix.data(), n) != 0) return Match::no;
  if (have < prefix.size()) return eof_ ? Match::no : Match::needMore;
  // The boundary counts only when white space, a line ending or "--" follows it.
  if (have == prefix.size()) return eof_ ? Match::yes : Match::needMore;
  char c = window_[pos + prefix.size()];
  if (isLinearSpace(c) || c == '\r' || c == '\n') return Match::yes;
  if (c == '-') {
    if (have == prefix.size() + 1) return eof_ ? Match::no : Match::needMore;
    if (window_[pos + prefix.size() + 1] == '-') return Match::yes;
  }
  return Match::no;
}

Result<std::size_t> MultipartReader::read(std::span<char> into) {
  if (error_) return std::unexpected(*error_);
  if (!inPart_ || partDone_ || into.empty()) return 0;
  while (true) {
    if (safeEnd_ > begin_) {
      std::size_t n = std::min(safeEnd_ - begin_, into.size());
      std::memcpy(into.data(), window_.data() + begin_, n);
      begin_ += n;
      return n;
    }
    // A part with no data may close right after its header block, without a line ending.
    if (partStart_) {
      // Tests for the boundary without a leading line ending, valid only at the very start of the
      // data. begin_ stays put, so nextPart reads the boundary line itself.
      Match m = delimiterAt(begin_, dashBoundary_);
      if (m == Match::yes) {
        partDone_ = true;
        return 0;
      }
      if (m == Match::needMore) {
        if (auto filled = fill(); !filled) return std::unexpected(filled.error());
        continue;
      }
      partStart_ = false;
    }
    bool boundaryHere = false, needMore = false;
    std::size_t pos = begin_;
    std::size_t safe = end_;
    while (true) {
      const void* hit = ::memmem(window_.data() + pos, end_ - pos, nlDashBoundary_.data(),
                                 nlDashBoundary_.size());
      if (hit == nullptr) {
        // The tail may still be the start of a delimiter.
        std::size_t keep = std::min(end_ - pos, nlDashBoundary_.size() - 1);
        // Holds back one byte less than a delimiter. With the 5-byte "\r\n--b" and 100 bytes
        // searched, 96 are released and 4 wait for more input. At the end of the body nothing can
        // complete them, so they are data.
        safe = eof_ ? end_ : end_ - keep;
        break;
      }
      std::size_t p = static_cast<const char*>(hit) - window_.data();
      Match m = delimiterAt(p, nlDashBoundary_);
      if (m == Match::no) {
        pos = p + 1;
        continue;
      }
      safe = p;
      // The hit settles the outcome only at begin_. If data stands before it, that is handed out
      // first and a later pass finds the same hit at begin_.
      boundaryHere = m == Match::yes && p == begin_;
      needMore = m == Match::needMore && p == begin_;
      break;
    }
    safeEnd_ = std::max(safe, begin_);
    if (safeEnd_ > begin_) continue;
    if (boundaryHere) {
      partDone_ = true;
      return 0;
    }
    if (eof_ && !needMore) return broken("multipart: unexpected EOF in part");
    // What is held here is shorter than a delimiter plus its two deciding bytes, so the window has
    // room and the read makes progress.
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
}

}  // namespace quillmere::http
