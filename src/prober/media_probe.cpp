#include "prober/media_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "prober/policy.hpp"

namespace quillmere::prober {
namespace {

// The buffer FFmpeg's own file protocol reads through.
constexpr int kBufferSize = 32768;

int readPacket(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  ssize_t n;
  while ((n = ::read(fd, buf, static_cast<std::size_t>(size))) < 0 && errno == EINTR) {
  }
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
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

}  // namespace

std::string probeFile(int fd, const char* path) {
  struct stat st;
  // Only a regular file: a FIFO or a device put where a file was must not stall the prober.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return {};
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kBufferSize, 0, &fd, readPacket, nullptr, seekTo));
  if (!io) {
    av_free(buffer);
    return {};
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return {};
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
  const int opened = avformat_open_input(&raw, path, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return {};  // avformat_open_input has freed the context
  std::unique_ptr<AVFormatContext, FormatContextClose> ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return {};

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      stream = ctx->streams[i];
      break;
    }
  }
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
