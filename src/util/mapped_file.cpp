#include "util/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/unique_fd.hpp"

namespace quillmere {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path.string(), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path.string(), errno);
  if (S_ISDIR(st.st_mode)) return systemError("read", path.string(), EISDIR);
  if (!S_ISREG(st.st_mode)) return systemError("read", path.string(), EINVAL);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  // Populating maps every page in one go instead of taking a fault per page while parsing.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return systemError("read", path.string(), errno);
  return MappedFile(static_cast<const char*>(data), size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace quillmere
