// Puts an uploaded file in place inside a music folder: the temporary file the upload is
// written to, and the search through the candidate names for an identical file already there
// or a free name to place it under. Creation is always exclusive, so no existing file is
// ever opened for writing or replaced. The caller holds scanMu around placeUpload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/confined_folder.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::web {

// The upload's temporary file: created exclusively (read-write, 0600), and on destruction
// first removed, then closed, unless it was placed under its final name.
class TemporaryUpload {
 public:
  static Result<TemporaryUpload> create(const ConfinedFolder& folder, std::string name);
  TemporaryUpload(TemporaryUpload&& o) noexcept;
  TemporaryUpload& operator=(TemporaryUpload&&) = delete;
  ~TemporaryUpload();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The file now lives on under another name: nothing is removed.
  void placed() { owned_ = false; }

 private:
  TemporaryUpload(const ConfinedFolder& folder, std::string name, UniqueFd fd)
      : folder_(&folder), name_(std::move(name)), fd_(std::move(fd)) {}

  const ConfinedFolder* folder_;
  std::string name_;
  UniqueFd fd_;
  bool owned_ = true;
};

struct placedFile {
  std::string name;
  bool alreadyPresent = false;
};

// The upload of `size` bytes with digest `digest`, under the first of the candidates of
// `acceptedName` that either holds identical bytes or can be created. `synced` tells whether
// the temporary file's data is already on stable storage, which lets it be renamed into place
// instead of copied. Nothing when no candidate is free or writing failed (any partial final
// file is removed).
std::optional<placedFile> placeUpload(const ConfinedFolder& folder, TemporaryUpload& upload,
                                      std::string_view acceptedName, std::uint64_t size,
                                      const crypto::Digest& digest, bool synced);

}  // namespace quillmere::web
