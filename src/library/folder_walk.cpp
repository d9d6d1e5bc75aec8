// The folder walk (see folder_walk.hpp). Each directory is opened relative to its parent's
// descriptor with O_NOFOLLOW, listed once with getdents64 into storage that is reused from
// one directory to the next, and its entries are visited in the order that makes the list of
// files come out sorted by relative path.
// Details are read with fstatat(AT_SYMLINK_NOFOLLOW) relative to the directory, and only
// for names with an audio extension (or when the listing does not say what an entry is).
#include "library/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "library/audio_formats.hpp"
#include "util/absolute_path.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::libraryscan {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::size_t kListingBufferBytes = 64 * 1024;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

struct Entry {
  std::size_t nameOffset;  // into Directory::names, where the name ends with '\0'
  std::size_t nameLength;
  unsigned char type;  // DT_* from the listing
};

// One open directory on the way down. Kept per depth and reused for every directory met at
// that depth, so a walk allocates names and entry tables only while they grow.
struct Directory {
  UniqueFd fd;
  std::string names;
  std::vector<Entry> entries;
  std::size_t next = 0;            // the entry to visit next
  std::size_t relativeLength = 0;  // length of this directory's relative path

  const char* name(const Entry& e) const { return names.data() + e.nameOffset; }
  std::string_view nameView(const Entry& e) const { return {name(e), e.nameLength}; }
};

class Walker {
 public:
  Walker(const std::string& root, ScanResult& out) : root_(root), out_(out) {}

  // Walks below the root; an error means the root itself could not be listed.
  Status run() {
    UniqueFd fd(::open(root_.c_str(), kDirectoryFlags));
    if (!fd) return systemError("open", root_, errno);
    struct stat details = {};
    if (::fstat(fd.get(), &details) != 0) return systemError("stat", root_, errno);
    out_.Device = details.st_dev;
    Directory& top = enter(std::move(fd));
    if (int err = list(top); err != 0) return systemError("readdir", root_, err);
    out_.RootEmpty = top.entries.empty();

    while (depth_ > 0) {
      Directory& dir = directories_[depth_ - 1];
      if (dir.next == dir.entries.size()) {
        dir.fd.reset();
        --depth_;
        continue;
      }
      const Entry entry = dir.entries[dir.next++];
      relative_.resize(dir.relativeLength);
      if (!relative_.empty()) relative_ += '/';
      relative_.append(dir.nameView(entry));
      visit(dir, entry);
    }
    return {};
  }

 private:
  void visit(Directory& dir, const Entry& entry) {
    const char* name = dir.name(entry);
    struct stat details = {};
    bool haveDetails = false;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of listings; only the details can tell.
      if (::fstatat(dir.fd.get(), name, &details, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) addIssue("lstat", errno);  // gone since the listing: nothing to see
        return;
      }
      haveDetails = true;
      type = IFTODT(details.st_mode);
    }
    if (type == DT_LNK) return;
    if (type == DT_DIR) {
      descend(dir, name);
      return;
    }

    const std::string_view format = audioFormat(dir.nameView(entry));
    if (format.empty()) return;
    if (!haveDetails) {
      if (pathTooLong()) return addIssue("lstat", ENAMETOOLONG);
      if (::fstatat(dir.fd.get(), name, &details, AT_SYMLINK_NOFOLLOW) != 0) {
        return addIssue("lstat", errno);
      }
    }
    if (!S_ISREG(details.st_mode)) return;
    out_.Files.push_back(File{
        .RelativePath = relative_,
        .Format = std::string(format),
        .SizeBytes = static_cast<std::int64_t>(details.st_size),
        .ModifiedAt = Time{.unixSeconds = details.st_mtim.tv_sec,
                           .nanos = static_cast<std::int32_t>(details.st_mtim.tv_nsec)},
    });
  }

  void descend(const Directory& parent, const char* name) {
    // Nothing could open a path beyond the system's limit later on. Refusing such folders here
    // also bounds the depth, and the descriptors held open, when bind mounts make a tree endless.
    if (pathTooLong()) return addIssue("open", ENAMETOOLONG);
    UniqueFd fd(::openat(parent.fd.get(), name, kDirectoryFlags));
    if (!fd) return addIssue("open", errno);
    Directory& child = enter(std::move(fd));
    // Entries listed before a failure are still visited, after the folder's issue.
    if (int err = list(child); err != 0) addIssue("readdir", err);
  }

  Directory& enter(UniqueFd fd) {
    if (directories_.size() == depth_) directories_.emplace_back();
    Directory& dir = directories_[depth_++];
    dir.fd = std::move(fd);
    dir.names.clear();
    dir.entries.clear();
    dir.next = 0;
    dir.relativeLength = relative_.size();
    return dir;
  }

  // Reads the whole listing of `dir` and sorts it by name; returns 0 or the errno met.
  int list(Directory& dir) {
    if (!buffer_) buffer_ = std::make_unique<char[]>(kListingBufferBytes);
    int err = 0;
    for (;;) {
      const ssize_t got = ::getdents64(dir.fd.get(), buffer_.get(), kListingBufferBytes);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + at);
        at += record->d_reclen;
        const std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        dir.entries.push_back({dir.names.size(), name.size(), record->d_type});
        dir.names.append(name);
        dir.names.push_back('\0');
      }
    }
    std::sort(dir.entries.begin(), dir.entries.end(), [&dir](const Entry& a, const Entry& b) {
      return walkOrder(dir.nameView(a), a.type == DT_DIR, dir.nameView(b), b.type == DT_DIR);
    });
    return err;
  }

  // The order of a listing that makes the walk's output come sorted by whole relative path:
  // a folder sorts as if its name ended in '/', which is where its files' paths fall among
  // its siblings. (An entry whose type the listing leaves out sorts as a file; Scan sorts the
  // output again in the rare case that misplaces a folder.)
  static bool walkOrder(std::string_view a, bool aIsFolder, std::string_view b, bool bIsFolder) {
    const std::size_t common = std::min(a.size(), b.size());
    if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    if (a.size() < b.size()) return aIsFolder ? '/' < static_cast<unsigned char>(b[common]) : true;
    if (b.size() < a.size()) return bIsFolder ? static_cast<unsigned char>(a[common]) < '/' : false;
    return false;
  }

  std::string absolute() const {
    std::string path = root_;
    if (path.back() != '/') path += '/';
    return path + relative_;
  }

  bool pathTooLong() const {
    const std::size_t separator = root_.back() == '/' ? 0 : 1;
    return root_.size() + separator + relative_.size() >= PATH_MAX;
  }

  void addIssue(std::string_view op, int err) {
    out_.Issues.push_back(Issue{relative_, systemError(op, absolute(), err).error().message});
  }

  const std::string& root_;
  ScanResult& out_;
  std::deque<Directory> directories_;  // a deque: a Directory stays put while others are added
  std::size_t depth_ = 0;
  std::string relative_;
  std::unique_ptr<char[]> buffer_;
};

bool isBlank(std::string_view text) {
  return text.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

// Steps before the walk: the root made absolute, checked to be a folder, links resolved.
Result<std::string> prepareRoot(std::string_view root) {
  if (isBlank(root)) return fail(std::string(kChooseFolderMessage));
  auto path = absolutePath(root);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat details = {};
  if (::stat(path->c_str(), &details) != 0) return systemError("stat", *path, errno);
  if (!S_ISDIR(details.st_mode)) return fail(std::string(kNotAFolderMessage));
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path->c_str(), nullptr));
  if (!resolved) return systemError("realpath", *path, errno);
  return std::string(resolved.get());
}

}  // namespace

Status ScanInto(std::string_view root, ScanResult& result) {
  result.Files.clear();
  result.Issues.clear();
  result.Device = 0;
  result.RootEmpty = false;
  auto resolved = prepareRoot(root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  result.Root = std::move(*resolved);
  result.ScannedAt = Time::now();
  if (auto walked = Walker(result.Root, result).run(); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  auto byPath = [](const File& a, const File& b) { return a.RelativePath < b.RelativePath; };
  if (!std::is_sorted(result.Files.begin(), result.Files.end(), byPath)) {
    std::sort(result.Files.begin(), result.Files.end(), byPath);
  }
  return {};
}

Result<ScanResult> Scan(std::string_view root) {
  ScanResult result;
  if (auto walked = ScanInto(root, result); !walked) return std::unexpected(walked.error());
  return result;
}

}  // namespace quillmere::libraryscan
