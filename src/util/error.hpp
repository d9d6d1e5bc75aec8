// The util layer, the lowest: JSON, time, crypto, files, log, text and the error values every
// other layer returns. It uses only the standard library and small outside libraries (OpenSSL,
// simdjson, fmt), never another layer of the companion.
//
// Errors are values: a user-facing text plus, for system failures, the errno that caused it.
// Callers pass `message` on unchanged into task messages and HTTP replies.
#pragma once

#include <expected>
#include <string>

namespace quillmere {

struct Error {
  std::string message;
  int code = 0;  // errno for system failures, otherwise 0

  // Prefixes the message ("read companion configuration: " + message), keeping the code.
  Error wrapped(std::string_view prefix) const { return {std::string(prefix) + message, code}; }
};

// A value or the error that stands in its place. It is std::expected in all but one thing: a
// caller must look at it, so no failure is dropped without a word ([[nodiscard]]). A caller
// that has nothing to do with a failure says so where it drops it, with its reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // What std::expected's own operations (and_then, transform, …) hand back.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

// An error from errno, worded like the system's own message: "open /x/y: Permission denied".
std::unexpected<Error> systemError(std::string_view op, std::string_view path, int err);

}  // namespace quillmere
