// A streaming reader of multipart bodies (multipart/form-data and multipart/mixed): parts
// come one after another, each with its header block and then its data, read piece by
// piece. Memory stays bounded whatever the body holds: one fixed window over the body,
// boundary and preamble lines and each part's header block have fixed limits. Lines may end
// in CRLF or, when the first boundary line does, in a bare LF. Pure over its BodySource: no
// other I/O. One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "util/error.hpp"

namespace quillmere::http {

struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  // The first value of a field, the name compared without regard to case; empty if absent.
  std::string_view get(std::string_view name) const;
  // The "name" parameter of a "form-data" Content-Disposition; empty otherwise.
  std::string formName() const;
};

struct MultipartLimits {
  std::size_t window = 128 * 1024;      // bytes of the body held at once
  std::size_t lineBytes = 8 * 1024;     // one boundary, preamble or header line
  std::size_t headerBytes = 16 * 1024;  // the header block of one part
  std::size_t headerFields = 100;
};

// The boundary of a multipart/form-data or multipart/mixed Content-Type; fails for any other
// type, a missing or empty boundary, or one too long for the reader's lines.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  MultipartReader(BodySource& body, std::string boundary, MultipartLimits limits = {});

  // Skips what is left of the current part and moves to the next one. Its headers; nothing
  // at the closing boundary; an error when the form is malformed, cut off or too large.
  Result<std::optional<PartHeaders>> nextPart();

  // Reads the current part's data; 0 at its end (or before the first part). A body that ends
  // before the part's closing boundary is an error once the data before it is read.
  Result<std::size_t> read(std::span<char> into);

 private:
  enum class Match { yes, no, needMore };
  struct Line {
    std::string text;   // with its line ending, if any
    bool last = false;  // the body ended without a line ending
  };

  Status fill();  // reads more of the body behind what is held; sets eof_
  Result<Line> readLine(std::size_t limit);
  Match delimiterAt(std::size_t pos, std::string_view prefix) const;
  bool isDelimiterLine(std::string_view line);
  bool isClosingLine(std::string_view line) const;
  Result<PartHeaders> readHeaders();
  std::unexpected<Error> broken(std::string message);

  BodySource& body_;
  MultipartLimits limits_;
  std::string dashBoundary_;    // "--" boundary
  std::string nl_ = "\r\n";     // line ending, "\n" once the first boundary line uses it
  std::string nlDashBoundary_;  // nl_ + dashBoundary_: the delimiter inside data
  std::vector<char> window_;
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes held
  std::size_t safeEnd_ = 0;          // window_[begin_, safeEnd_) is known to be part data
  bool eof_ = false;
  std::optional<Error> error_;  // sticky
  bool inPart_ = false, partDone_ = false, partStart_ = false, finished_ = false;
  std::size_t partsRead_ = 0;
};

}  // namespace quillmere::http
