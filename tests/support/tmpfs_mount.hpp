// A small memory file system mounted over a test's directory, standing in for a removable
// drive, and unmounted when the object dies. Mounting needs the right to mount (root, for
// one); where it is missing, mount() says why and tests skip.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere::test {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {}
  ~TmpfsMount() { unmount(); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Mounts a fresh, empty file system at the directory: empty when done, else why not.
  std::string mount();
  // Unmounts it, as an unplugged drive; false if that failed.
  bool unmount();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace quillmere::test
