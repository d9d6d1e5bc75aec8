// A whole file mapped read-only into memory, for reading large files without copying them.
// Its pages are the page cache's, so a file that was just written costs no fresh memory, and
// they are mapped as they are read, not all at once.
// The file must not be truncated while mapped (reading past its new end faults): use it for
// files that are only ever replaced by rename, like those writeFileDurably writes.
// Move-only; the mapping ends with the object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace quillmere {

class MappedFile {
 public:
  // Maps the file at `path`. A missing file is reported with code ENOENT.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const {
    return size_ == 0 ? std::string_view() : std::string_view(data_, size_);
  }
  // Hands the whole pages within bytes [from, to) back to the page cache: they stop counting
  // as this process's memory, and reading them again maps them again. For a large file read
  // front to back, so that only the stretch being read is resident.
  void release(std::size_t from, std::size_t to) const;

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillmere
