// Reading the state file's text back into an engine state. The file runs to hundreds of
// megabytes, so it is read with the pull reader straight into the records: no tree and no
// copy of the text are built beside the state itself.
#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "core/record_keys.hpp"
#include "core/state_codec.hpp"
#include "core/track_fields.hpp"
#include "util/json_cursor.hpp"

namespace quillmere {
namespace {

using json::Cursor;
using json::Kind;

constexpr std::array<std::string_view, 4> kEntryFields = {"path", "root", "stamp", "metadata"};
constexpr std::array<std::string_view, 2> kActivityFields = {"at", "message"};
constexpr std::array<std::string_view, 2> kPendingFields = {"id", "snapshot"};
constexpr std::array<std::string_view, 8> kStateFields = {
    "cache", "snapshot", "pending", "task", "activity", "matching", "folderDevices", "uploadOwed"};

Status readTime(Cursor& c, Time& out) {
  std::string text;
  const bool isString = c.peek() == Kind::String;
  if (auto s = c.read(text); !s || !isString) return s;  // null leaves `out` as it is
  auto t = parseRfc3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

// A list read whole; null leaves `out` as it is. `expected` is the likely length.
template <class T, class ReadOne>
Status readList(Cursor& c, std::optional<std::vector<T>>& out, ReadOne&& readOne,
                std::size_t expected = 0) {
  const Kind k = c.peek();
  if (k == Kind::Null) return c.skipValue();
  if (k != Kind::Array) return c.typeError("array");
  std::vector<T> items;
  items.reserve(expected);
  auto s = c.readArray([&]() -> Status {
    T value{};
    if (auto r = readOne(value); !r) return r;
    items.push_back(std::move(value));
    return {};
  });
  if (!s) return s;
  out = std::move(items);
  return {};
}

// What the reading of one state file shares between records: equal texts become one object,
// and the text already read may be handed back to the system (see decodeState).
struct Reading {
  TextPool texts;
  std::string scratch;
  const TextReleased* released = nullptr;
  std::size_t releasedUpTo = 0;

  // Hands back what lies before `offset` once another stretch of it has been read.
  void readUpTo(std::size_t offset) {
    constexpr std::size_t kStretch = std::size_t{8} << 20;
    if (released == nullptr || !*released || offset - releasedUpTo < kStretch) return;
    (*released)(releasedUpTo, offset);
    releasedUpTo = offset;
  }
  void readRange(std::size_t from, std::size_t to) {
    if (released != nullptr && *released && from < to) (*released)(from, to);
  }
};

// A text that repeats from record to record comes out of the pool; one of a single record
// (a path, a stamp, a reference) is made on its own.
Status readText(Cursor& c, SharedText& out, Reading& r, bool repeats = true) {
  if (c.peek() == Kind::Null) return c.skipValue();
  r.scratch.clear();
  if (auto s = c.read(r.scratch); !s) return s;
  out = repeats ? r.texts.intern(r.scratch) : SharedText(r.scratch);
  return {};
}

Status readTrack(Cursor& c, inventoryFile& f, Reading& r) {
  return json::readRecord(c, kTrackFieldKeys, [&](std::size_t i) -> Status {
    return std::visit(
        [&](auto member) -> Status {
          if constexpr (std::is_same_v<decltype(member), SharedText inventoryFile::*>)
            return readText(c, f.*member, r, member != &inventoryFile::Ref);
          else
            return c.read(f.*member);
        },
        kTrackFields[i].field);
  });
}

// A track of an inventory, shared with the cache entry of the same reference when the two
// records are equal, as they are for every file the last scan found unchanged.
Status readSharedTrack(Cursor& c, trackRecord& out, const cacheMap& cache, inventoryFile& scratch,
                       Reading& r) {
  scratch = inventoryFile{};
  if (auto s = readTrack(c, scratch, r); !s) return s;
  r.readUpTo(c.offset());
  if (auto it = cache.find(scratch.Ref); it != cache.end() && *it->second.Metadata == scratch) {
    out = it->second.Metadata;
  } else {
    out = std::make_shared<const inventoryFile>(std::move(scratch));
  }
  return {};
}

Status readInventory(Cursor& c, inventory& inv, const cacheMap& cache, Reading& r) {
  inventoryFile scratch;
  return json::readRecord(c, kInventoryKeys, [&](std::size_t i) -> Status {
    switch (static_cast<inventoryKey>(i)) {
      case inventoryKey::deviceId:
        return c.read(inv.DeviceID);
      case inventoryKey::deviceName:
        return c.read(inv.DeviceName);
      case inventoryKey::folderCount:
        return c.read(inv.FolderCount);
      case inventoryKey::scannedAt:
        return readTime(c, inv.ScannedAt);
      case inventoryKey::files:
        return readList(
            c, inv.Files, [&](trackRecord& f) { return readSharedTrack(c, f, cache, scratch, r); },
            cache.size());
      case inventoryKey::issues:
        return readList(c, inv.Issues, [&](std::string& s) { return c.read(s); });
    }
    return c.skipValue();
  });
}

// The last inventory read and the text it was read from. The snapshot and the pending scan
// usually hold the same inventory: the same text then yields the same object, shared.
struct ReadInventory {
  std::string_view text;
  std::shared_ptr<const inventory> value;
};

// Whether the text at `from` starts with `text`, compared a stretch at a time and each stretch
// of both handed back once compared, so that a second large inventory is never resident.
bool textFollows(const Cursor& c, std::size_t from, std::string_view text, Reading& r) {
  if (c.remaining() < text.size()) return false;
  constexpr std::size_t kStretch = std::size_t{8} << 20;
  const std::size_t textFrom = static_cast<std::size_t>(text.data() - c.slice(0, 0).data());
  for (std::size_t at = 0; at < text.size(); at += kStretch) {
    const std::size_t n = std::min(kStretch, text.size() - at);
    const bool same = c.slice(from + at, from + at + n) == text.substr(at, n);
    r.readRange(textFrom + at, textFrom + at + n);
    r.readRange(from + at, from + at + n);
    if (!same) return false;
  }
  return true;
}

Status readInventoryPtr(Cursor& c, std::shared_ptr<const inventory>& out, const cacheMap& cache,
                        ReadInventory& last, Reading& r) {
  c.peek();
  const std::size_t from = c.offset();
  if (last.value && textFollows(c, from, last.text, r)) {
    // A valid value read before: the same bytes are the same value, ending at the same place.
    c.seek(from + last.text.size());
    out = last.value;
    return {};
  }
  inventory inv;  // each occurrence is read into a fresh inventory, as the objects are shared
  if (auto s = readInventory(c, inv, cache, r); !s) return s;
  out = std::make_shared<const inventory>(std::move(inv));
  last = {c.slice(from, c.offset()), out};
  return {};
}

// An entry of the cache under `ref`; its record shares the key's text when it names the same.
Status readEntry(Cursor& c, cachedEntry& e, const SharedText& ref, Reading& r) {
  return json::readRecord(c, kEntryFields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0:
        return readText(c, e.Path, r, false);
      case 1:
        return readText(c, e.Root, r);
      case 2:
        return readText(c, e.Stamp, r, false);
      default: {
        inventoryFile track;
        if (auto s = readTrack(c, track, r); !s) return s;
        if (track.Ref == ref) track.Ref = ref;
        e.Metadata = std::make_shared<const inventoryFile>(std::move(track));
        return {};
      }
    }
  });
}

Status readCache(Cursor& c, std::shared_ptr<const cacheMap>& out, Reading& r) {
  const Kind k = c.peek();
  if (k == Kind::Null) return c.skipValue();
  if (k != Kind::Object) return c.typeError("object");
  std::vector<cacheMap::value_type> entries;
  auto s = c.readObject([&](std::string_view key) -> Status {
    SharedText ref(key);  // `key` may not outlive the value's reading
    cachedEntry entry;
    if (auto st = readEntry(c, entry, ref, r); !st)
      return std::unexpected(st.error().wrapped("cannot read \"" + ref.str() + "\": "));
    entries.emplace_back(std::move(ref), std::move(entry));
    r.readUpTo(c.offset());
    return {};
  });
  if (!s) return s;
  out = std::make_shared<const cacheMap>(std::move(entries));
  return {};
}

// null leaves `out` as it is, as for the task's other fields.
Status readPhase(Cursor& c, TaskPhase& out) {
  if (c.peek() == Kind::Null) return c.skipValue();
  std::string text;
  if (auto s = c.read(text); !s) return s;
  const auto phase = phaseNamed(text);
  if (!phase) return fail("unknown task phase \"" + text + "\"");
  out = *phase;
  return {};
}

Status readTask(Cursor& c, scanTask& t) {
  return json::readRecord(c, kTaskKeys, [&](std::size_t i) -> Status {
    switch (static_cast<taskKey>(i)) {
      case taskKey::phase:
        return readPhase(c, t.Phase);
      case taskKey::message:
        return c.read(t.Message);
      case taskKey::total:
        return c.read(t.Total);
      case taskKey::processed:
        return c.read(t.Processed);
      case taskKey::newFiles:
        return c.read(t.NewFiles);
      case taskKey::issues:
        return c.read(t.Issues);
      case taskKey::scanId:
        return c.read(t.ScanID);
      case taskKey::lastScan:
        return readTime(c, t.LastScan);
      case taskKey::lastSynced:
        return readTime(c, t.LastSynced);
    }
    return c.skipValue();
  });
}

Status readActivity(Cursor& c, activity& a) {
  return json::readRecord(c, kActivityFields, [&](std::size_t i) -> Status {
    return i == 0 ? readTime(c, a.At) : c.read(a.Message);
  });
}

// The folders' device numbers; null leaves them as they are.
Status readDevices(Cursor& c, std::map<std::string, std::int64_t>& out) {
  const Kind k = c.peek();
  if (k == Kind::Null) return c.skipValue();
  if (k != Kind::Object) return c.typeError("object");
  return c.readObject([&](std::string_view key) -> Status {
    std::string folder(key);  // `key` may not outlive the value's reading
    std::int64_t device = 0;
    if (auto st = c.read(device); !st) return st;
    out[std::move(folder)] = device;
    return {};
  });
}

}  // namespace

Result<engineState> decodeState(std::string_view text, const TextReleased& released) {
  // The check of the whole text comes first; what it has read is handed back as it goes.
  auto cursor = Cursor::over(text, released);
  if (!cursor) return std::unexpected(cursor.error());
  Cursor& c = *cursor;
  engineState s;
  s.Task = scanTask{};  // a saved state replaces the fresh task whole
  ReadInventory last;
  Reading r;
  r.released = &released;
  auto status = json::readRecord(c, kStateFields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0:
        return readCache(c, s.Cache, r);
      case 1:
        return readInventoryPtr(c, s.Snapshot, *s.Cache, last, r);
      case 2: {
        if (c.peek() == Kind::Null) return c.skipValue();
        pendingScan pending{{}, std::make_shared<const inventory>()};
        auto st = json::readRecord(c, kPendingFields, [&](std::size_t j) -> Status {
          if (j == 0) return c.read(pending.ID);
          return readInventoryPtr(c, pending.Snapshot, *s.Cache, last, r);
        });
        if (!st) return st;
        s.Pending = std::move(pending);
        return {};
      }
      case 3:
        return readTask(c, s.Task);
      case 4: {
        std::optional<std::vector<activity>> lines;
        if (auto st = readList(c, lines, [&](activity& a) { return readActivity(c, a); }); !st)
          return st;
        if (lines) s.Activity = std::move(*lines);
        return {};
      }
      case 5:
        return c.read(s.Matching);
      case 6:
        return readDevices(c, s.FolderDevices);
      default:
        return c.read(s.UploadOwed);
    }
  });
  if (!status) return std::unexpected(status.error());
  if (auto st = c.finish(); !st) return std::unexpected(st.error());
  return s;
}

Result<inventory> decodeInventory(std::string_view text) {
  auto cursor = Cursor::over(text);
  if (!cursor) return std::unexpected(cursor.error());
  inventory inv;
  Reading r;
  if (auto st = readInventory(*cursor, inv, cacheMap{}, r); !st) return std::unexpected(st.error());
  if (auto st = cursor->finish(); !st) return std::unexpected(st.error());
  return inv;
}

}  // namespace quillmere
