/*
 * Makes small audio files by running ffmpeg, and reads and writes whole files as raw bytes. The
 * tone's kind selects the encoder arguments, which are added to a common set before the output
 * path, and the outcome comes back as a test assertion result. An encoder that is missing or fails
 * thus shows up as a test failure with a message.
 */
#include "support/audio_fixtures.hpp"

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/child_process.hpp"

namespace quillmere::test {

std::string_view extensionOf(toneKind kind) {
  switch (kind) {
    case toneKind::mp3:
      return ".mp3";
    case toneKind::m4a:
      return ".m4a";
    case toneKind::flac:
      return ".flac";
    case toneKind::oggVorbis:
      return ".ogg";
    case toneKind::opus:
      return ".opus";
    case toneKind::wav:
      return ".wav";
  }
  return "";
}

testing::AssertionResult makeTone(const std::filesystem::path& path, toneKind kind) {
  // Options before -i describe the input, so this first -f selects the generated source; the -f
  // added per kind names the output container. Dropping metadata and asking for bitexact output
  // keep ffmpeg's own tags out.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       "sine=frequency=440:duration=1",
                                   "-ac",    "1",        "-map_metadata",
                                   "-1",     "-fflags",  "+bitexact"};
  auto add = [&](std::initializer_list<const char*> more) {
    argv.insert(argv.end(), more.begin(), more.end());
  };
  switch (kind) {
    case toneKind::mp3:
      // The MP3 muxer would otherwise add tags and a Xing header of its own.
      add({"-ar", "22050", "-c:a", "libmp3lame", "-b:a", "32k", "-id3v2_version", "0",
           "-write_id3v1", "0", "-write_xing", "0", "-f", "mp3"});
      break;
    case toneKind::m4a:
      add({"-ar", "22050", "-c:a", "aac", "-b:a", "32k", "-f", "ipod"});
      break;
    case toneKind::flac:
      add({"-ar", "22050", "-c:a", "flac", "-f", "flac"});
      break;
    case toneKind::oggVorbis:
      add({"-ar", "22050", "-c:a", "libvorbis", "-q:a", "0", "-f", "ogg"});
      break;
    case toneKind::opus:
      // Opus gets 48000 Hz because its encoder does not accept 22050.
      add({"-ar", "48000", "-c:a", "libopus", "-b:a", "16k", "-f", "opus"});
      break;
    case toneKind::wav:
      add({"-ar", "22050", "-c:a", "pcm_s16le", "-f", "wav"});
      break;
  }
  argv.push_back(path.string());
  auto child = ChildProcess::spawn(argv);
  if (!child) return testing::AssertionFailure() << child.error().message;
  int status = child->wait();
  // The value is a raw wait status, so a child killed by a signal must be ruled out before the
  // exit code is read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return testing::AssertionFailure()
           << "ffmpeg failed for " << path << " (status " << status << ")";
  }
  return testing::AssertionSuccess();
}

std::string samplePicture() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Eight signature bytes plus 256 values give 264 bytes.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quillmere::test
