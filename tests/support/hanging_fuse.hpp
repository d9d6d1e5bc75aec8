// A FUSE file system served by the test process itself (the kernel's protocol on /dev/fuse, no
// library), holding one file. It answers every request but reads from other processes, which
// it takes and never answers: such a reader waits in the kernel, past SIGKILL, as on a failing
// disk or a hard network mount, until the file system goes. Reads by the test's own threads
// are served, so that the scan's own reading of the file goes through.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "util/unique_fd.hpp"

namespace quillmere::test {

class HangingFuse {
 public:
  // Mounts the file system at `mountPoint` (an empty folder) with `content` as the file `name`,
  // or gives nothing and says why in `why` where this system allows no FUSE mount.
  static std::unique_ptr<HangingFuse> mount(const std::filesystem::path& mountPoint,
                                            std::string name, std::string content,
                                            std::string& why);
  // Ends the connection, which fails the reads waiting on it, and unmounts.
  ~HangingFuse();
  HangingFuse(const HangingFuse&) = delete;
  HangingFuse& operator=(const HangingFuse&) = delete;

  // The process whose read was taken and left unanswered, 0 while none.
  pid_t heldReader() const { return heldReader_; }

 private:
  HangingFuse(std::filesystem::path mountPoint, UniqueFd device, std::string name,
              std::string content);
  void serve();
  void answer(const void* request, std::size_t size);

  std::filesystem::path mountPoint_;
  UniqueFd device_;
  UniqueFd stop_;
  std::string name_;
  std::string content_;
  std::atomic<pid_t> heldReader_ = 0;
  std::thread server_;
};

}  // namespace quillmere::test
