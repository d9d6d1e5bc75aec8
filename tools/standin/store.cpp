/*
 * Holds the state behind the endpoints and changes it under one mutex. A code is issued, then
 * claimed for a device token, and authorize() turns that token into the Caller that scan and
 * heartbeat operations take. A scan goes through begin, batches and completion, which works out
 * its new songs; each poll after that moves their matching forward. Completions and polls that
 * change what songs show append to a versioned change list, from which writeSongStates answers a
 * cursor. The private helpers do not lock, and the mutex is not recursive, so they must be called
 * with it held.
 */
#include "store.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "call.hpp"
#include "util/crypto.hpp"

namespace quillmere::standin {
namespace {

constexpr std::size_t kRequestLogLimit = 1000;
// Bodies are kept whole up to this size, so that a log full of batches stays small.
constexpr std::size_t kLoggedBodyLimit = 64 << 10;

constexpr const char* kUnknownCode =
    "This pairing code is not valid. Get a new one from Quillmere.";
constexpr const char* kUsedCode =
    "This pairing code has already been used. Get a new one from Quillmere.";
constexpr const char* kNotConnected = "This computer is no longer connected to your account.";
constexpr const char* kNotBegun = "This scan's upload has not begun.";
constexpr const char* kUnknownScan = "This scan is not known.";

// 64 lower-case hexadecimal characters from 32 secure random bytes.
Outcome<std::string> randomHex() {
  std::array<std::uint8_t, 32> bytes{};
  if (!crypto::randomBytes(bytes)) return refuse(500, "No secure random source");
  return crypto::hex(bytes);
}

// The device, const or not, whose unrevoked token this is.
template <class Devices>
auto* findLive(Devices& devices, std::string_view token) {
  // The pointer type follows the container, so a const store yields a pointer to a const device.
  // It stays null when no device matches.
  decltype(&devices.front()) found = nullptr;
  for (auto& d : devices)
    if (!d.Revoked && d.Token == token) found = &d;
  return found;
}

}  // namespace

Outcome<IssuedCode> Store::issueCode(std::optional<std::int64_t> accountId) {
  if (accountId && *accountId <= 0) return refuse(400, "Invalid account");
  // Drawn before the lock is taken, so a failure changes no state and other calls need not wait
  // for the random source.
  auto code = randomHex();
  if (!code) return std::unexpected(code.error());
  std::lock_guard lock(mu_);
  std::int64_t account = accountId ? *accountId : nextAccount_;
  // Keeps automatic numbers above those given here: if 7 is asked for while the next number is 1,
  // the next becomes 8. A lower number, such as 3 after that, leaves it at 8.
  nextAccount_ = std::max(nextAccount_, account + 1);
  // Adds the account without a preference if it is new; an existing account keeps the preference
  // it has.
  accounts_.try_emplace(account);
  codes_[*code] = Code{account, false};
  return IssuedCode{*code, account};
}

Outcome<DeviceCredential> Store::claim(std::string_view code, std::string_view deviceId) {
  // Both secrets are drawn before the code is looked at, so a failure here does not use up the
  // code.
  auto token = randomHex();
  if (!token) return std::unexpected(token.error());
  auto secret = randomHex();
  if (!secret) return std::unexpected(secret.error());
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return refuse(404, kUnknownCode);
  if (it->second.Used) return refuse(410, kUsedCode);
  // The check and this mark happen under one lock, so two claims racing for the same code cannot
  // both succeed.
  it->second.Used = true;
  // Claiming again for the same device adds another entry, and the earlier tokens stay live.
  // Appending can move the whole vector, so no Device pointer may be kept beyond the lock.
  Device& device = devices_.emplace_back();
  device.AccountID = it->second.AccountID;
  device.DeviceID = deviceId;
  device.Token = *token;
  device.BrowserSecret = *secret;
  return DeviceCredential{it->second.AccountID, *token, *secret};
}

Store::Device* Store::liveDevice(std::string_view token) {
  return findLive(devices_, token);
}

const Store::Device* Store::liveDevice(std::string_view token) const {
  return findLive(devices_, token);
}

Outcome<Caller> Store::authorize(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return refuse(401, kNotConnected);
  auto token = authorization.substr(scheme.size());
  std::lock_guard lock(mu_);
  const Device* d = liveDevice(token);
  if (d == nullptr) return refuse(401, kNotConnected);
  // The Caller holds copies, so it remains usable after the lock is released, even if the token is
  // revoked in the meantime.
  return Caller{d->AccountID, d->DeviceID, d->Token};
}

void Store::revokeToken(std::string_view token) {
  std::lock_guard lock(mu_);
  // An unknown or already revoked token matches no live device and changes nothing.
  if (Device* d = liveDevice(token)) d->Revoked = true;
}

std::int64_t Store::revokeDevice(std::int64_t accountId, std::string_view deviceId) {
  std::lock_guard lock(mu_);
  std::int64_t revoked = 0;
  for (auto& d : devices_) {
    if (d.Revoked || d.AccountID != accountId || d.DeviceID != deviceId) continue;
    d.Revoked = true;
    ++revoked;
  }
  return revoked;
}

Outcome<std::string> Store::browserSecret(std::int64_t accountId, std::string_view deviceId) const {
  std::lock_guard lock(mu_);
  // Claims append to devices_, so walking backwards meets the newest pairing first.
  for (auto d = devices_.rbegin(); d != devices_.rend(); ++d)
    if (!d->Revoked && d->AccountID == accountId && d->DeviceID == deviceId)
      return d->BrowserSecret;
  return refuse(404, "No computer of this account is connected with this device ID.");
}

Store::Scan* Store::findScan(const Caller& caller, std::string_view scanId) {
  // The account is part of the key, so a scan ID used by another account is not found here.
  auto it = scans_.find(ScanKey{caller.AccountID, std::string(scanId)});
  return it == scans_.end() ? nullptr : &it->second;
}

Outcome<void> Store::beginScan(const Caller& caller, std::string_view scanId, ScanSummary summary) {
  std::lock_guard lock(mu_);
  // An unknown ID gets an empty entry here, so its first begin counts as 1. If a completed scan
  // had new songs, they vanish now: with songVersion_ at 5, both version fields become 6, and a
  // cursor of 5 then gets the full list.
  Scan& scan = scans_[ScanKey{caller.AccountID, std::string(scanId)}];
  // A repeated "begin" starts the upload over, whatever state the scan was in.
  if (!scan.NewSongs.empty()) songsDroppedAt_ = ++songVersion_;
  // Only the begin count is carried over. The account's introductions stay as they are, so
  // references this scan brought earlier still count as its own when they are uploaded again.
  Scan fresh;
  fresh.DeviceID = caller.DeviceID;
  fresh.Begins = scan.Begins + 1;
  fresh.Summary = summary;
  scan = std::move(fresh);
  return {};
}

Outcome<void> Store::addBatch(const Caller& caller, std::string_view scanId,
                              std::vector<UploadedFile> files) {
  std::lock_guard lock(mu_);
  Scan* scan = findScan(caller, scanId);
  if (scan == nullptr || scan->Complete) return refuse(409, kNotBegun);
  // Checked before anything is stored, so a batch is taken whole or not at all: with 8 of 10
  // received, a batch of 3 is refused and the 8 remain.
  if (scan->Received + static_cast<std::int64_t>(files.size()) > scan->Summary.Total)
    return refuse(400, "This scan sent more files than it announced.");
  for (auto& f : files) {
    // The comma goes in before the offset is taken, so each Song points at its record and not at
    // the separator. Records of 5 and 7 bytes start at 0 and 6, and the text is then 13 bytes
    // long.
    if (scan->Received++ > 0) scan->Records += ',';
    scan->Uploaded.push_back(Song{scan->Records.size(), static_cast<std::uint32_t>(f.Json.size()),
                                  identify(f.Title, f.Artist, f.Album)});
    // Runs parallel to Uploaded: newSongsOf uses one index for both.
    scan->UploadedRefs.push_back(crypto::sha256(f.Ref));
    scan->Records += f.Json;
  }
  return {};
}

// Picks the uploaded songs whose reference the account has not seen, or has seen first in this
// same scan, and records the unseen ones. It sorts the upload by reference and walks it alongside
// the sorted ByRef, so one pass over each list is enough.
std::vector<Song> Store::newSongsOf(std::int64_t accountId, const std::string& scanId, Scan& scan) {
  Introductions& introduced = introducedBy_[accountId];
  auto named = std::find(introduced.ScanIDs.begin(), introduced.ScanIDs.end(), scanId);
  // Taken before the push_back, which may invalidate the iterator. For an unlisted scan it equals
  // the old size, which is exactly the slot the ID then gets.
  const auto index = static_cast<std::uint32_t>(named - introduced.ScanIDs.begin());
  if (named == introduced.ScanIDs.end()) introduced.ScanIDs.push_back(scanId);

  // The uploaded records by reference, each reference's first record first: that one is the
  // song, the later ones repeat it.
  const auto& refs = scan.UploadedRefs;
  std::vector<std::uint32_t> byRef(refs.size());
  std::iota(byRef.begin(), byRef.end(), 0u);
  // Stability keeps upload order among equal references. For references B, A, B the order is 1, 0,
  // 2, so record 2 is skipped below as a repeat of record 0.
  std::stable_sort(byRef.begin(), byRef.end(),
                   [&refs](std::uint32_t a, std::uint32_t b) { return refs[a] < refs[b]; });
  std::vector<bool> isNew(refs.size());
  std::vector<Introduction> added;
  // Only moves forward, which is correct because both sequences ascend by reference.
  auto known = introduced.ByRef.begin();
  for (std::size_t k = 0; k < byRef.size(); ++k) {
    const std::uint32_t i = byRef[k];
    if (k > 0 && refs[byRef[k - 1]] == refs[i]) continue;
    while (known != introduced.ByRef.end() && known->Ref < refs[i]) ++known;
    if (known != introduced.ByRef.end() && known->Ref == refs[i]) {
      // A reference this scan introduced before a restart is new again; one from another scan is
      // not.
      isNew[i] = known->Scan == index;
    } else {
      isNew[i] = true;
      added.push_back({refs[i], index});
    }
  }
  // Both lists are in reference order: merged, the map stays sorted.
  const auto middle = static_cast<std::ptrdiff_t>(introduced.ByRef.size());
  // The old size was saved as an offset because this insert can reallocate and invalidate
  // iterators, including the one used for the walk.
  introduced.ByRef.insert(introduced.ByRef.end(), added.begin(), added.end());
  std::inplace_merge(introduced.ByRef.begin(), introduced.ByRef.begin() + middle,
                     introduced.ByRef.end(),
                     [](const Introduction& a, const Introduction& b) { return a.Ref < b.Ref; });

  // Collected by upload index, so the songs come out in upload order, not in reference order.
  std::vector<Song> songs;
  songs.reserve(static_cast<std::size_t>(std::count(isNew.begin(), isNew.end(), true)));
  for (std::size_t i = 0; i < scan.Uploaded.size(); ++i)
    if (isNew[i]) songs.push_back(scan.Uploaded[i]);
  return songs;
}

Outcome<void> Store::completeScan(const Caller& caller, std::string_view scanId) {
  std::lock_guard lock(mu_);
  Scan* scan = findScan(caller, scanId);
  if (scan == nullptr || scan->Complete) return refuse(409, kNotBegun);
  const std::int64_t received = scan->Received;
  // A refusal here leaves the scan open with its records, so the remaining batches can follow and
  // completion can be tried again.
  if (received != scan->Summary.Total) {
    return refuse(400, "This scan is incomplete: " + std::to_string(received) + " of " +
                           std::to_string(scan->Summary.Total) + " files arrived.");
  }
  scan->Complete = true;
  scan->Polls = 0;
  scan->NewSongs = newSongsOf(caller.AccountID, std::string(scanId), *scan);
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<Song>().swap(scan->Uploaded);
  std::vector<crypto::Digest>().swap(scan->UploadedRefs);
  // All new songs become visible at once, so the change covers the whole list. A scan that brings
  // none leaves the version as it was.
  if (!scan->NewSongs.empty())
    songChanges_.push_back(SongChange{++songVersion_, caller.AccountID, std::string(scanId), 0,
                                      scan->NewSongs.size()});
  return {};
}

// Derived from the poll count each time, so no per-song progress is stored that could disagree
// with it.
std::int64_t Store::resolvedNow(const Scan& scan) const {
  return resolvedAt(static_cast<std::int64_t>(scan.NewSongs.size()), scan.Polls, pollsUntilDone_);
}

Outcome<std::string> Store::pollMatching(const Caller& caller, std::string_view scanId) {
  std::lock_guard lock(mu_);
  Scan* scan = findScan(caller, scanId);
  if (scan == nullptr || !scan->Complete) return refuse(404, kUnknownScan);
  // The count before and after the poll bounds the songs that changed: going from 2 to 5 records
  // songs 2, 3 and 4. Equal counts record no change.
  const std::int64_t before = resolvedNow(*scan);
  ++scan->Polls;
  const std::int64_t after = resolvedNow(*scan);
  if (after > before)
    songChanges_.push_back(SongChange{++songVersion_, caller.AccountID, std::string(scanId),
                                      static_cast<std::size_t>(before),
                                      static_cast<std::size_t>(after)});
  return jsonText([&](json::Writer& w) { writeReport(w, scan->Records, scan->NewSongs, after); });
}

std::optional<bool> Store::recordHeartbeat(const Caller& caller, std::string body) {
  std::lock_guard lock(mu_);
  // The token may have been revoked since authorize(); the heartbeat is then not kept, but the
  // preference is still returned.
  if (Device* d = liveDevice(caller.Token)) {
    ++d->Heartbeats;
    d->LastHeartbeat = std::move(body);
  }
  auto it = accounts_.find(caller.AccountID);
  return it == accounts_.end() ? std::nullopt : it->second;
}

void Store::setPreference(std::int64_t accountId, std::optional<bool> notifications) {
  std::lock_guard lock(mu_);
  accounts_[accountId] = notifications;
}

void Store::logRequest(std::string path, std::string authorization, std::string body,
                       unsigned status) {
  // A body of exactly 65536 bytes is kept whole; one byte more and it is cut. This is done before
  // locking, as it touches only the arguments.
  bool cut = body.size() > kLoggedBodyLimit;
  if (cut) {
    body.resize(kLoggedBodyLimit);
    body.shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  requests_.push_back(LoggedRequest{nextSeq_++, std::move(path), std::move(authorization),
                                    std::move(body), cut, status});
  // Each call adds one entry, so dropping one is enough to keep the limit. Sequence numbers carry
  // on regardless.
  if (requests_.size() > kRequestLogLimit) requests_.pop_front();
}

namespace {

void optionalBool(json::Writer& w, const std::optional<bool>& value) {
  if (value) {
    w.value(*value);
  } else {
    w.null();
  }
}

}  // namespace

void Store::writeState(json::Writer& w) const {
  std::lock_guard lock(mu_);
  w.beginObject();
  w.key("accounts");
  w.beginArray();
  for (const auto& [id, notifications] : accounts_) {
    w.beginObject();
    w.key("accountId");
    w.value(id);
    w.key("notifications");
    optionalBool(w, notifications);
    w.endObject();
  }
  w.endArray();

  w.key("codes");
  w.beginArray();
  for (const auto& [code, c] : codes_) {
    w.beginObject();
    w.key("code");
    w.value(code);
    w.key("accountId");
    w.value(c.AccountID);
    w.key("used");
    w.value(c.Used);
    w.endObject();
  }
  w.endArray();

  w.key("devices");
  w.beginArray();
  for (const auto& d : devices_) {
    w.beginObject();
    w.key("accountId");
    w.value(d.AccountID);
    w.key("deviceId");
    w.value(d.DeviceID);
    w.key("token");
    w.value(d.Token);
    w.key("browserSecret");
    w.value(d.BrowserSecret);
    w.key("revoked");
    w.value(d.Revoked);
    w.key("heartbeats");
    w.value(d.Heartbeats);
    w.key("lastHeartbeat");
    if (d.LastHeartbeat) {
      w.value(*d.LastHeartbeat);
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();

  w.key("revokedTokens");
  w.beginArray();
  for (const auto& d : devices_)
    if (d.Revoked) w.value(d.Token);
  w.endArray();

  w.key("scans");
  w.beginArray();
  for (const auto& [key, s] : scans_) {
    w.beginObject();
    w.key("scanId");
    w.value(key.second);
    w.key("accountId");
    w.value(key.first);
    w.key("deviceId");
    w.value(s.DeviceID);
    w.key("phase");
    w.value(s.Complete ? "complete" : "uploading");
    w.key("begins");
    w.value(s.Begins);
    w.key("total");
    w.value(s.Summary.Total);
    w.key("folderCount");
    w.value(s.Summary.FolderCount);
    w.key("issues");
    w.value(s.Summary.Issues);
    w.key("received");
    w.value(s.Received);
    w.key("newSongs");
    // Stays 0 during the upload, since completion is what fills the list.
    w.value(static_cast<std::int64_t>(s.NewSongs.size()));
    w.key("polls");
    w.value(s.Polls);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

void Store::writeRequests(json::Writer& w, std::int64_t after) const {
  std::lock_guard lock(mu_);
  w.beginArray();
  for (const auto& r : requests_) {
    // Entries already dropped from the log cannot be returned, so the first number may be more
    // than one above the cursor.
    if (r.Seq <= after) continue;
    w.beginObject();
    w.key("seq");
    w.value(r.Seq);
    w.key("path");
    w.value(r.Path);
    w.key("authorization");
    w.value(r.Authorization);
    w.key("body");
    w.value(r.Body);
    w.key("bodyCut");
    w.value(r.BodyCut);
    w.key("status");
    w.value(static_cast<std::int64_t>(r.Status));
    w.endObject();
  }
  w.endArray();
}

void Store::writeAllSongs(json::Writer& w, std::int64_t accountId) const {
  // A song belongs to the one scan that introduced it, so no reference comes twice; sorted
  // for a stable reply.
  std::vector<std::pair<std::string, std::string_view>> states;
  // One parser serves all records. It reuses its buffers on the next parse, so the list below
  // stores each reference as a string of its own.
  simdjson::dom::parser parser;
  for (const auto& [key, s] : scans_) {
    if (key.first != accountId || !s.Complete) continue;
    const std::int64_t resolved = resolvedNow(s);
    for (std::size_t i = 0; i < s.NewSongs.size(); ++i)
      states.emplace_back(readShown(parser, s.Records, s.NewSongs[i]).Ref,
                          shownState(s.NewSongs[i], i, resolved));
  }
  std::sort(states.begin(), states.end());
  w.key("songs");
  w.beginObject();
  for (const auto& [ref, songState] : states) {
    w.key(ref);
    w.value(songState);
  }
  w.endObject();
}

void Store::writeSongStates(json::Writer& w, std::int64_t accountId,
                            std::optional<std::int64_t> after) const {
  std::lock_guard lock(mu_);
  w.beginObject();
  if (!after) {
    writeAllSongs(w, accountId);
    w.endObject();
    return;
  }
  // A cursor from before songs disappeared, or from another run of the stand-in, cannot say
  // what to drop: the reply is then the whole list.
  const bool full = *after <= 0 || *after < songsDroppedAt_ || *after > songVersion_;
  // With songsDroppedAt_ at 6 and songVersion_ at 9, cursors 6 to 9 get only changes, while 5 and
  // 10 get the full list. Cursor 9 yields an empty "songs".
  if (full) {
    writeAllSongs(w, accountId);
  } else {
    w.key("songs");
    w.beginObject();
    simdjson::dom::parser parser;
    // Later changes come later, so the last value written for a reference is its state now.
    auto before = [](std::int64_t v, const SongChange& c) { return v < c.Version; };
    // Versions only grow and are appended under the lock, so the list is sorted and can be
    // searched. Changes made before songs last disappeared lie below the cursor and are not
    // visited.
    for (auto change = std::upper_bound(songChanges_.begin(), songChanges_.end(), *after, before);
         change != songChanges_.end(); ++change) {
      if (change->AccountID != accountId) continue;
      auto it = scans_.find(ScanKey{accountId, change->ScanID});
      if (it == scans_.end() || !it->second.Complete) continue;
      const Scan& s = it->second;
      // The count as of now, not as of the change, so a song covered by two changes gets the same
      // state both times.
      const std::int64_t resolved = resolvedNow(s);
      for (std::size_t i = change->Begin; i < std::min(change->End, s.NewSongs.size()); ++i) {
        w.key(readShown(parser, s.Records, s.NewSongs[i]).Ref);
        w.value(shownState(s.NewSongs[i], i, resolved));
      }
    }
    w.endObject();
  }
  w.key("cursor");
  // Read under the same lock as the songs, so no change can fall between this reply and the next
  // one.
  w.value(songVersion_);
  w.key("full");
  w.value(full);
  w.endObject();
}

std::optional<std::string> Store::scanFilesJson(std::string_view scanId) const {
  std::lock_guard lock(mu_);
  // The map is ordered by account first, so if two accounts share a scan ID, the lower account
  // number wins. An upload still in progress is returned with what it has so far.
  for (const auto& [key, s] : scans_) {
    if (key.second != scanId) continue;
    std::string out;
    // The two extra bytes are the brackets; a scan without records gives "[]".
    out.reserve(s.Records.size() + 2);
    out += '[';
    out += s.Records;
    out += ']';
    return out;
  }
  return std::nullopt;
}

}  // namespace quillmere::standin
