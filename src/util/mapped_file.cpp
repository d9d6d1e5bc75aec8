#include "util/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/unique_fd.hpp"

namespace quillmere {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path.string(), errno);
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path.string(), errno);
  if (S_ISDIR(st.st_mode)) return systemError("read", path.string(), EISDIR);
  if (!S_ISREG(st.st_mode)) return systemError("read", path.string(), EINVAL);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  // Not populated: a whole state file mapped at once would count in full beside the records
  // read from it. Read ahead instead, since it is read front to back.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return systemError("read", path.string(), errno);
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(data), size);
}

void MappedFile::release(std::size_t from, std::size_t to) const {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  to = std::min(to, size_);
  const std::size_t first = (from + page - 1) / page * page;  // only pages wholly inside
  const std::size_t last = to / page * page;
  if (data_ == nullptr || first >= last) return;
  // Advice only: a mapping of a file read-only loses nothing by it, so a refusal changes
  // nothing but the memory kept.
  (void)::madvise(const_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace quillmere
