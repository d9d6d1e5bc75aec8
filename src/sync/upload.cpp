#include "sync/upload.hpp"

#include <fmt/format.h>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "service/api_client.hpp"
#include "service/device_credential.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kScanPath = "/companion/scan";

std::int64_t count(const auto& list) {
  return list ? static_cast<std::int64_t>(list->size()) : 0;
}

// Decides what a failed request leaves behind: a refused token is cleared (its own steps
// save the state); any other failure shows "retrying" unless the scan or the credential
// changed meanwhile, since then that newer situation owns the task. Nothing is written: while
// the service is away every retry would otherwise rewrite the whole state file to record the
// same pending scan.
exchangeOutcome failed(server& s, const apiError& error, const std::string& scanId,
                       const std::string& token) EXCLUDES(s.pairMu, s.persistMu, s.mu) {
  if (error.Status == 401) {
    clearCredentialIfToken(s, token);
    return exchangeOutcome::failed;
  }
  MutexLock lock(s.mu);
  if (s.library.state.Pending && s.library.state.Pending->ID == scanId &&
      s.account.credentials.Token == token) {
    s.library.state.Task.Phase = TaskPhase::Retrying;
    s.library.state.Task.Message = error.Message;
  }
  return exchangeOutcome::failed;
}

}  // namespace

std::string beginBody(const std::string& scanId, const inventory& snapshot) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("action");
  w.value("begin");
  w.key("folderCount");
  w.value(snapshot.FolderCount);
  w.key("issues");
  w.value(count(snapshot.Issues));
  w.key("scanId");
  w.value(scanId);
  w.key("total");
  w.value(count(snapshot.Files));
  w.endObject();
  return out;
}

std::string batchBody(const std::string& scanId, std::span<const trackRecord> files) {
  std::string out;
  out.reserve(files.size() * 512);
  json::Writer w(out);
  w.beginObject();
  w.key("action");
  w.value("batch");
  w.key("files");
  w.beginArray();
  for (const auto& f : files) encode(w, *f);
  w.endArray();
  w.key("scanId");
  w.value(scanId);
  w.endObject();
  return out;
}

std::string completeBody(const std::string& scanId) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("action");
  w.value("complete");
  w.key("scanId");
  w.value(scanId);
  w.endObject();
  return out;
}

exchangeOutcome syncPending(server& s) {
  std::optional<pendingScan> pending;
  credential cred;
  bool unsaved;
  {
    MutexLock lock(s.mu);
    pending = s.library.state.Pending;
    cred = s.account.credentials;
    unsaved = s.library.saveRetry.unsaved || s.library.saveRetry.failing;
  }
  // A scan not yet saved locally is uploaded once it is: the service never gets ahead of
  // what this computer would find again after a restart.
  if (!pending || cred.AccountID <= 0 || unsaved) return exchangeOutcome::nothing;

  const std::string& id = pending->ID;
  const inventory& snapshot = *pending->Snapshot;
  const std::span<const trackRecord> files = snapshot.Files
                                                 ? std::span<const trackRecord>(*snapshot.Files)
                                                 : std::span<const trackRecord>();
  const std::size_t n = files.size();

  if (auto sent = api(s, kScanPath, beginBody(id, snapshot), {}, cred.Token); !sent)
    return failed(s, sent.error(), id, cred.Token);
  for (std::size_t i = 0; i < n; i += kUploadBatch) {
    auto batch = files.subspan(i, std::min(kUploadBatch, n - i));
    if (auto sent = api(s, kScanPath, batchBody(id, batch), {}, cred.Token); !sent)
      return failed(s, sent.error(), id, cred.Token);
  }
  if (auto sent = api(s, kScanPath, completeBody(id), {}, cred.Token); !sent)
    return failed(s, sent.error(), id, cred.Token);

  {
    MutexLock lock(s.mu);
    // The account this upload went to has an inventory now; a newer scan, if any, follows.
    if (s.account.credentials.Token == cred.Token) s.library.state.UploadOwed = false;
    // A newer scan that took the pending place meanwhile is uploaded on the next pass; the
    // one just sent is then no longer followed.
    if (s.library.state.Pending && s.library.state.Pending->ID == id) {
      s.library.state.Pending.reset();
      s.library.state.Matching.push_back(id);
      s.library.state.Task.Phase = TaskPhase::Ready;
      s.library.state.Task.Message = fmt::format("{} songs synced", n);
      s.library.state.Task.LastSynced = Time::now();
    }
  }
  addActivity(s, fmt::format("Collection updated: {} files synced", n));
  persistStateOrLog(s);
  return exchangeOutcome::accepted;
}

}  // namespace quillmere
