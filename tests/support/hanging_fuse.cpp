/*
 * Mounts a filesystem with one file whose reads hang for other processes and work for this one,
 * speaking the kernel's FUSE protocol directly over /dev/fuse. mount() sets it up and the
 * constructor starts a thread, where serve() takes one request at a time and answer() writes the
 * reply. A read from another process is taken and left without one, so its reader stays blocked
 * while the thread goes on serving. The destructor stops the thread, then closes the device, which
 * ends the held reads.
 */
#include "support/hanging_fuse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace quillmere::test {
namespace {

constexpr std::uint64_t kFile = 2;  // the node of the one file; the root is FUSE_ROOT_ID
constexpr std::size_t kBufferSize = 256 * 1024;

// Whether thread `tid` is one of this process's.
bool ours(pid_t tid) {
  // FUSE names the calling thread, not its process, so a comparison with getpid() would miss the
  // other threads.
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

}  // namespace

std::unique_ptr<HangingFuse> HangingFuse::mount(const std::filesystem::path& mountPoint,
                                                std::string name, std::string content,
                                                std::string& why) {
  // Close-on-exec, or a spawned program would keep a copy and closing device_ would no longer end
  // the connection.
  UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device) {
    why = fmt::format("/dev/fuse: {}", std::strerror(errno));
    return nullptr;
  }
  const std::string options = fmt::format("fd={},rootmode=40000,user_id={},group_id={}",
                                          device.get(), ::getuid(), ::getgid());
  if (::mount("quillmere-test", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    why = fmt::format("mount fuse: {}", std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<HangingFuse>(
      new HangingFuse(mountPoint, std::move(device), std::move(name), std::move(content)));
}

HangingFuse::HangingFuse(std::filesystem::path mountPoint, UniqueFd device, std::string name,
                         std::string content)
    : mountPoint_(std::move(mountPoint)),
      device_(std::move(device)),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      name_(std::move(name)),
      content_(std::move(content)) {
  server_ = std::thread([this] { serve(); });
}

HangingFuse::~HangingFuse() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  // The thread must be gone before the descriptor it polls is closed.
  server_.join();
  device_.reset();  // the last descriptor of the connection: the kernel aborts it
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

void HangingFuse::serve() {
  std::vector<char> buffer(kBufferSize);
  while (true) {
    pollfd p[2] = {{device_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // After EINTR both revents are still 0 from the initialisation, so the loop comes round to
    // poll again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents & (POLLERR | POLLHUP)) return;
    if (!(p[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
    // ENOENT means the request was withdrawn before it could be read, so the loop waits for the
    // next one.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n <= 0) return;
    answer(buffer.data(), static_cast<std::size_t>(n));
  }
}

void HangingFuse::answer(const void* request, std::size_t size) {
  fuse_in_header in;
  if (size < sizeof in) return;
  std::memcpy(&in, request, sizeof in);
  const char* body = static_cast<const char*>(request) + sizeof in;
  std::string out;
  int error = 0;
  auto add = [&out](const auto& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  auto attributes = [&](std::uint64_t node) {
    fuse_attr a{};
    a.ino = node;
    a.mtime = a.ctime = a.atime = static_cast<std::uint64_t>(std::time(nullptr) - 3600);
    a.uid = ::getuid();
    a.gid = ::getgid();
    if (node == kFile) {
      a.mode = S_IFREG | 0644;
      a.nlink = 1;
      a.size = content_.size();
      // Rounded up to whole 512-byte blocks: 1000 bytes take 2.
      a.blocks = (a.size + 511) / 512;
    } else {
      a.mode = S_IFDIR | 0755;
      a.nlink = 2;
    }
    return a;
  };
  switch (in.opcode) {
    case FUSE_INIT: {
      // The flags stay zero, so no optional features are agreed on; listings, for one, come as
      // plain FUSE_READDIR.
      fuse_init_out init{};
      init.major = FUSE_KERNEL_VERSION;
      init.minor = FUSE_KERNEL_MINOR_VERSION;
      init.max_background = 16;
      init.congestion_threshold = 12;
      init.max_write = 65536;
      init.time_gran = 1;
      add(init);
      break;
    }
    case FUSE_LOOKUP:
      if (in.nodeid == FUSE_ROOT_ID && name_ == body) {
        // The validity times stay zero, so the kernel trusts neither the name nor the attributes
        // for later and asks again.
        fuse_entry_out entry{};
        entry.nodeid = kFile;
        entry.attr = attributes(kFile);
        add(entry);
      } else {
        error = -ENOENT;
      }
      break;
    case FUSE_GETATTR: {
      fuse_attr_out attr{};
      attr.attr = attributes(in.nodeid);
      add(attr);
      break;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      fuse_open_out open{};
      open.fh = 1;
      // Each read of the file comes here, none is served from the page cache.
      if (in.opcode == FUSE_OPEN) open.open_flags = FOPEN_DIRECT_IO;
      add(open);
      break;
    }
    case FUSE_READ: {
      // Opening succeeds for other processes too, so they hang in the read itself. Returning here,
      // rather than waiting, keeps the thread free for further requests.
      if (!ours(static_cast<pid_t>(in.pid))) {
        heldReader_ = static_cast<pid_t>(in.pid);
        return;  // taken, never answered
      }
      fuse_read_in read;
      std::memcpy(&read, body, sizeof read);
      // With 10 bytes of content, offset 4 and size 4096 give 6 bytes. At or past the end the
      // reply is empty, which means end of file.
      if (read.offset < content_.size()) {
        out = content_.substr(read.offset, read.size);
      }
      break;
    }
    case FUSE_READDIR: {
      fuse_read_in read;
      std::memcpy(&read, body, sizeof read);
      const std::pair<std::uint64_t, std::string> entries[] = {
          {FUSE_ROOT_ID, "."}, {FUSE_ROOT_ID, ".."}, {kFile, name_}};
      // The offset is the index of the next entry: each record carries i + 1, and a read from 3
      // returns nothing, which ends the listing.
      for (std::uint64_t i = read.offset; i < std::size(entries); ++i) {
        const auto& [node, entryName] = entries[i];
        // Records are padded to 8 bytes: for "a.mp3", 24 + 5 = 29 becomes 32. One that does not
        // fit is left whole for the next read.
        const std::size_t length = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + entryName.size());
        if (out.size() + length > read.size) break;
        std::string record(length, '\0');
        fuse_dirent d{};
        d.ino = node;
        d.off = i + 1;
        d.namelen = static_cast<std::uint32_t>(entryName.size());
        d.type = node == kFile ? DT_REG : DT_DIR;
        std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
        std::memcpy(record.data() + FUSE_NAME_OFFSET, entryName.data(), entryName.size());
        out += record;
      }
      break;
    }
    case FUSE_STATFS:
      add(fuse_statfs_out{});
      break;
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      // An interrupt is dropped as well, so a signal to a held reader does not finish its read.
      return;  // no answer expected
    default:
      error = -ENOSYS;
      break;
  }
  fuse_out_header header{};
  // The length counts the 16-byte header: 10 bytes of content make 26. An error goes out as a
  // header alone. Header and body are joined because the kernel takes each write as one whole
  // reply.
  header.len = static_cast<std::uint32_t>(sizeof header + (error ? 0 : out.size()));
  header.error = error;
  header.unique = in.unique;
  std::string reply(reinterpret_cast<const char*>(&header), sizeof header);
  if (!error) reply += out;
  (void)!::write(device_.get(), reply.data(), reply.size());
}

}  // namespace quillmere::test
