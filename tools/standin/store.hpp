// The stand-in service's whole state: accounts with their pairing codes and notification
// preference, paired devices with their tokens, uploaded scans with their matching progress,
// heartbeats, and a log of the companion's requests for tests to inspect.
// Thread-safe: every public operation takes the store's one mutex for its whole run.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching.hpp"
#include "refusal.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"

namespace quillmere::standin {

struct IssuedCode {
  std::string Code;
  std::int64_t AccountID = 0;
};

// What a claim hands to the computer.
struct DeviceCredential {
  std::int64_t AccountID = 0;
  std::string Token;
  std::string BrowserSecret;
};

// The device behind an accepted bearer token.
struct Caller {
  std::int64_t AccountID = 0;
  std::string DeviceID;
  std::string Token;
};

struct ScanSummary {
  std::int64_t Total = 0;
  std::int64_t FolderCount = 0;
  std::int64_t Issues = 0;
};

// One inventory record of a batch: the fields matching looks at, and the record as sent.
struct UploadedFile {
  std::string Ref;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Json;
};

class Store {
 public:
  // `pollsUntilDone`: how many matching polls of a scan still report pending songs.
  explicit Store(std::int64_t pollsUntilDone) : pollsUntilDone_(pollsUntilDone) {}

  // A new single-use code for the account, or for a new account when none is given.
  Outcome<IssuedCode> issueCode(std::optional<std::int64_t> accountId);
  // Uses up an issued code and pairs the device: a fresh token and browser secret.
  Outcome<DeviceCredential> claim(std::string_view code, std::string_view deviceId);
  // Accepts "Bearer <token>" for a token that a claim gave and nothing has revoked.
  Outcome<Caller> authorize(std::string_view authorization) const;
  void revokeToken(std::string_view token);
  // Revokes every live token of the device; returns how many.
  std::int64_t revokeDevice(std::int64_t accountId, std::string_view deviceId);
  // The browser secret of the device's most recent live pairing.
  Outcome<std::string> browserSecret(std::int64_t accountId, std::string_view deviceId) const;

  Outcome<void> beginScan(const Caller& caller, std::string_view scanId, ScanSummary summary);
  Outcome<void> addBatch(const Caller& caller, std::string_view scanId,
                         std::vector<UploadedFile> files);
  Outcome<void> completeScan(const Caller& caller, std::string_view scanId);
  // Counts the poll and reports the scan's matching as it stands after it: the reply's JSON.
  Outcome<std::string> pollMatching(const Caller& caller, std::string_view scanId);

  // Keeps the body as the device's last heartbeat; returns the account's preference
  // (nullopt: no opinion).
  std::optional<bool> recordHeartbeat(const Caller& caller, std::string body);
  void setPreference(std::int64_t accountId, std::optional<bool> notifications);

  void logRequest(std::string path, std::string authorization, std::string body, unsigned status);

  // {"accounts", "codes", "devices", "revokedTokens", "scans"}: see the README.
  void writeState(json::Writer& w) const;
  // The logged requests whose sequence number is above `after`, oldest first.
  void writeRequests(json::Writer& w, std::int64_t after) const;
  // {"songs": {ref: state}}: every new song of the account's completed scans, in the state
  // the latest matching poll of its scan reported ("pending" before the first poll).
  // With a cursor `after` (from an earlier reply), {"songs", "cursor", "full"}: only the songs
  // whose state changed since that reply, unless songs disappeared since then or the cursor is
  // 0 or unknown, when "full" is true and "songs" holds all of them.
  void writeSongStates(json::Writer& w, std::int64_t accountId,
                       std::optional<std::int64_t> after = std::nullopt) const;
  // The records of the first scan with this ID, as a JSON array, in upload order.
  std::optional<std::string> scanFilesJson(std::string_view scanId) const;

 private:
  struct Code {
    std::int64_t AccountID = 0;
    bool Used = false;
  };
  struct Device {
    std::int64_t AccountID = 0;
    std::string DeviceID;
    std::string Token;
    std::string BrowserSecret;
    bool Revoked = false;
    std::int64_t Heartbeats = 0;
    std::optional<std::string> LastHeartbeat;
  };
  // A scan holds its records as one JSON text and, of each record, only where it lies and its
  // matching state: a large library costs little more than its upload.
  struct Scan {
    std::string DeviceID;
    bool Complete = false;
    std::int64_t Begins = 0;
    ScanSummary Summary;
    std::string Records;  // the records as received, joined by ","
    std::int64_t Received = 0;
    // While the upload runs; emptied by its completion.
    std::vector<Song> Uploaded;
    std::vector<crypto::Digest> UploadedRefs;  // SHA-256 of each uploaded record's reference
    std::vector<Song> NewSongs;
    std::int64_t Polls = 0;
  };
  // Songs [Begin, End) of a scan changed their shown state at version Version.
  struct SongChange {
    std::int64_t Version = 0;
    std::int64_t AccountID = 0;
    std::string ScanID;
    std::size_t Begin = 0;
    std::size_t End = 0;
  };
  // A file reference, known by its SHA-256 (32 bytes in place rather than a text of its own),
  // and the scan that first brought it, as an index into Introductions::ScanIDs.
  struct Introduction {
    crypto::Digest Ref;
    std::uint32_t Scan = 0;
  };
  // Per account, the scan that first brought each file reference: what makes a song new.
  struct Introductions {
    std::vector<std::string> ScanIDs;
    std::vector<Introduction> ByRef;  // sorted by Ref, one entry per reference
  };
  struct LoggedRequest {
    std::int64_t Seq = 0;
    std::string Path;
    std::string Authorization;
    std::string Body;
    bool BodyCut = false;  // only the first 64 KiB are kept
    unsigned Status = 0;
  };
  using ScanKey = std::pair<std::int64_t, std::string>;

  Device* liveDevice(std::string_view token);
  const Device* liveDevice(std::string_view token) const;
  Scan* findScan(const Caller& caller, std::string_view scanId);
  std::vector<Song> newSongsOf(std::int64_t accountId, const std::string& scanId, Scan& scan);
  std::int64_t resolvedNow(const Scan& scan) const;
  void writeAllSongs(json::Writer& w, std::int64_t accountId) const;

  const std::int64_t pollsUntilDone_;
  mutable std::mutex mu_;
  std::int64_t nextAccount_ = 1;
  std::map<std::int64_t, std::optional<bool>> accounts_;  // account -> notification preference
  std::map<std::string, Code, std::less<>> codes_;
  std::vector<Device> devices_;
  std::map<ScanKey, Scan> scans_;
  std::map<std::int64_t, Introductions> introducedBy_;
  // Every change of a song's shown state, oldest first, and the version of the last one.
  std::vector<SongChange> songChanges_;
  std::int64_t songVersion_ = 0;
  std::int64_t songsDroppedAt_ = 0;  // the version at which songs last disappeared
  std::deque<LoggedRequest> requests_;
  std::int64_t nextSeq_ = 1;
};

}  // namespace quillmere::standin
