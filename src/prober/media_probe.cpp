#include "prober/media_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
}

#include "prober/policy.hpp"
#include "util/audio_signature.hpp"
#include "util/read_at.hpp"

namespace quillmere::prober {
namespace {

// The buffer FFmpeg's own file protocol reads through.
constexpr int kBufferSize = 32768;

// The file handed over, read at offsets of its own: the descriptor's offset is never used, so
// wherever the sender left it does not matter and a seek costs no system call.
struct handedFile {
  int fd;
  std::int64_t size;  // when it was handed over
  std::int64_t at = 0;
};

int readPacket(void* opaque, std::uint8_t* buf, int size) {
  auto& file = *static_cast<handedFile*>(opaque);
  ssize_t n;
  while ((n = ::pread(file.fd, buf, static_cast<std::size_t>(size), file.at)) < 0 &&
         errno == EINTR) {
  }
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  file.at += n;
  return static_cast<int>(n);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<handedFile*>(opaque);
  if (whence & AVSEEK_SIZE) return file.size;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += file.at;
      break;
    case SEEK_END:
      offset += file.size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  file.at = offset;
  return offset;
}

// Demuxers that follow references (playlists, external data) get nothing.
int refuseFurtherOpens(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatContextClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};

// The demuxer that a file's first bytes name beyond doubt: the signatures that FFmpeg's own
// probes of these formats score highest, and no other probe of an allowed demuxer claims; for MPEG
// audio, an ID3v2 tag followed at once by a frame. Opening with it skips asking each of FFmpeg's
// demuxers in turn, most of the open's time for a small file. Anything else (MPEG audio without
// a tag, raw AAC) is left to FFmpeg's probes, as is a file that the named demuxer cannot open.
const AVInputFormat* demuxerBySignature(int fd) {
  std::array<std::uint8_t, 16> buffer;
  const std::span<const std::uint8_t> head(buffer.data(), readAt(fd, buffer, 0));
  static constexpr char kAsfHeader[] =
      "\x30\x26\xB2\x75\x8E\x66\xCF\x11"
      "\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
  const char* name = nullptr;
  if (startsWith(head, "fLaC")) {
    name = "flac";
  } else if (startsWith(head, "OggS")) {
    name = "ogg";
  } else if (startsWith(head, "ftyp", 4)) {
    name = "mov";
  } else if ((startsWith(head, "RIFF") || startsWith(head, "RIFX")) &&
             startsWith(head, "WAVE", 8)) {
    name = "wav";
  } else if (startsWith(head, "FORM") &&
             (startsWith(head, "AIFF", 8) || startsWith(head, "AIFC", 8))) {
    name = "aiff";
  } else if (startsWith(head, "MAC ")) {
    name = "ape";
  } else if (startsWith(head, {kAsfHeader, sizeof kAsfHeader - 1})) {
    name = "asf";
  } else if (auto tag = id3v2Length(head)) {
    std::array<std::uint8_t, 4> frame;
    if (readAt(fd, frame, *tag) == frame.size() && isMpegFrameHeader(frame)) name = "mp3";
  }
  return name ? av_find_input_format(name) : nullptr;
}

void addLine(std::string& out, const char* key, const char* value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// As ffprobe prints a time: the ticks in seconds with "%f".
void addSeconds(std::string& out, const char* key, std::int64_t ticks, AVRational base) {
  if (ticks == AV_NOPTS_VALUE) return;
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(ticks) * av_q2d(base));
  addLine(out, key, text);
}

void addInteger(std::string& out, const char* key, long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  addLine(out, key, text);
}

// Opens `file` with `demuxer`, or with the one FFmpeg's probes choose when it is null; null when
// no allowed demuxer opens it.
std::unique_ptr<AVFormatContext, FormatContextClose> openInput(
    handedFile& file, const char* path, const AVInputFormat* demuxer,
    std::unique_ptr<AVIOContext, IoContextFree>& io) {
  file.at = 0;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  io.reset(avio_alloc_context(buffer, kBufferSize, 0, &file, readPacket, nullptr, seekTo));
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return nullptr;
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuseFurtherOpens;
  AVDictionary* options = nullptr;
  // As ffprobe opens every input.
  av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  // Only the audio formats scanned: a file that another demuxer claims gives nothing.
  av_dict_set(&options, "format_whitelist", policy::demuxers(), 0);
  av_dict_set(&options, "protocol_whitelist", policy::protocols(), 0);
  // The path is passed for the demuxers that weigh a file's extension; the bytes come from `io`.
  const int opened = avformat_open_input(&raw, path, demuxer, &options);
  av_dict_free(&options);
  if (opened < 0) return nullptr;  // avformat_open_input has freed the context
  return std::unique_ptr<AVFormatContext, FormatContextClose>(raw);
}

const AVStream* firstAudioStream(const AVFormatContext& ctx) {
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    if (ctx.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return ctx.streams[i];
  }
  return nullptr;
}

}  // namespace

std::string probeFile(int fd, const char* path) {
  struct stat st = {};
  // Only a regular file: a FIFO or a device put where a file was must not stall the prober.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  handedFile file{fd, st.st_size};
  const AVInputFormat* named = demuxerBySignature(fd);
  // The stream must not outlive its buffer, nor the context its stream: declared in that order.
  std::unique_ptr<AVIOContext, IoContextFree> io;
  auto ctx = openInput(file, path, named, io);
  if (!ctx && named) ctx = openInput(file, path, nullptr, io);
  if (!ctx) return {};
  // The Vorbis identification header states the rate and channels that its decoder would; the
  // decoder's set-up (its code books) is most of a probe's time, and gives nothing more.
  if (const AVStream* audio = firstAudioStream(*ctx);
      audio && audio->codecpar->codec_id == AV_CODEC_ID_VORBIS) {
    av_opt_set(ctx.get(), "codec_whitelist", "", 0);
  }
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return {};

  const AVStream* stream = firstAudioStream(*ctx);
  if (!stream) return {};
  const AVCodecParameters* par = stream->codecpar;
  std::string out;
  if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id)) {
    addLine(out, "codec_name", d->name);
  }
  addInteger(out, "sample_rate", par->sample_rate);
  addInteger(out, "channels", par->ch_layout.nb_channels);
  if (par->bit_rate > 0) addInteger(out, "bit_rate", par->bit_rate);
  addSeconds(out, "duration", stream->duration, stream->time_base);
  addSeconds(out, "format_duration", ctx->duration, AVRational{1, AV_TIME_BASE});
  if (ctx->bit_rate > 0) addInteger(out, "format_bit_rate", ctx->bit_rate);
  return out;
}

}  // namespace quillmere::prober
