/*
 * Hashes a device identifier and a path into a file's reference.
 */
#include "library/file_reference.hpp"

namespace quillmere {

crypto::Digest referenceDigest(crypto::Sha256& h, std::string_view deviceId,
                               std::initializer_list<std::string_view> pathPieces) {
  h.reset();
  h.update(deviceId);
  // The explicit length is needed, as a view built from the literal alone would be empty and add
  // no separator.
  h.update(std::string_view("\0", 1));
  for (const std::string_view piece : pathPieces) h.update(piece);
  return h.finish();
}

std::string fileReference(std::string_view deviceId, std::string_view path) {
  crypto::Sha256 h;
  return crypto::hex(referenceDigest(h, deviceId, {path}));
}

}  // namespace quillmere
