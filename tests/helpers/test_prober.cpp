// A prober for the tests: speaks the prober's protocol (src/prober/main.cpp) and misbehaves on
// the files that ask it to. The first word of a file's content decides:
//   crash     the prober dies of SIGSEGV          hang     it never answers
//   flood     it writes digits without end        oversize a reply of 65,537 bytes
//   garbage   a well-framed reply of nonsense      chatty   a good reply and bytes after it
// and any other content gets codec "test", 44,100 Hz, 2 channels, a bit rate of the file's size
// in kbit/s and 1.5 s. Each request is noted as "<pid> <path>\n" in the file named by
// TEST_PROBER_LOG, before it is answered.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(n);
  }
}

void reply(const std::string& payload) {
  writeAll(std::to_string(payload.size()) + ":" + payload + ",");
}

void note(const std::string& path) {
  const char* log = std::getenv("TEST_PROBER_LOG");
  if (!log) return;
  std::string line = std::to_string(::getpid()) + " " + path + "\n";
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main() {
  reply("quillmere-probe 1 test");
  std::string path;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\0') {
      path += c;
      continue;
    }
    note(path);
    std::string word;
    std::ifstream(path) >> word;
    if (word == "crash") {
      // Past any handler a sanitizer installed, so that the prober dies of the signal itself.
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    }
    if (word == "hang") ::pause();
    if (word == "flood") {
      const std::string digits(65'536, '1');
      while (true) writeAll(digits);
    }
    if (word == "oversize") {
      reply(std::string(65'537, 'x'));
    } else if (word == "garbage") {
      reply("nonsense");
    } else if (word == "chatty") {
      // In one write, so that the bytes after the reply arrive with it.
      writeAll("16:codec_name=test\n,and more");
    } else {
      struct stat st = {};
      ::stat(path.c_str(), &st);
      reply("codec_name=test\nsample_rate=44100\nchannels=2\nbit_rate=" +
            std::to_string(st.st_size * 1000) + "\nduration=1.500000\n");
    }
    path.clear();
  }
  return 0;
}
