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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

// An error from errno, worded like the system's own message: "open /x/y: Permission denied".
std::unexpected<Error> systemError(std::string_view op, std::string_view path, int err);

}  // namespace quillmere
