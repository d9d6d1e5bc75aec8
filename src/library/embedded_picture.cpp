/*
 * Copies the first tag picture into a string that no longer depends on the reader. Exceptions
 * thrown while the picture is read become an error result, so they do not reach the caller.
 */
#include "library/embedded_picture.hpp"

#include <exception>

#include "library/tag_file.hpp"
#include "library/tag_pictures.hpp"

namespace quillmere {

Result<std::optional<std::string>> firstEmbeddedPicture(int fd) {
  auto opened = openTagFile(fd);
  if (!opened) return std::unexpected(opened.error());
  try {
    auto data = firstPicture(*opened);
    if (!data) return std::optional<std::string>();
    return std::optional<std::string>(std::in_place, data->data(), data->size());
  } catch (const std::exception& e) {
    return fail(std::string("tag reader failed: ") + e.what());
  }
}

}  // namespace quillmere
