// Running the probe: finding it, passing the file without a shell, and giving nothing for a
// probe that fails, hangs or says too much. A stub "ffprobe" script plays the probe.
#include "library/audio_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream and the container both give the duration, so this reply cannot show which of them is
// used.
const std::string kReply =
    R"({"streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2,"bit_rate":"320000",)"
    R"("duration":"215.340000"}],"format":{"duration":"215.340000"}})";
// Seconds become milliseconds and bits become kilobits: "215.340000" gives 215'340 and "320000"
// gives 320.
const audioProperties kFromReply{215'340, 320, 44'100, 2, "mp3"};

// The shebang and the execute permission let the file be started directly as a program.
void writeScript(const fs::path& path, const std::string& body) {
  test::writeBytes(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A folder whose "ffprobe" records its arguments, prints `reply` and runs `tail` (an exit).
class StubProbe {
 public:
  // The arguments are written one per line before the reply is printed, so the args file tells
  // that the probe has started even if the tail then hangs. The reply is kept in a file and sent
  // with cat, which spares it any shell quoting.
  StubProbe(const std::string& reply, const std::string& tail) {
    fs::create_directory(dir_ / "bin");
    test::writeBytes(dir_ / "reply", reply);
    writeScript(dir_ / "bin" / "ffprobe", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                              (dir_ / "args").string() + "'\ncat '" +
                                              (dir_ / "reply").string() + "'\n" + tail + "\n");
  }
  // The search path holds only the stub's folder and there are no fallbacks, so an ffprobe
  // installed on the machine cannot answer in its place.
  probeOptions options(std::chrono::milliseconds deadline = 8s) const {
    return {(dir_ / "bin").string(), {}, deadline, {}};
  }
  // Before the stub has run there is no file to open, so the list is empty; the stop test relies
  // on that to tell whether the probe was started.
  std::vector<std::string> args() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test::TempDir dir_;
};

TEST(ProbeAudio, PassesTheFileAsOneArgumentWithoutAShell) {
  StubProbe stub(kReply, "exit 0");
  // A shell would break this path at the quotes and spaces, run the touch and expand the star.
  // Here it must arrive as the single last argument, byte for byte.
  const std::string path = "/music/it's a $(touch x) \"song\" *.mp3";
  EXPECT_EQ(probeAudio(path, stub.options()), kFromReply);
  EXPECT_EQ(stub.args(),
            (std::vector<std::string>{
                "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=codec_name,sample_rate,channels,bit_rate,duration:format=duration,bit_rate",
                "-of", "json", "-format_whitelist", "mp3,mov,flac,wav,aiff,ogg,asf,aac,ape",
                "-protocol_whitelist", "file", path}));
}

// JSON allows spaces after the value, so the padded reply still parses and only its size can make
// a difference.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

// A `want` of {} stands for no properties at all, which is how a failed run shows.
struct RunCase {
  const char* name;
  std::string reply;
  std::string tail;
  audioProperties want;
};

TEST(ProbeAudio, OutcomesOfTheRun) {
  // The size limit is inclusive: 65'536 bytes are accepted and 65'537 give nothing, even though
  // the extra byte is only a space. A complete reply is also dropped when the exit is not a clean
  // zero.
  const RunCase cases[] = {
      {"success", kReply, "exit 0", kFromReply},
      {"reply of exactly 64 KiB", padded(kReply, 65'536), "exit 0", kFromReply},
      {"reply one byte over 64 KiB", padded(kReply, 65'537), "exit 0", {}},
      {"a megabyte of output", std::string(1 << 20, 'x'), "exit 0", {}},
      {"non-zero exit after a good reply", kReply, "exit 1", {}},
      {"killed by a signal", kReply, "kill -9 $$", {}},
      {"garbage", "\x89\x01garbage\n", "exit 0", {}},
      {"nothing printed", "", "exit 0", {}},
  };
  for (const auto& c : cases) {
    StubProbe stub(c.reply, c.tail);
    EXPECT_EQ(probeAudio("/music/a.mp3", stub.options()), c.want) << c.name;
  }
}

TEST(ProbeAudio, AProbePastItsDeadlineIsKilledAndGivesNothing) {
  // With exec the sleep takes over the shell's process, so killing the probe ends the sleep as
  // well. Closing the output gives the reader its end of file while the process lives on, so the
  // deadline must also cover the wait for the exit.
  const std::pair<const char*, const char*> hangs[] = {
      {"hangs with its output open", "exec sleep 600"},
      {"closes its output, then hangs", "exec >&- sleep 600"},
  };
  for (const auto& [name, tail] : hangs) {
    StubProbe stub(kReply, tail);
    // The stub has already printed a complete reply by the time it hangs, and that reply must
    // still be discarded.
    EXPECT_EQ(probeAudio("/music/a.mp3", stub.options(200ms)), audioProperties{}) << name;
  }
}

// The stop signal ends a running probe at once, whatever it is doing, and a probe asked for
// once the signal has fired is never started.
TEST(ProbeAudio, TheStopSignalEndsTheProbeAtOnce) {
  const std::pair<const char*, const char*> hangs[] = {
      {"hangs with its output open", "exec sleep 600"},
      {"closes its output, then hangs", "exec >&- sleep 600"},
  };
  for (const auto& [name, tail] : hangs) {
    SCOPED_TRACE(name);
    StubProbe stub(kReply, tail);
    std::stop_source stop;
    auto options = stub.options();
    options.stop = stop.get_token();
    // Declared after the stub and the stop source it refers to, so it is joined before either is
    // destroyed. It waits for the recorded arguments, as an earlier signal would test only the
    // case where no probe is started.
    std::jthread stopper([&] {
      // Once the probe runs: it writes its arguments first.
      if (test::eventually([&] { return !stub.args().empty(); }, 30s)) stop.request_stop();
    });
    EXPECT_EQ(probeAudio("/music/a.mp3", options), audioProperties{});
    EXPECT_TRUE(stop.stop_requested()) << "returned before the stop, so the stub did not hang";
  }
  StubProbe stub(kReply, "exit 0");
  std::stop_source stopped;
  // The signal fires before the call, so the missing args file proves that the stub never ran,
  // which the empty result alone would not.
  stopped.request_stop();
  auto options = stub.options();
  options.stop = stopped.get_token();
  EXPECT_EQ(probeAudio("/music/a.mp3", options), audioProperties{});
  EXPECT_TRUE(stub.args().empty()) << "not started";
}

TEST(ProbeAudio, NoProbeInstalledGivesNothing) {
  // The first call searches a folder that holds no probe, the second has no search path and a
  // fallback that does not exist.
  test::TempDir empty;
  EXPECT_EQ(probeAudio("/music/a.mp3", {empty.path().string(), {}, 8s, {}}), audioProperties{});
  EXPECT_EQ(probeAudio("/music/a.mp3", {"", {(empty / "ffprobe").string()}, 8s, {}}),
            audioProperties{});
}

TEST(FindProbe, SearchPathThenFallbacks) {
  test::TempDir dir;
  for (const char* sub : {"plain", "dir", "good", "other", "relative"}) {
    fs::create_directories(dir / sub);
  }
  // Two candidates that must be passed over: a file without execute permission, and a folder that
  // merely bears the right name.
  test::writeBytes(dir / "plain" / "ffprobe", "not executable");
  fs::create_directory(dir / "dir" / "ffprobe");
  writeScript(dir / "good" / "ffprobe", "exit 0");
  writeScript(dir / "other" / "ffprobe", "exit 0");
  test::writeBytes(dir / "fallback", "any file");
  const std::string plain = (dir / "plain").string(), dirs = (dir / "dir").string(),
                    good = (dir / "good").string(), other = (dir / "other").string(),
                    fallback = (dir / "fallback").string(), missing = (dir / "missing").string();

  // The entries are tried from left to right: "plain" and "dir" fail, the empty entry between the
  // colons is skipped, and "good" wins before "other" is reached.
  EXPECT_EQ(findProbe({plain + ":" + dirs + "::" + good + ":" + other, {}, 8s, {}}),
            good + "/ffprobe");
  // A trailing slash on the entry must not turn into a double slash in the result.
  EXPECT_EQ(findProbe({good + "/", {}, 8s, {}}), good + "/ffprobe");
  // Fallbacks are full paths to a program, not folders to search. The missing one and the folder
  // are skipped; the last is accepted although it was written just like the plain file refused
  // above.
  EXPECT_EQ(findProbe({plain + ":" + dirs, {missing, dirs, fallback}, 8s, {}}), fallback);
  EXPECT_EQ(findProbe({"", {}, 8s, {}}), std::nullopt);
  // A relative entry would pick a program from whatever the working directory is.
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(dir.path());
  writeScript(dir / "relative" / "ffprobe", "exit 0");
  auto found = findProbe({"relative:.", {}, 8s, {}});
  fs::current_path(previous);
  EXPECT_EQ(found, std::nullopt);
}

TEST(ProbeAudio, RealProbeReadsAGeneratedTone) {
  auto probe = findProbe();
  ASSERT_TRUE(probe) << "ffprobe is installed with ffmpeg by scripts/install-deps";
  test::TempDir dir;
  ASSERT_TRUE(test::makeTone(dir / "tone.flac", test::toneKind::flac));
  // With default options this goes through the installed ffprobe, so it checks the real argument
  // list and reply format, which the stub cannot.
  auto p = probeAudio((dir / "tone.flac").string());
  EXPECT_EQ(p.AudioCodec, "flac");
  EXPECT_EQ(p.SampleRateHz, 22'050);
  EXPECT_EQ(p.AudioChannels, 1);
  ASSERT_TRUE(p.DurationMs);
  // The duration may be off by a tenth of a second either way from the one-second tone.
  EXPECT_GE(*p.DurationMs, 900);
  EXPECT_LE(*p.DurationMs, 1'100);
}

}  // namespace
}  // namespace quillmere
