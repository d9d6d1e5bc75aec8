/*
 * Words a system failure as operation, path if there is one, and strerror's text, keeping errno as
 * code.
 */
#include "util/error.hpp"

#include <cstring>

namespace quillmere {

std::unexpected<Error> systemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return std::unexpected(Error{std::move(text), err});
}

}  // namespace quillmere
