// The file reference: the name under which the companion and the service know a local file,
// the SHA-256 of the device identifier, a zero byte and the file's absolute path, in hex.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace quillmere {

std::string fileReference(std::string_view deviceId, std::string_view path);

// The digest a file reference is the hex form of, over the path given in pieces (a folder, a
// separator, a relative path), so that a scan need not build each path; `h` is started afresh.
crypto::Digest referenceDigest(crypto::Sha256& h, std::string_view deviceId,
                               std::initializer_list<std::string_view> pathPieces);

}  // namespace quillmere
