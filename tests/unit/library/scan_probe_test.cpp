// The audio probe of a scan: the real prober stores what one `ffprobe` per file stores, a
// prober that crashes, hangs or floods costs only its file, names with any byte get through,
// no prober means `ffprobe` per file, and the stop signal ends a hanging prober at once.
#include "library/scan_probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "library/scan_engine.hpp"
#include "library/scan_readers.hpp"
#include "platform/child_process.hpp"
#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "support/hanging_fuse.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/unique_fd.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProber = QUILLMERE_PROBER_BINARY;
const std::string kTestProber = QUILLMERE_TEST_PROBER;

// Options that use the prober at `program`.
scanProbeOptions proberAt(const std::string& program) {
  scanProbeOptions options;
  options.choice = probeChoice{program, "test"};
  return options;
}

// Runs ffmpeg with `args` after its common options; fails the test when it fails.
void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawnSilenced(argv);
  ASSERT_TRUE(child) << child.error().message;
  int status = child->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fmt::format("{}", argv.back());
}

const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};

std::vector<std::string> tone(std::vector<std::string> encode, const fs::path& out) {
  std::vector<std::string> args = kTone;
  args.insert(args.end(), encode.begin(), encode.end());
  args.push_back(out.string());
  return args;
}

// The container's bit rate of the file at `path` as ffprobe tells it, in whole kbit/s with
// halves going up; 0 when it tells none.
int containerKbps(const fs::path& path) {
  auto child = ChildProcess::spawnCapturingOutput(
      {"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of",
       "default=noprint_wrappers=1:nokey=1", path.string()});
  if (!child) return 0;
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(child->output(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  (void)child->wait();
  try {
    return static_cast<int>((std::stoll(out) + 500) / 1000);
  } catch (const std::exception&) {
    return 0;
  }
}

void age(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
}

struct ScanLibrary {
  test::TempDir dir;
  std::unique_ptr<server> s;

  explicit ScanLibrary(const fs::path& music) {
    s = test::testServer(dir / "config" / "companion.json");
    std::lock_guard lock(s->mu);
    s->config.Folders = {music.string()};
  }
  // Each file's record by its path within the music folder, after one scan.
  std::map<std::string, inventoryFile> scan(const fs::path& music) {
    scanNow(*s, ScanReason::Startup);
    std::lock_guard lock(s->mu);
    std::map<std::string, inventoryFile> out;
    for (const auto& [ref, entry] : *s->library.state.Cache) {
      out[fs::relative(fs::path(entry.Path.view()), music).string()] = *entry.Metadata;
    }
    return out;
  }
};

struct fixtureCase {
  const char* name;
  std::vector<std::string> ffmpegArgs;  // empty: written by `write`
  const char* wantCodec;                // nullptr: no audio to read
  bool streamStatesNoRate = false;      // lossless or Opus: the container's bit rate is taken
};

TEST(ScanProbe, TheProberStoresWhatFfprobeStores) {
  test::TempDir dir;
  const fs::path music = dir / "music";
  fs::create_directories(music);
  auto at = [&](const char* name) { return music / name; };
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32:d=1", "-frames:v", "1",
          (dir / "cover.png").string()});
  ffmpeg(tone({"-c:a", "pcm_s16le"}, dir / "tone.wav"));
  const std::string cover = (dir / "cover.png").string(), wav = (dir / "tone.wav").string();
  const fixtureCase cases[] = {
      {"cbr.mp3", tone({"-c:a", "libmp3lame", "-b:a", "128k"}, at("cbr.mp3")), "mp3"},
      {"vbr.mp3", tone({"-c:a", "libmp3lame", "-q:a", "4"}, at("vbr.mp3")), "mp3"},
      {"lossless.flac", tone({"-c:a", "flac"}, at("lossless.flac")), "flac", true},
      {"aac.m4a", tone({"-c:a", "aac", "-b:a", "96k"}, at("aac.m4a")), "aac"},
      {"alac.m4a", tone({"-c:a", "alac"}, at("alac.m4a")), "alac"},
      {"vorbis.ogg", tone({"-c:a", "libvorbis", "-q:a", "2"}, at("vorbis.ogg")), "vorbis"},
      {"opus.opus", tone({"-ar", "48000", "-c:a", "libopus", "-b:a", "64k"}, at("opus.opus")),
       "opus", true},
      {"pcm.wav", tone({"-c:a", "pcm_s16le"}, at("pcm.wav")), "pcm_s16le"},
      {"pcm.aiff", tone({"-c:a", "pcm_s16be"}, at("pcm.aiff")), "pcm_s16be"},
      {"cover first.m4a",
       {"-i", cover, "-i", wav, "-map", "0", "-map", "1", "-c:v", "png", "-disposition:v:0",
        "attached_pic", "-c:a", "aac", "-shortest", at("cover first.m4a").string()},
       "aac"},
      {"two streams.m4a",
       {"-i", wav, "-f", "lavfi", "-i", "sine=frequency=220:duration=5:sample_rate=22050", "-map",
        "0", "-map", "1", "-c:a:0", "alac", "-c:a:1", "aac", at("two streams.m4a").string()},
       "alac"},
      {"id3v23.mp3",
       tone({"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=T"},
            at("id3v23.mp3")),
       "mp3"},
      {"truncated.mp3", {}, "mp3"},
      {"empty.flac", {}, nullptr},
      {"text.mp3", {}, nullptr},
      // Content and name disagree, or the first bytes mislead: FFmpeg's choice, not the name's.
      {"flac named.mp3", {}, "flac", true},
      {"vorbis named.m4a", {}, "vorbis"},
      {"aac after an ID3 tag.mp3", {}, "aac"},
      {"flac mark on an mp3.mp3", {}, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.ffmpegArgs.empty()) ffmpeg(c.ffmpegArgs);
  }
  const std::string whole = test::readBytes(at("vbr.mp3"));
  test::writeBytes(at("truncated.mp3"), whole.substr(0, whole.size() / 2));
  test::writeBytes(at("empty.flac"), "");
  test::writeBytes(at("text.mp3"), "These are the liner notes, not a song.\n");
  test::writeBytes(at("flac named.mp3"), test::readBytes(at("lossless.flac")));
  test::writeBytes(at("vorbis named.m4a"), test::readBytes(at("vorbis.ogg")));
  ffmpeg(tone({"-c:a", "aac", "-f", "adts"}, dir / "tone.aac"));
  const std::string tagged = test::readBytes(at("id3v23.mp3"));
  const std::size_t tagEnd = 10 + (std::size_t{static_cast<unsigned char>(tagged[6])} << 21 |
                                   std::size_t{static_cast<unsigned char>(tagged[7])} << 14 |
                                   std::size_t{static_cast<unsigned char>(tagged[8])} << 7 |
                                   std::size_t{static_cast<unsigned char>(tagged[9])});
  test::writeBytes(at("aac after an ID3 tag.mp3"),
                   tagged.substr(0, tagEnd) + test::readBytes(dir / "tone.aac"));
  test::writeBytes(at("flac mark on an mp3.mp3"),
                   "fLaC" + test::readBytes(at("cbr.mp3")).substr(4));
  for (const auto& c : cases) age(at(c.name));

  std::map<std::string, inventoryFile> withProber, withFfprobe;
  {
    test::ScopedEnv use("QUILLMERE_PROBE", kProber);
    ScanLibrary lib(music);
    testing::internal::CaptureStderr();
    withProber = lib.scan(music);
    const std::string log = testing::internal::GetCapturedStderr();
    const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U /* version */);
    const std::string landlock = abi > 0 ? fmt::format("ABI {}", std::min(abi, 7L)) : "none";
    EXPECT_NE(log.find("Audio probe: " + kProber + " (named by QUILLMERE_PROBE), Landlock " +
                       landlock + ", seccomp on\n"),
              std::string::npos)
        << log;
  }
  {
    test::ScopedEnv use("QUILLMERE_PROBE", "ffprobe");
    ScanLibrary lib(music);
    testing::internal::CaptureStderr();
    withFfprobe = lib.scan(music);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Audio probe: ffprobe for each file (QUILLMERE_PROBE is ffprobe)"),
              std::string::npos)
        << log;
  }
  ASSERT_EQ(withProber.size(), std::size(cases));
  ASSERT_EQ(withFfprobe.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const inventoryFile& got = withProber[c.name];
    const inventoryFile& want = withFfprobe[c.name];
    EXPECT_EQ(got.DurationMs, want.DurationMs);
    EXPECT_EQ(got.BitrateKbps, want.BitrateKbps);
    EXPECT_EQ(got.SampleRateHz, want.SampleRateHz);
    EXPECT_EQ(got.AudioChannels, want.AudioChannels);
    EXPECT_EQ(got.AudioCodec, want.AudioCodec);
    if (c.wantCodec) {
      EXPECT_EQ(got.AudioCodec, c.wantCodec);
      EXPECT_GT(got.DurationMs, 0);
      EXPECT_GT(got.SampleRateHz, 0);
      if (c.streamStatesNoRate) {
        const int container = containerKbps(at(c.name));
        EXPECT_GT(container, 0);
        EXPECT_EQ(got.BitrateKbps, container);
      }
    } else {
      EXPECT_EQ(got.DurationMs, 0);
    }
  }
}

// The test prober's log: which prober (by pid) was asked about which file, in order.
std::vector<std::pair<std::string, std::string>> asked(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    out.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

TEST(ScanProbe, AMisbehavingProberCostsOnlyItsFile) {
  test::TempDir dir;
  const fs::path music = dir / "music";
  fs::create_directories(music);
  const std::vector<std::string> contents = {
      "fine",     "crash", "fine", "hang",    "fine", "flood",  "fine",
      "oversize", "fine",  "fine", "garbage", "fine", "chatty", "fine",
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    names.push_back(fmt::format("{:02} {}.mp3", i, contents[i]));
    test::writeBytes(music / names.back(), contents[i] + std::string(i * 100, ' '));
    age(music / names.back());
  }
  const fs::path log = dir / "asked.txt";
  test::ScopedEnv use("QUILLMERE_PROBE", kTestProber);
  test::ScopedEnv logTo("TEST_PROBER_LOG", log.string());
  ScanLibrary lib(music);
  // The hang costs this much; every start of a prober must fit in it too, several at once on a
  // busy machine with several readers.
  lib.s->periods.probeDeadline = 2s;
  testing::internal::CaptureStderr();
  auto stored = lib.scan(music);
  const std::string logged = testing::internal::GetCapturedStderr();

  ASSERT_EQ(stored.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const inventoryFile& f = stored[names[i]];
    const bool fine = contents[i] == "fine";
    const auto size = static_cast<std::int64_t>(contents[i].size() + i * 100);
    EXPECT_EQ(f.AudioCodec, fine ? "test" : "");
    EXPECT_EQ(f.SampleRateHz, fine ? 44'100 : 0);
    EXPECT_EQ(f.AudioChannels, fine ? 2 : 0);
    EXPECT_EQ(f.BitrateKbps, fine ? size : 0);
    EXPECT_EQ(f.DurationMs, fine ? 1'500 : 0);
  }
  // Every file was asked about once; a prober is never asked again after a file it failed on,
  // and is replaced only then. With one reader: in order, the file after each failure by a new
  // prober, the rest by the prober that answered the file before.
  auto requests = asked(log);
  ASSERT_EQ(requests.size(), names.size());
  std::set<std::string> files, probers, failed;
  for (const auto& [pid, path] : requests) {
    files.insert(path);
    probers.insert(pid);
    EXPECT_FALSE(failed.contains(pid)) << path;
    if (!path.ends_with(" fine.mp3")) failed.insert(pid);
  }
  EXPECT_EQ(files.size(), names.size());
  const auto failures = static_cast<std::size_t>(
      std::count_if(contents.begin(), contents.end(), [](const auto& c) { return c != "fine"; }));
  EXPECT_LE(probers.size(), scanReaderCount() + failures);
  // Each lost file has its line in the log, saying what happened.
  const std::map<std::string, std::string> what = {
      {"crash", "the prober died of SIGSEGV"},
      {"hang", "the prober did not answer in time"},
      {"flood", "the prober's reply is garbled"},
      {"oversize", "the prober's reply is garbled"},
      {"garbage", "the prober's reply made no sense"},
      {"chatty", "the prober says more than its reply"},
  };
  std::vector<std::string> want, got;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (contents[i] == "fine") continue;
    want.push_back("Audio probe: no values for " + (music / names[i]).string() + ": " +
                   what.at(contents[i]));
  }
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("Audio probe: no values for "); at != std::string::npos) {
      got.push_back(line.substr(at));
    }
  }
  // Readers lose files side by side; each line is still there once.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << logged;
  if (scanReaderCount() != 1) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(requests[i].second, (music / names[i]).string());
    if (i == 0) continue;
    const bool failedBefore = contents[i - 1] != "fine";
    EXPECT_EQ(requests[i].first != requests[i - 1].first, failedBefore) << names[i];
  }
}

// The five probe fields of a record.
std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string> probed(
    const inventoryFile& f) {
  return {f.DurationMs, f.BitrateKbps, f.SampleRateHz, f.AudioChannels,
          std::string(f.AudioCodec.view())};
}

// Whether /proc/net/udp lists a socket bound to the local `port`.
bool udpPortBound(int port) {
  std::ifstream in("/proc/net/udp");
  const std::string local = fmt::format(":{:04X} ", port);
  for (std::string line; std::getline(in, line);) {
    // "  sl  local_address rem_address ...": the local address is the second column.
    std::istringstream fields(line);
    std::string slot, address;
    fields >> slot >> address;
    if ((address + " ").ends_with(local)) return true;
  }
  return false;
}

TEST(ScanProbe, ASessionDescriptionNamedLikeASongOpensNothingAndGetsNothing) {
  test::TempDir dir;
  const fs::path music = dir / "music";
  fs::create_directories(music);
  ffmpeg(tone({"-c:a", "libmp3lame", "-b:a", "128k"}, music / "cbr.mp3"));
  ffmpeg(tone({"-c:a", "flac"}, music / "lossless.flac"));
  // A port free now, which a stream of the description would bind (and the one above it).
  int port;
  {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port) & ~1;
  }
  test::writeBytes(music / "song.mp3", fmt::format("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Song\r\n"
                                                   "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                                   "m=audio {} RTP/AVP 0\r\n",
                                                   port));
  for (const char* name : {"cbr.mp3", "lossless.flac", "song.mp3"}) age(music / name);

  // The good files get what one `ffprobe` of each alone gives.
  auto alone = [&](const char* name) {
    inventoryFile f;
    probeAudio((music / name).string()).applyTo(f);
    return f;
  };
  const inventoryFile mp3 = alone("cbr.mp3"), flac = alone("lossless.flac"), nothing;
  ASSERT_EQ(mp3.AudioCodec.view(), "mp3");
  ASSERT_EQ(mp3.DurationMs, 3'030);
  ASSERT_EQ(flac.AudioCodec.view(), "flac");
  ASSERT_EQ(flac.DurationMs, 3'000);
  for (const std::string& probe : {kProber, std::string("ffprobe")}) {
    SCOPED_TRACE(probe);
    test::ScopedEnv use("QUILLMERE_PROBE", probe);
    ScanLibrary lib(music);
    std::atomic<bool> done = false, bound = false;
    std::jthread watch([&] {
      while (!done) bound = bound || udpPortBound(port) || udpPortBound(port + 1);
    });
    auto stored = lib.scan(music);
    done = true;
    watch.join();
    EXPECT_FALSE(bound) << "a socket was bound to port " << port;
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(probed(stored["song.mp3"]), probed(nothing));
    EXPECT_EQ(probed(stored["cbr.mp3"]), probed(mp3));
    EXPECT_EQ(probed(stored["lossless.flac"]), probed(flac));
  }
}

// The state letter of process `pid` in /proc/<pid>/stat ('D': in uninterruptible sleep).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST(ScanProbe, AProberStuckInTheKernelDoesNotHoldTheScan) {
  test::TempDir dir;
  const fs::path music = dir / "music", stuck = dir / "stuck";
  fs::create_directories(music);
  fs::create_directories(stuck);
  ffmpeg(tone({"-c:a", "flac"}, music / "good.flac"));
  age(music / "good.flac");
  std::string why;
  // The scan's own reads of the stuck file are served; the prober's never are.
  auto fuse =
      test::HangingFuse::mount(stuck, "stuck.flac", test::readBytes(music / "good.flac"), why);
  if (!fuse) GTEST_SKIP() << "no FUSE mount here (" << why << ")";

  test::ScopedEnv use("QUILLMERE_PROBE", kProber);
  ScanLibrary lib(music);
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->config.Folders = {stuck.string(), music.string()};
  }
  lib.s->periods.probeDeadline = 5s;  // ample for a prober to start on a loaded machine
  std::atomic<bool> scanned = false;
  std::map<std::string, inventoryFile> stored;
  std::jthread scan([&] {
    stored = lib.scan(dir.path());
    scanned = true;
  });
  const bool inTime = test::eventually([&] { return scanned.load(); }, 60s);
  const pid_t held = fuse->heldReader();
  // Killed, it stays in uninterruptible sleep, but for a moment now and then.
  const bool stuckInTheKernel =
      held && test::eventually([&] { return processState(held) == 'D'; }, 10s);
  fuse.reset();  // lets the stuck prober go, which ends a scan still waiting for it
  scan.join();

  EXPECT_TRUE(inTime) << "the scan waited for the stuck prober";
  ASSERT_NE(held, 0) << "no prober read the stuck file";
  EXPECT_TRUE(stuckInTheKernel) << "the prober was not stuck in the kernel";
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(probed(stored["stuck/stuck.flac"]), probed(inventoryFile{}));
  inventoryFile good;
  probeAudio((music / "good.flac").string()).applyTo(good);
  ASSERT_EQ(good.AudioCodec.view(), "flac");
  EXPECT_EQ(probed(stored["music/good.flac"]), probed(good));
  // Released, the killed prober ends and is reaped: no zombie stays behind.
  EXPECT_TRUE(test::eventually([&] { return ::kill(held, 0) != 0; }, 30s));
}

// The stop signal during a scan with two readers: both probers end at once (one on each
// hanging file), the files read ahead of the first hanging one are kept, and the next scan
// asks only about the rest.
TEST(ScanProbe, TheStopEndsEveryReadersProberAndKeepsWhatWasRead) {
  test::TempDir dir;
  const fs::path music = dir / "music";
  fs::create_directories(music);
  const std::vector<std::string> contents = {"hang", "fine", "fine", "hang", "fine"};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    paths.push_back((music / fmt::format("{:02} {}.mp3", i, contents[i])).string());
    test::writeBytes(paths.back(), contents[i] + std::string(i * 100, ' '));
    age(paths.back());
  }
  const fs::path log = dir / "asked.txt";
  test::ScopedEnv use("QUILLMERE_PROBE", kTestProber);
  test::ScopedEnv logTo("TEST_PROBER_LOG", log.string());
  test::ScopedEnv twoReaders("QUILLMERE_SCAN_WORKERS", "2");
  ScanLibrary lib(music);
  lib.s->periods.probeDeadline = 24h;  // only the stop ends the hanging probes
  std::stop_source stop;
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->background.context = stop;
  }
  std::jthread scan([&] { scanNow(*lib.s, ScanReason::Startup); });
  struct StopOnExit {
    std::stop_source& stop;
    ~StopOnExit() { stop.request_stop(); }
  } stopOnExit{stop};  // before the scan is joined, should an assertion fail
  // One reader hangs on the first file; the other reads the next two, then hangs on the fourth.
  // The first reader's prober may be asked only after the second's has got that far.
  auto asks = [&](const std::string& path) {
    auto requests = asked(log);
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& r) { return r.second == path; });
  };
  ASSERT_TRUE(test::eventually([&] { return asks(paths[0]) && asks(paths[3]); }));
  std::set<std::string> probers;
  for (const auto& [pid, path] : asked(log)) probers.insert(pid);
  ASSERT_EQ(probers.size(), 2u);
  stop.request_stop();
  scan.join();
  for (const auto& pid : probers)
    EXPECT_TRUE(test::eventually([&] { return ::kill(std::stoi(pid), 0) != 0; })) << pid;

  std::map<std::string, inventoryFile> kept;
  {
    std::lock_guard lock(lib.s->mu);
    for (const auto& [ref, entry] : *lib.s->library.state.Cache)
      kept[entry.Path.str()] = *entry.Metadata;
    EXPECT_EQ(lib.s->library.state.Task.Processed, 0) << "nothing counted past the first file";
    EXPECT_FALSE(lib.s->library.state.Snapshot->Files) << "nothing committed";
  }
  ASSERT_EQ(kept.size(), 2u);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(kept.contains(paths[i]));
    const inventoryFile& f = kept[paths[i]];
    EXPECT_EQ(f.AudioCodec, "test");
    EXPECT_EQ(f.SampleRateHz, 44'100);
    EXPECT_EQ(f.AudioChannels, 2);
    EXPECT_EQ(f.BitrateKbps, static_cast<std::int64_t>(fs::file_size(paths[i])));
    EXPECT_EQ(f.DurationMs, 1'500);
    EXPECT_TRUE(f.Available);
  }

  // The next scan: the hanging files answer now, and only the files not kept are asked about.
  for (std::size_t i : {0u, 3u}) {
    test::writeBytes(paths[i], "fine");
    age(paths[i]);
  }
  fs::remove(log);
  {
    std::lock_guard lock(lib.s->mu);
    lib.s->background.context = std::stop_source(std::nostopstate);
  }
  auto stored = lib.scan(music);
  std::set<std::string> askedAgain;
  for (const auto& [pid, path] : asked(log)) askedAgain.insert(path);
  EXPECT_EQ(askedAgain, (std::set<std::string>{paths[0], paths[3], paths[4]}));
  ASSERT_EQ(stored.size(), paths.size());
  for (const auto& [name, f] : stored) EXPECT_EQ(f.DurationMs, 1'500) << name;
}

TEST(ScanProbe, NamesWithAnyByteReachTheProber) {
  test::TempDir dir;
  const std::string names[] = {"line\nbreak.flac", "latin1 \xe9t\xe9.flac", "-v.flac",
                               "--help.flac"};
  for (const auto& name : names) ffmpeg(tone({"-c:a", "flac"}, dir / name));
  ScanProbe probe(proberAt(kProber));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    auto got = probe.probeAudio(path);
    EXPECT_EQ(got, probeAudio(path));
    EXPECT_EQ(got.AudioCodec, "flac");
    EXPECT_EQ(got.DurationMs, 3'000);
  }
  EXPECT_TRUE(probe.proberPid()) << "one prober served them all";
}

// Which probe the scans use is told in the log when it changes, not at every scan that reads a
// file.
TEST(ScanProbe, TheChoiceIsLoggedWhenItChanges) {
  test::TempDir dir;
  const fs::path music = dir / "music";
  fs::create_directories(music);
  ScanLibrary lib(music);
  auto scanANewFile = [&](const std::string& name) {
    test::writeBytes(music / name, "not really audio");
    age(music / name);
    scanNow(*lib.s, ScanReason::FolderChanged);
  };
  testing::internal::CaptureStderr();
  int files = 0;
  for (const std::string& probe : {std::string("ffprobe"), kProber, std::string("ffprobe")}) {
    test::ScopedEnv use("QUILLMERE_PROBE", probe);
    for (int i = 0; i < 2; ++i) scanANewFile(fmt::format("{:02}.mp3", ++files));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> told;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("Audio probe: "); at != std::string::npos)
      told.push_back(line.substr(at));
  }
  ASSERT_EQ(told.size(), 3u) << log;
  EXPECT_EQ(told[0], "Audio probe: ffprobe for each file (QUILLMERE_PROBE is ffprobe)");
  EXPECT_TRUE(told[1].starts_with("Audio probe: " + kProber + " (named by QUILLMERE_PROBE), "))
      << told[1];
  EXPECT_EQ(told[2], told[0]);
}

TEST(ScanProbe, WithoutAWorkingProberEachFileGetsFfprobe) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  test::writeBytes(dir / "bin" / "ffprobe",
                   "#!/bin/sh\nprintf '%s' '{\"streams\":[{\"codec_name\":\"mp3\","
                   "\"sample_rate\":\"44100\",\"channels\":2,\"bit_rate\":\"320000\"}]}'\n");
  fs::permissions(dir / "bin" / "ffprobe", fs::perms::owner_all);
  const audioProperties fromFfprobe{std::nullopt, 320, 44'100, 2, "mp3"};
  const std::pair<std::string, std::string> probers[] = {
      {(dir / "missing").string(), "could not start"},
      {"/bin/false", "could not start: the prober exited with status 1"},
      {"/bin/echo", "could not start: the prober's reply is garbled"},
  };
  for (const auto& [program, why] : probers) {
    SCOPED_TRACE(program);
    auto options = proberAt(program);
    options.ffprobeSearchPath = (dir / "bin").string();
    ScanProbe probe(options);
    testing::internal::CaptureStderr();
    EXPECT_EQ(probe.probeAudio("/music/a.mp3"), fromFfprobe);
    EXPECT_EQ(probe.probeAudio("/music/b.mp3"), fromFfprobe);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Audio probe: ffprobe for each file (" + program + " " + why),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Audio probe", log.find("Audio probe") + 1), std::string::npos)
        << "logged once";
  }
}

TEST(ScanProbe, AFreshProberAfterItsShareOfFiles) {
  test::TempDir dir;
  const fs::path log = dir / "asked.txt";
  test::ScopedEnv logTo("TEST_PROBER_LOG", log.string());
  test::writeBytes(dir / "a.mp3", "fine");
  auto options = proberAt(kTestProber);
  options.restartEvery = 2;
  ScanProbe probe(options);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(probe.probeAudio((dir / "a.mp3").string()).AudioCodec, "test");
  auto requests = asked(log);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].first, requests[1].first);
  EXPECT_NE(requests[1].first, requests[2].first);
  EXPECT_EQ(requests[2].first, requests[3].first);
  EXPECT_NE(requests[3].first, requests[4].first);
}

TEST(ScanProbe, TheStopSignalEndsAHangingProberAtOnce) {
  test::TempDir dir;
  const fs::path log = dir / "asked.txt";
  test::ScopedEnv logTo("TEST_PROBER_LOG", log.string());
  test::writeBytes(dir / "hang.mp3", "hang");
  std::stop_source stop;
  // Only the stop can end this wait: the deadline is far beyond any test's time limit.
  auto options = proberAt(kTestProber);
  options.deadline = 24h;
  options.stop = stop.get_token();
  ScanProbe probe(options);
  std::jthread stopper([&] {
    if (test::eventually([&] { return !asked(log).empty(); }, 30s)) stop.request_stop();
  });
  EXPECT_EQ(probe.probeAudio((dir / "hang.mp3").string()), audioProperties{});
  ASSERT_TRUE(stop.stop_requested());
  EXPECT_FALSE(probe.proberPid()) << "killed";
  const pid_t pid = std::stoi(asked(log).front().first);
  EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }, 30s)) << "and reaped";
  EXPECT_EQ(probe.probeAudio((dir / "hang.mp3").string()), audioProperties{});
  EXPECT_EQ(asked(log).size(), 1u) << "none asked once stopped";
}

struct choiceCase {
  const char* name;
  std::optional<std::string> override;
  std::vector<std::string> installed;  // probers present, relative to the test folder
  probeChoice want;                    // "<dir>" stands for the test folder
};

TEST(ProbeChoice, OverrideThenBesideThenLibexec) {
  const choiceCase cases[] = {
      {"ffprobe asked for",
       "ffprobe",
       {"bin/quillmere-probe"},
       {std::nullopt, "QUILLMERE_PROBE is ffprobe"}},
      {"a prober named", "/opt/p", {"bin/quillmere-probe"}, {"/opt/p", "named by QUILLMERE_PROBE"}},
      {"beside",
       std::nullopt,
       {"bin/quillmere-probe", "libexec/quillmere-companion/quillmere-probe"},
       {"<dir>/bin/quillmere-probe", "found beside the companion"}},
      {"libexec",
       std::nullopt,
       {"libexec/quillmere-companion/quillmere-probe"},
       {"<dir>/libexec/quillmere-companion/quillmere-probe",
        "found in the package's libexec folder"}},
      {"none",
       std::nullopt,
       {},
       {std::nullopt,
        "no quillmere-probe beside the companion or in <dir>/libexec/quillmere-companion"}},
      {"not executable",
       std::nullopt,
       {"!bin/quillmere-probe"},
       {std::nullopt,
        "no quillmere-probe beside the companion or in <dir>/libexec/quillmere-companion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    for (std::string file : c.installed) {
      const bool executable = !file.starts_with('!');
      if (!executable) file.erase(0, 1);
      fs::create_directories((dir / file).parent_path());
      test::writeBytes(dir / file, "#!/bin/sh\n");
      if (executable) fs::permissions(dir / file, fs::perms::owner_all);
    }
    auto expand = [&](std::string text) {
      if (auto at = text.find("<dir>"); at != std::string::npos)
        text.replace(at, 5, dir.path().string());
      return text;
    };
    probeChoice want{c.want.prober ? std::optional(expand(*c.want.prober)) : std::nullopt,
                     expand(c.want.why)};
    EXPECT_EQ(chooseProbe(c.override, dir / "bin" / "quillmere-companion"), want);
  }
}

}  // namespace
}  // namespace quillmere
