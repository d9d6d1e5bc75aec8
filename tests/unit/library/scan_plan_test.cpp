// The change test on plans built in memory: what counts as a change, what counts as new to
// the user, and which of two candidates for the same file is kept.
#include "library/scan_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "library/scan_engine.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 2s;
const Time kNow{.unixSeconds = 1'800'000'000};
const Time kLongAgo{.unixSeconds = 1'700'000'000, .nanos = 5};
const Time kJustNow{.unixSeconds = 1'800'000'000 - 1};  // younger than the settle time

crypto::Digest refOf(const std::string& path) {
  return crypto::sha256(path);
}

// The last scan: the cache and the snapshot of two files, and the plan a walk of the
// unchanged folder gives. Each case changes one thing.
struct Library {
  std::vector<cacheMap::value_type> cacheEntries;
  inventory snapshot;
  std::deque<libraryscan::File> walked;  // what the candidates point to, as a walk's list
  scanPlan plan;

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void addCandidate(const crypto::Digest& ref, std::size_t root, libraryscan::File file) {
    walked.push_back(std::move(file));
    plan.candidates.push_back({ref, &walked.back(), static_cast<std::uint32_t>(root)});
  }

  Library() {
    snapshot.FolderCount = 1;
    snapshot.Files.emplace();
    plan.folderCount = 1;
    plan.roots = {"/music"};
    for (const std::string name : {"a/1.flac", "b/2.mp3"}) {
      const crypto::Digest ref = refOf(name);
      auto record = std::make_shared<inventoryFile>();
      record->Ref = crypto::hex(ref);
      record->Available = true;
      libraryscan::File file{name, "flac", 100, kLongAgo};
      cacheEntries.emplace_back(
          record->Ref, cachedEntry{"/music/" + name, "/music", fileStamp(100, kLongAgo), record});
      snapshot.Files->push_back(record);
      addCandidate(ref, 0, file);
    }
    std::sort(snapshot.Files->begin(), snapshot.Files->end(),
              [](const trackRecord& a, const trackRecord& b) { return a->Ref < b->Ref; });
  }

  // The change test of the plan; `byPath`: with every candidate at the path of a cache entry
  // marked as the walk marks those it took from the cache, as in a scan that knows them.
  scanPlan test(ScanReason reason = ScanReason::Reconcile, bool byPath = false) {
    const cacheMap cache(cacheEntries);
    scanPlan tested = plan;
    if (byPath) {
      for (scanCandidate& c : tested.candidates) {
        const std::string path = tested.roots[c.root] + "/" + c.file->RelativePath;
        const auto entry = std::find_if(cache.begin(), cache.end(), [&](const auto& e) {
          return e.second.Path == path && e.first == crypto::hex(c.ref);
        });
        if (entry != cache.end()) c.known = static_cast<std::uint32_t>(entry - cache.begin()) + 1;
      }
    }
    testChanges(tested, cache, snapshot, reason, kNow, kSettle);
    return tested;
  }
};

void addFile(Library& lib, const std::string& name, const Time& modified) {
  lib.addCandidate(refOf(name), 0, {name, "mp3", 7, modified});
}

struct Case {
  const char* what;
  std::function<void(Library&)> change;
  ScanReason reason;
  bool changed;
  std::int64_t newFiles;
};

const Case kCases[] = {
    {"nothing changed", [](Library&) {}, ScanReason::Reconcile, false, 0},
    {"a new file", [](Library& l) { addFile(l, "c/3.mp3", kLongAgo); }, ScanReason::Reconcile, true,
     1},
    {"a new file still being copied is not new yet",
     [](Library& l) { addFile(l, "c/3.mp3", kJustNow); }, ScanReason::Startup, true, 0},
    {"unless the scan reads such files", [](Library& l) { addFile(l, "c/3.mp3", kJustNow); },
     ScanReason::Manual, true, 1},
    {"a file modified in the future is still being copied",
     [](Library& l) { addFile(l, "c/3.mp3", Time{.unixSeconds = 1'900'000'000}); },
     ScanReason::Reconcile, true, 0},
    {"a file gone", [](Library& l) { l.plan.candidates.pop_back(); }, ScanReason::Reconcile, true,
     0},
    {"a new size", [](Library& l) { l.walked[0].SizeBytes = 101; }, ScanReason::Reconcile, true, 0},
    {"a new modification time, by a nanosecond",
     [](Library& l) { l.walked[1].ModifiedAt.nanos = 6; }, ScanReason::Reconcile, true, 0},
    {"a file that was unavailable",
     [](Library& l) {
       auto record = std::make_shared<inventoryFile>(*l.cacheEntries[0].second.Metadata);
       record->Available = false;
       l.cacheEntries[0].second.Metadata = record;
       for (auto& r : *l.snapshot.Files)
         if (r->Ref == record->Ref) r = record;
     },
     ScanReason::Reconcile, true, 0},
    {"a file read by a scan that never committed is new",
     [](Library& l) {
       std::erase_if(*l.snapshot.Files,
                     [&](const trackRecord& r) { return r->Ref == l.cacheEntries[1].first; });
     },
     ScanReason::Reconcile, true, 1},
    {"a cache record the snapshot does not share",
     [](Library& l) {
       l.cacheEntries[0].second.Metadata =
           std::make_shared<inventoryFile>(*l.cacheEntries[0].second.Metadata);
     },
     ScanReason::Reconcile, true, 0},
    {"a new issue", [](Library& l) { l.plan.issues.emplace_back("unreadable"); },
     ScanReason::Reconcile, true, 0},
    {"a folder added that holds nothing", [](Library& l) { l.plan.folderCount = 2; },
     ScanReason::Reconcile, true, 0},
    {"an unreachable folder's records made unavailable",
     [](Library& l) { l.plan.keptBecameUnavailable = true; }, ScanReason::Reconcile, true, 0},
    {"the same file reached through two folders is one file",
     [](Library& l) {
       l.plan.roots.push_back("/music/a");
       l.addCandidate(l.plan.candidates[0].ref, 1, {"1.flac", "flac", 100, kLongAgo});
     },
     ScanReason::Reconcile, false, 0},
};

// Every case is told alike whether the walk computed each reference or took it from the cache
// by the file's path.
TEST(ChangeTest, EachChangeAlone) {
  for (const bool byPath : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (byPath ? ", known by path" : ""));
      Library lib;
      c.change(lib);
      const scanPlan tested = lib.test(c.reason, byPath);
      EXPECT_EQ(tested.changed, c.changed);
      EXPECT_EQ(tested.newFiles, c.newFiles);
    }
  }
}

TEST(ChangeTest, KeepsTheFirstWalkedOfTwoCandidatesForOneFile) {
  Library lib;
  // Folders [/music/a, /music]: the inner folder is walked first, so its candidate is kept,
  // whole, and the other candidates stay in walk order.
  lib.plan.roots = {"/music/a", "/music"};
  const crypto::Digest inner = lib.plan.candidates[0].ref;
  lib.addCandidate(inner, 0, {"1.flac", "flac", 100, kLongAgo});
  std::rotate(lib.plan.candidates.begin(), lib.plan.candidates.end() - 1,
              lib.plan.candidates.end());
  for (std::size_t i = 1; i < lib.plan.candidates.size(); ++i) lib.plan.candidates[i].root = 1;

  for (const bool byPath : {false, true}) {
    SCOPED_TRACE(byPath ? "known by path" : "by reference");
    const scanPlan tested = lib.test(ScanReason::Reconcile, byPath);
    ASSERT_EQ(tested.candidates.size(), 2u);
    EXPECT_EQ(tested.candidates[0].ref, inner);
    EXPECT_EQ(tested.candidates[0].root, 0u);
    EXPECT_EQ(tested.candidates[0].file->RelativePath, "1.flac");
    EXPECT_EQ(tested.candidates[0].file->Format, "flac");
    EXPECT_EQ(tested.candidates[0].file->SizeBytes, 100);
    EXPECT_EQ(tested.candidates[0].file->ModifiedAt, kLongAgo);
    EXPECT_EQ(tested.candidates[1].ref, refOf("b/2.mp3"));
    EXPECT_EQ(tested.candidates[1].root, 1u);
    EXPECT_EQ(tested.candidates[1].file->RelativePath, "b/2.mp3");
    // Both kept candidates were told by their cache entries, when known by path.
    EXPECT_EQ(tested.candidates[0].known != 0 && tested.candidates[1].known != 0, byPath);
    EXPECT_FALSE(tested.changed);
  }
}

TEST(ChangeTest, ReferencesAlikeInTheirFirstBytesAreStillTold) {
  // The order is taken on the references' first eight bytes first: candidates that share
  // them must still be ordered, and met beside their cache entries, by the whole reference.
  Library lib;
  crypto::Digest a = lib.plan.candidates[0].ref;
  crypto::Digest b = a;
  b[31] ^= 1;
  lib.plan.candidates[0].ref = std::max(a, b);
  lib.plan.candidates[1].ref = std::min(a, b);
  for (std::size_t i = 0; i < 2; ++i) {
    auto record = std::make_shared<inventoryFile>(*lib.cacheEntries[i].second.Metadata);
    record->Ref = crypto::hex(lib.plan.candidates[i].ref);
    lib.cacheEntries[i].first = record->Ref;
    lib.cacheEntries[i].second.Metadata = record;
    lib.cacheEntries[i].second.Stamp = fileStamp(100, lib.plan.candidates[i].file->ModifiedAt);
  }
  lib.snapshot.Files = {lib.cacheEntries[0].second.Metadata, lib.cacheEntries[1].second.Metadata};
  std::sort(lib.snapshot.Files->begin(), lib.snapshot.Files->end(),
            [](const trackRecord& x, const trackRecord& y) { return x->Ref < y->Ref; });
  lib.walked[1].SizeBytes = 100;

  EXPECT_FALSE(lib.test().changed);
  lib.walked[1].SizeBytes = 5;
  EXPECT_TRUE(lib.test().changed);
}

}  // namespace
}  // namespace quillmere
