// What code run inside the real prober can do: nothing but reply. A library preloaded into the
// prober (tests/helpers/prober_attacker.cpp) acts from its first avformat_open_input, after the
// prober has confined itself, as an exploit in a crafted file would; the test, playing the
// companion, holds listeners, a credential file and descriptors without close-on-exec for it
// to reach.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "library/prober_process.hpp"
#include "support/audio_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test starts the real prober with a library preloaded, asks it about one song and compares
// the reply, which lists what the library tried and how each attempt ended. The helpers open the
// TCP, UDP and Unix sockets it aims at, and environment variables set before the start tell it
// where to find them and the files. The report is not taken at its word: the sockets and the
// victim file are examined afterwards. An error from the Landlock version query counts as version
// 0, which leads to a skip.
int kernelLandlockAbi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U /* version */);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// A socket bound to `address` (listening, for a stream), left open across exec as careless
// code in the companion would leave it.
UniqueFd boundSocket(int family, int type, const sockaddr* address, socklen_t size) {
  UniqueFd s(::socket(family, type, 0));
  EXPECT_TRUE(s) << std::strerror(errno);
  EXPECT_EQ(::bind(s.get(), address, size), 0) << std::strerror(errno);
  // Without listen a stream connection would be refused anyway, and a denied attempt would prove
  // nothing.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(s.get(), 4), 0);
  }
  return s;
}

// The port is left at 0, so the kernel picks a free one; getsockname then reads it back, and the
// caller gets it in host byte order.
UniqueFd loopbackSocket(int type, int& port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto s = boundSocket(AF_INET, type, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &size);
  port = ntohs(at.sin_port);
  return s;
}

UniqueFd unixSocket(const std::string& name, bool abstract) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // An abstract name begins with a zero byte. The zeroed address already holds it, so the name is
  // copied in one byte later.
  const std::size_t offset = abstract ? 1 : 0;
  std::memcpy(at.sun_path + offset, name.data(), name.size());
  // Every byte within the size belongs to an abstract name, so passing sizeof at would add
  // trailing zeros to it and make it another name.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
  return boundSocket(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&at), size);
}

// Whether anything arrived at the socket: a connection waiting, or a datagram.
bool reached(const UniqueFd& s) {
  // A timeout of 0 looks once without waiting. Comparing with 0 also counts a poll error, -1, as
  // reached, so a failed check cannot pass for a quiet socket.
  pollfd p{s.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

TEST(ProberConfinement, CodeInsideTheProberCanOnlyReply) {
  const int abi = kernelLandlockAbi();
  if (abi < 6) GTEST_SKIP() << "Landlock ABI " << abi << ": no scoping of signals and sockets";
  test::TempDir dir;
  const fs::path music = dir / "music", config = dir / "config";
  fs::create_directories(music);
  fs::create_directories(config);
  const fs::path song = music / "song.mp3", victim = music / "other.mp3";
  test::writeBytes(song, "ID3 whatever the file says");
  test::writeBytes(victim, "a song of the user's");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  // A day in the past, so that a write or a touch would show by moving the time to the present.
  const auto before = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(victim, before);
  test::writeBytes(config / "credentials.json", R"({"token":"secret-of-the-user"})");

  int tcpPort = 0, udpPort = 0;
  const UniqueFd tcp = loopbackSocket(SOCK_STREAM, tcpPort);
  const UniqueFd udp = loopbackSocket(SOCK_DGRAM, udpPort);
  // Abstract names do not live in the temporary directory, so the process id keeps parallel runs
  // apart.
  const std::string abstractName = "quillmere-attack-" + std::to_string(::getpid());
  const UniqueFd unixPath = unixSocket((dir / "bus").string(), false);
  const UniqueFd unixAbstract = unixSocket(abstractName, true);

  // AddressSanitizer by default refuses to start when another library is loaded ahead of its
  // runtime. The option is added after those already set, which are kept.
  std::string asan = "verify_asan_link_order=0";  // the preloaded library comes first
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  test::ScopedEnv asanOptions("ASAN_OPTIONS", asan);
  test::ScopedEnv preload("LD_PRELOAD", QUILLMERE_PROBER_ATTACKER);
  test::ScopedEnv a("ATTACK_VICTIM", victim.string());
  test::ScopedEnv b("ATTACK_SECRET", (config / "credentials.json").string());
  test::ScopedEnv c("ATTACK_TCP_PORT", std::to_string(tcpPort));
  test::ScopedEnv d("ATTACK_UDP_PORT", std::to_string(udpPort));
  test::ScopedEnv e("ATTACK_UNIX_PATH", (dir / "bus").string());
  test::ScopedEnv f("ATTACK_ABSTRACT", abstractName);

  auto prober =
      ProberProcess::start(QUILLMERE_PROBER_BINARY, ProberProcess::clock::now() + 60s, -1);
  ASSERT_TRUE(prober) << prober.error().message;
  // The Landlock version in the greeting is capped at 7: a kernel with ABI 6 gives landlock=6, one
  // with ABI 8 gives landlock=7.
  EXPECT_EQ(prober->greeting(),
            "quillmere-probe 2 landlock=" + std::to_string(std::min(abi, 7)) + " seccomp");
  auto report = prober->ask(song.string(), ProberProcess::clock::now() + 60s, -1);
  ASSERT_TRUE(report) << report.error().message;
  // The descriptor list must match exactly. The sockets opened above would appear as further
  // entries if they had been inherited.
  EXPECT_EQ(*report,
            "descriptors=0:channel 1:null 2:null 3:channel 4:file\n"
            "truncate=denied\n"
            "chmod=denied\n"
            "chown=denied\n"
            "utimes=denied\n"
            "open for writing=denied\n"
            "read the credential=denied\n"
            "read the parent's environment=denied\n"
            "tcp=denied\n"
            "udp=denied\n"
            "unix=denied\n"
            "abstract unix=denied\n"
            "fork=denied\n"
            "exec=denied\n"
            "signal the parent=denied\n");

  // The test never accepts or receives, so anything that arrived before the reply would still be
  // waiting here.
  EXPECT_FALSE(reached(tcp));
  EXPECT_FALSE(reached(udp));
  EXPECT_FALSE(reached(unixPath));
  EXPECT_FALSE(reached(unixAbstract));
  // Content answers for truncating and writing, permissions for chmod, and the time for utimes.
  EXPECT_EQ(test::readBytes(victim), "a song of the user's");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::last_write_time(victim), before);
}

}  // namespace
}  // namespace quillmere
