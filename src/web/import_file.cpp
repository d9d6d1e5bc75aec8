#include "web/import_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scan_reason.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/url.hpp"
#include "library/file_reference.hpp"
#include "platform/confined_folder.hpp"
#include "util/crypto.hpp"
#include "util/file_write.hpp"
#include "util/folder_path.hpp"
#include "util/pipelined_sha256.hpp"
#include "web/import_names.hpp"
#include "web/import_placement.hpp"

namespace quillmere::web {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kCopyBuffers = 4;
constexpr std::uint64_t kWriteBehind = 8 << 20;

constexpr std::string_view kNotConnected = "Start your music server before importing a file.";
constexpr std::string_view kUnknownFolder = "Choose one of your watched music folders.";
constexpr std::string_view kNotMultipart = "Choose a music file.";
constexpr std::string_view kNoFilePart = "Choose one music file.";
constexpr std::string_view kBadName = "Choose a supported audio file with a simple filename.";
constexpr std::string_view kUnreachable = "That music folder is not reachable.";
constexpr std::string_view kNoRandom = "Could not prepare the file.";
constexpr std::string_view kNotWritable = "Quillmere cannot write to that music folder.";
constexpr std::string_view kUnfinished =
    "The upload did not finish. Choose a file smaller than 256 MB.";
constexpr std::string_view kOneAtATime = "Choose one music file at a time.";
constexpr std::string_view kNoLongerWatched =
    "That folder is no longer watched. Choose another folder.";
constexpr std::string_view kNotSaved = "Could not save the music file. Try another watched folder.";
constexpr std::string_view kNoSpace =
    "There is not enough free space in that music folder for this file.";
constexpr std::string_view kWriteFailed = "The music file could not be written to that folder: ";

// The request body, failing once more than `limit` bytes would be read.
class LimitedBody final : public http::BodySource {
 public:
  LimitedBody(http::BodySource* inner, std::uint64_t limit) : inner_(inner), left_(limit) {}

  Result<std::size_t> read(std::span<char> into) override {
    if (inner_ == nullptr || into.empty()) return 0;
    if (left_ == 0) {
      char probe;
      auto n = inner_->read(std::span(&probe, 1));
      if (n && *n > 0) return fail("http: request body too large");
      return n;
    }
    auto n = inner_->read(
        into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_))));
    if (n) left_ -= *n;
    return n;
  }

 private:
  http::BodySource* inner_;
  std::uint64_t left_;
};

struct upload {
  std::uint64_t size = 0;
  crypto::Digest digest{};
};

// Why an upload did not reach the disk: the upload itself failed (0), or writing it did
// (the errno of the write).
struct notReceived {
  int writeError = 0;
};

// Why an import ends without a file placed: the reply's text and status.
struct refusal {
  std::string message;
  unsigned status;
};

std::unexpected<refusal> refused(std::string_view message, unsigned status) {
  return std::unexpected(refusal{std::string(message), status});
}

// A write into the music folder that failed: the disk is full, or what else the system said.
std::unexpected<refusal> writeFailed(int err) {
  if (err == ENOSPC || err == EDQUOT) return refused(kNoSpace, 507);
  return refused(std::string(kWriteFailed) + std::strerror(err) + ".", 500);
}

// Copies the part into the temporary file, hashing it on another thread on the way, reading
// at most one byte more than a file may hold so that a larger file shows.
std::expected<upload, notReceived> receive(http::MultipartReader& form, int fd) {
  crypto::PipelinedSha256 hash(kCopyBuffer, kCopyBuffers);
  upload got;
  std::uint64_t flushed = 0;
  bool ended = false;
  while (!ended && got.size <= kMaxImportFile) {
    // The buffer is filled before it is written, so that the file gets few, large writes.
    auto buffer = hash.buffer();
    std::size_t held = 0;
    std::uint64_t room = std::min<std::uint64_t>(buffer.size(), kMaxImportFile + 1 - got.size);
    while (held < room) {
      auto n = form.read(buffer.subspan(held, static_cast<std::size_t>(room) - held));
      if (!n) return std::unexpected(notReceived{});
      if (*n == 0) {
        ended = true;
        break;
      }
      held += *n;
    }
    hash.submit(held);
    if (!writeFully(fd, std::string_view(buffer.data(), held)))
      return std::unexpected(notReceived{errno == 0 ? EIO : errno});
    got.size += held;
    // Starts writing what came so far to the disk, so that the fsync at the end has little
    // left to wait for. Only a hint: a file system that cannot is flushed by the fsync.
    if (got.size - flushed >= kWriteBehind) {
      ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(got.size - flushed),
                        SYNC_FILE_RANGE_WRITE);
      flushed = got.size;
    }
  }
  got.digest = hash.finish();
  return got;
}

bool stillWatched(server& s, const std::string& folder) {
  MutexLock lock(s.mu);
  return std::find(s.config.Folders.begin(), s.config.Folders.end(), folder) !=
         s.config.Folders.end();
}

// The watched folder the request names by reference, and the device it is named for.
struct chosenFolder {
  std::string folderRef;
  std::string deviceId;
  std::string folder;
};

// The folder of the "folder" query parameter; refused while this computer is not paired.
std::expected<chosenFolder, refusal> folderOf(server& s, const http::Request& req) {
  chosenFolder chosen{http::queryValue(req.rawQuery, "folder").value_or(""), {}, {}};
  std::int64_t accountId;
  bool found = false;
  {
    MutexLock lock(s.mu);
    chosen.deviceId = s.config.DeviceID;
    accountId = s.account.credentials.AccountID;
    for (const auto& f : s.config.Folders) {
      if (folderReference(chosen.deviceId, f) == chosen.folderRef) {
        chosen.folder = f;
        found = true;
        break;
      }
    }
  }
  if (accountId < 1) return refused(kNotConnected, 401);
  if (!found) return refused(kUnknownFolder, 400);
  return chosen;
}

// The name the form's first part gives the file; that part must be the "file" field.
std::expected<std::string, refusal> fileNameOf(http::MultipartReader& form) {
  auto part = form.nextPart();
  if (!part || !*part || (*part)->formName() != "file") return refused(kNoFilePart, 400);
  auto disposition = http::parseMediaType((*part)->get("Content-Disposition"));
  std::string name = disposition ? std::string(disposition->param("filename")) : std::string();
  if (!disposition || !importNameAllowed(name)) return refused(kBadName, 400);
  return name;
}

// A temporary file in the folder for the upload to stream into.
std::expected<TemporaryUpload, refusal> temporaryIn(const ConfinedFolder& root) {
  std::array<std::uint8_t, 12> random;
  if (!crypto::randomBytes(random)) return refused(kNoRandom, 500);
  auto temporary = TemporaryUpload::create(root, temporaryImportName(random));
  if (!temporary) return refused(kNotWritable, 409);
  return std::move(*temporary);
}

// The file's bytes in the temporary file, as the only part left in the form, and whether
// they reached the disk (a file system that cannot say is taken at its word when placing).
// Flushed before scanMu is taken, so that placing it is only a rename; a file system that runs
// out of space only when it allocates the data reports it here.
std::expected<std::pair<upload, bool>, refusal> received(http::MultipartReader& form,
                                                         TemporaryUpload& temporary) {
  auto got = receive(form, temporary.fd());
  if (!got && got.error().writeError != 0) return writeFailed(got.error().writeError);
  if (!got || got->size == 0 || got->size > kMaxImportFile) return refused(kUnfinished, 413);
  auto rest = form.nextPart();
  if (!rest || *rest) return refused(kOneAtATime, 400);
  const bool synced = ::fsync(temporary.fd()) == 0;
  if (!synced && errno != EINVAL) return writeFailed(errno);
  return std::pair(*got, synced);
}

// The upload placed under its accepted name, unless the folder stopped being watched while
// the file came in.
std::expected<placedFile, refusal> placed(server& s, const std::string& folder,
                                          const ConfinedFolder& root, TemporaryUpload& temporary,
                                          std::string_view name, const upload& got, bool synced)
    EXCLUDES(s.scanMu, s.mu) {
  std::optional<placedFile> file;
  {
    MutexLock scanning(s.scanMu);
    if (!stillWatched(s, folder)) return refused(kNoLongerWatched, 409);
    file = placeUpload(root, temporary, name, got.size, got.digest, synced);
  }
  if (!file) return refused(kNotSaved, 409);
  return std::move(*file);
}

void writeImported(http::Response& res, const chosenFolder& chosen, const placedFile& placed) {
  const std::string fileRef = fileReference(chosen.deviceId, joinPath(chosen.folder, placed.name));
  http::writeJSON(res, [&](json::Writer& w) {
    w.beginObject();
    w.key("fileRef");
    w.value(fileRef);
    w.key("filename");
    w.value(placed.name);
    w.key("folderRef");
    w.value(chosen.folderRef);
    w.key("deviceId");
    w.value(chosen.deviceId);
    w.key("alreadyPresent");
    w.value(placed.alreadyPresent);
    w.key("queued");
    w.value(true);
    w.endObject();
  });
}

// The whole import, up to the file placed in its folder.
std::expected<std::pair<chosenFolder, placedFile>, refusal> importFile(server& s,
                                                                       http::Request& req)
    EXCLUDES(s.scanMu, s.mu) {
  auto chosen = folderOf(s, req);
  if (!chosen) return std::unexpected(chosen.error());
  LimitedBody body(req.body, kMaxImportBody);
  auto boundary = http::multipartBoundary(req.header("Content-Type"));
  if (!boundary) return refused(kNotMultipart, 400);
  // Only now, the head's checks passed: a body declared too large is the first failure then.
  if (req.body != nullptr && !req.body->limit(importBodyLimits())) return refused(kUnfinished, 413);
  http::MultipartReader form(body, std::move(*boundary));
  auto name = fileNameOf(form);
  if (!name) return std::unexpected(name.error());
  auto root = ConfinedFolder::open(chosen->folder);
  if (!root) return refused(kUnreachable, 409);
  // On every way out from here the temporary file, and with it any part of the upload that
  // was written, is removed.
  auto temporary = temporaryIn(*root);
  if (!temporary) return std::unexpected(temporary.error());
  auto got = received(form, *temporary);
  if (!got) return std::unexpected(got.error());
  auto file = placed(s, chosen->folder, *root, *temporary, *name, got->first, got->second);
  if (!file) return std::unexpected(file.error());
  return std::pair(std::move(*chosen), std::move(*file));
}

}  // namespace

http::BodyLimits importBodyLimits() {
  return {.maxBytes = kMaxImportBody,
          .stall = std::chrono::seconds(30),
          .tooLarge = std::string(kUnfinished),
          .appliedByHandler = true};
}

void importMusicFile(server& s, http::Request& req, http::Response& res) {
  auto imported = importFile(s, req);
  if (!imported) return http::writeError(res, imported.error().message, imported.error().status);
  s.wake.offer(ScanReason::MusicFileImported);
  writeImported(res, imported->first, imported->second);
}

}  // namespace quillmere::web
