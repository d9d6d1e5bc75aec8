#include "web/import_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/file_write.hpp"
#include "web/import_names.hpp"

namespace quillmere::web {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

Result<TemporaryUpload> noUpload(const Error& e) {
  return std::unexpected(e);
}

// Whether the regular file `name` holds exactly `size` bytes whose digest is `digest`. A file
// that cannot be opened or read counts as different.
bool identical(const ConfinedFolder& folder, const std::string& name, std::uint64_t size,
               const crypto::Digest& digest) {
  auto fd = folder.openForReading(name);
  if (!fd) return false;
  struct stat st = {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
  crypto::Sha256 hash;
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return false;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return total == size && hash.finish() == digest;
}

// Copies all `size` bytes of `from` (from its start) into `to`: in the kernel where the file
// system can, else through a buffer.
bool copyWhole(int from, int to, std::uint64_t size) {
  loff_t in = 0;
  while (static_cast<std::uint64_t>(in) < size) {
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, size - static_cast<std::uint64_t>(in), 0);
    if (n > 0) continue;
    if (n == 0) return false;  // the file is shorter than the upload was
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    std::vector<char> buffer(kCopyBuffer);
    while (static_cast<std::uint64_t>(in) < size) {
      ssize_t r = ::pread(from, buffer.data(), buffer.size(), in);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (!writeFully(to, std::string_view(buffer.data(), static_cast<std::size_t>(r))))
        return false;
      in += r;
    }
  }
  return true;
}

enum class Outcome { placed, taken, failed };

// Creates `name` and copies the upload into it, flushed and closed; removes it on failure.
Outcome copyInto(const ConfinedFolder& folder, const TemporaryUpload& upload,
                 const std::string& name, std::uint64_t size) {
  auto fd = folder.createExclusive(name, O_WRONLY);
  if (!fd) return fd.error().code == EEXIST ? Outcome::taken : Outcome::failed;
  bool ok = copyWhole(upload.fd(), fd->get(), size) && ::fsync(fd->get()) == 0;
  // A failed close can mean lost data on some file systems: it fails the placement too.
  ok = ::close(fd->release()) == 0 && ok;
  if (ok) return Outcome::placed;
  // The placement has failed already and says so; a copy that cannot be removed either stays
  // behind as a partial file under its final name, nothing worse.
  (void)folder.remove(name);
  return Outcome::failed;
}

}  // namespace

Result<TemporaryUpload> TemporaryUpload::create(const ConfinedFolder& folder, std::string name) {
  auto fd = folder.createExclusive(name, O_RDWR);
  if (!fd) return noUpload(fd.error());
  return TemporaryUpload(folder, std::move(name), std::move(*fd));
}

TemporaryUpload::TemporaryUpload(TemporaryUpload&& o) noexcept
    : folder_(o.folder_), name_(std::move(o.name_)), fd_(std::move(o.fd_)), owned_(o.owned_) {
  o.owned_ = false;
}

TemporaryUpload::~TemporaryUpload() {
  // A destructor has no one to tell; a hidden temporary file that stays is only clutter.
  if (owned_) (void)folder_->remove(name_);
  fd_.reset();
}

std::optional<placedFile> placeUpload(const ConfinedFolder& folder, TemporaryUpload& upload,
                                      std::string_view acceptedName, std::uint64_t size,
                                      const crypto::Digest& digest, bool synced) {
  bool rename = synced;
  for (int k = 1; k <= kImportCandidates; ++k) {
    std::string name = candidateName(acceptedName, k);
    auto info = folder.lstat(name);
    if (info && *info && S_ISREG((*info)->st_mode) &&
        static_cast<std::uint64_t>((*info)->st_size) == size &&
        identical(folder, name, size, digest))
      return placedFile{std::move(name), true};

    if (rename) {
      // The data is already on stable storage: giving the file its name is all that is left,
      // and a file appears under a music name only whole.
      auto renamed = folder.renameNoReplace(upload.name(), name);
      if (renamed) {
        upload.placed();
        return placedFile{std::move(name), false};
      }
      int err = renamed.error().code;
      if (err == EEXIST) continue;
      if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::nullopt;
      rename = false;  // this file system cannot: copy instead
    }
    switch (copyInto(folder, upload, name, size)) {
      case Outcome::placed:
        return placedFile{std::move(name), false};
      case Outcome::taken:
        continue;
      case Outcome::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::web
