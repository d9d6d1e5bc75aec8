// The three workers together on an in-process record paired with the stand-in, with short
// periods: the scans they run and when, the sync passes, and their end at the stop signal.
#include "sync/workers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/companion_process.hpp"
#include "support/paired_server.hpp"
#include "sync/upload.hpp"
#include "util/file_write.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void oldFile(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "not really audio";
  timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

struct Running : test::PairedServer {
  std::stop_source stop;
  fs::path music = dir() / "music";

  explicit Running(timings periods) {
    s().periods = periods;
    fs::create_directories(music);
    std::lock_guard lock(s().mu);
    s().config.Folders = {music.string()};
  }
  ~Running() { end(); }
  void begin() { startBackground(s(), stop); }
  bool end() {
    stop.request_stop();
    return s().backgroundWorkers.waitUntil(std::chrono::steady_clock::now() + 30s);
  }
  std::size_t files() {
    std::lock_guard lock(s().mu);
    return s().library.state.Snapshot->Files ? s().library.state.Snapshot->Files->size() : 0;
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& a : state().Activity) out.push_back(a.Message);
    return out;
  }
  bool uploaded(const std::string& scanId) {
    auto scan = this->scan(scanId);
    return scan && scan->phase == "complete";
  }
  std::int64_t heartbeats() {
    return static_cast<std::int64_t>(calls("/companion/heartbeat").size());
  }
};

timings slow() {
  timings t;
  t.reconcileEvery = std::chrono::hours(1);
  t.syncEvery = std::chrono::hours(1);
  t.watchResync = std::chrono::hours(1);
  t.watchSettle = 100ms;
  t.retryDelay = 100ms;
  return t;
}

TEST(Workers, StartScansAndSyncsAtOnceAndStopsAtTheSignal) {
  Running r(slow());
  oldFile(r.music / "a.mp3");
  r.begin();
  {
    std::lock_guard lock(r.s().mu);
    EXPECT_TRUE(r.s().background.started);
    EXPECT_FALSE(r.s().background.context.stop_requested());
  }
  // The "startup" scan queues the upload and wakes the sync worker, whose first pass ran at
  // once: the periods are an hour, so nothing else can have done either.
  ASSERT_TRUE(test::eventually([&] { return r.uploaded(r.state().Task.ScanID); }));
  EXPECT_EQ(r.files(), 1u);
  EXPECT_GE(r.heartbeats(), 1);
  EXPECT_TRUE(r.end());
}

TEST(Workers, QueuedReasonIsScanned) {
  Running r(slow());
  r.begin();
  ASSERT_TRUE(test::eventually([&] { return r.uploaded(r.state().Task.ScanID); }));
  const auto before = r.state().Task.ScanID;
  requestScan(r.s(), ScanReason::ManualRefresh);  // makes a new scan ID even with nothing changed
  ASSERT_TRUE(test::eventually([&] { return r.state().Task.ScanID != before; }));
  // The successful save woke the sync worker: the new scan is uploaded.
  EXPECT_TRUE(test::eventually([&] { return r.uploaded(r.state().Task.ScanID); }));
}

TEST(Workers, FolderChangeLeadsToAScanAndAnUpload) {
  Running r(slow());
  r.begin();
  ASSERT_TRUE(test::eventually([&] { return r.uploaded(r.state().Task.ScanID); }));
  oldFile(r.music / "new" / "b.mp3");
  EXPECT_TRUE(
      test::eventually([&] { return r.files() == 1 && r.uploaded(r.state().Task.ScanID); }));
}

TEST(Workers, SyncTicksRepeatThePass) {
  timings t = slow();
  t.reconcileEvery = 200ms;
  t.syncEvery = 200ms;
  Running r(t);
  r.begin();
  // Nothing posts syncWake after the first scan: later heartbeats come from the ticks.
  EXPECT_TRUE(test::eventually([&] { return r.heartbeats() >= 4; }));
  EXPECT_TRUE(r.end());
}

// While the service refuses uploads the heartbeat keeps its period, but the upload waits out
// its back-off (an hour here, so it cannot come again within the test) and the failed passes
// write nothing. A scan that saves a new inventory has it tried at once all the same.
TEST(Workers, FailedUploadBacksOffWhileTheHeartbeatGoesOn) {
  timings t = slow();
  t.syncEvery = 100ms;
  t.retryFirst = std::chrono::hours(1);
  t.retryMost = std::chrono::hours(2);
  Running r(t);
  oldFile(r.music / "a.mp3");
  for (int i = 0; i < 4; ++i)
    r.script({.path = "/companion/scan", .status = 503, .error = "Down for maintenance."});
  r.begin();
  ASSERT_TRUE(test::eventually([&] { return r.calls("/companion/scan").size() == 1; }));
  // The worker's first pass may send the scan while the scan is still saving it.
  const std::string scanId = r.state().Task.ScanID;
  std::string saved;
  ASSERT_TRUE(test::eventually([&] {
    auto text = readFile(r.statePath());
    if (text) saved = std::move(*text);
    return saved.find(scanId) != std::string::npos;
  }));
  const auto heartbeats = r.heartbeats();
  ASSERT_TRUE(test::eventually([&] { return r.heartbeats() >= heartbeats + 5; }));
  EXPECT_EQ(r.calls("/companion/scan").size(), 1u) << "no retry before the back-off ends";
  EXPECT_EQ(r.state().Task.Phase, TaskPhase::Retrying);
  EXPECT_EQ(r.state().Task.Message, "Down for maintenance.");
  const auto after = readFile(r.statePath());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, saved) << "the failed passes wrote nothing";

  requestScan(r.s(), ScanReason::ManualRefresh);
  EXPECT_TRUE(test::eventually([&] { return r.calls("/companion/scan").size() == 2; }));
  EXPECT_EQ(r.calls("/companion/scan").size(), 2u);
}

// An outage: every call answered 503, the upload's back-off long (an hour here, so that it
// cannot end by itself within the test). When the service is back, the first heartbeat it
// answers ends the wait, and the pending upload goes out on the next pass.
TEST(Workers, TheServiceBackEndsTheUploadsWait) {
  timings t = slow();
  t.syncEvery = 100ms;
  t.retryFirst = std::chrono::hours(1);
  t.retryMost = std::chrono::hours(2);
  Running r(t);
  oldFile(r.music / "a.mp3");
  // Enough refused heartbeats to outlast the first upload's failure many times over; the
  // rest are dropped when the service comes back.
  for (int i = 0; i < 300; ++i)
    r.script({.path = "/companion/heartbeat", .status = 503, .error = "Down for maintenance."});
  r.script({.path = "/companion/scan", .status = 503, .error = "Down for maintenance."});
  r.begin();
  auto failedHeartbeats = [&] {
    std::size_t n = 0;
    for (const auto& c : r.calls("/companion/heartbeat")) n += c.status == 503;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return r.calls("/companion/scan").size() == 1; }));
  const std::string scanId = r.state().Task.ScanID;
  // The upload has failed and waits; the heartbeats of the passes after it fail too.
  const auto refused = failedHeartbeats();
  ASSERT_TRUE(test::eventually([&] { return failedHeartbeats() >= refused + 2; }));
  EXPECT_EQ(r.calls("/companion/scan").size(), 1u);
  EXPECT_EQ(r.state().Task.Phase, TaskPhase::Retrying);

  auto back = r.standin().del("/standin/script");
  ASSERT_TRUE(back && back->status == 200);
  ASSERT_TRUE(test::eventually([&] { return r.uploaded(scanId); }));
  std::vector<std::string> sent;
  for (const auto& c : r.calls("/companion/scan"))
    sent.push_back(c.action + " " + std::to_string(c.status));
  EXPECT_EQ(sent,
            (std::vector<std::string>{"begin 503", "begin 200", "batch 200", "complete 200"}));
  EXPECT_TRUE(test::eventually([&] { return !r.state().Pending; }));
}

// Pairing after the start-up scan queued an upload: the scan that pairing asks for must not
// upload the unchanged inventory a second time, whether the first upload is still waiting or
// already done when it runs.
TEST(Workers, PairingUploadsAnUnchangedInventoryOnce) {
  for (bool uploadedBeforeTheScan : {false, true}) {
    SCOPED_TRACE(uploadedBeforeTheScan ? "uploaded before the scan" : "upload still waiting");
    Running r(slow());
    oldFile(r.music / "a.mp3");
    const credential account = r.s().account.credentials;
    {
      std::lock_guard lock(r.s().mu);
      r.s().account.credentials = credential{};
    }
    r.begin();
    ASSERT_TRUE(test::eventually([&] { return r.state().Task.Phase == TaskPhase::Unpaired; }));
    const auto first = r.state().Pending;
    ASSERT_TRUE(first);
    {
      std::lock_guard lock(r.s().mu);  // as pairing does
      r.s().account.credentials = account;
      r.s().library.state.UploadOwed = true;
    }
    // The sync worker's passes are an hour apart: nothing but a wake-up sends an upload. Its
    // pass for the start-up scan may still be running and see the credential, so the upload
    // is left to the worker, as pairing leaves it, never sent a second time from here.
    if (uploadedBeforeTheScan) {
      r.s().syncWake.offer(wakeSignal{});
      ASSERT_TRUE(test::eventually([&] { return r.uploaded(first->ID) && !r.state().Pending; }));
    }
    auto scansFinished = [&] {
      const auto lines = r.activity();
      return std::count(lines.begin(), lines.end(), "Scan finished: 1 files, 0 issues");
    };
    const auto scansBefore = scansFinished();
    requestScan(r.s(), ScanReason::Paired);
    ASSERT_TRUE(test::eventually([&] { return scansFinished() > scansBefore; }));
    ASSERT_TRUE(test::eventually([&] { return r.uploaded(first->ID); }));
    ASSERT_TRUE(test::eventually([&] { return !r.state().Pending; }));
    EXPECT_EQ(r.scan(first->ID)->begins, 1);
    std::size_t begins = 0;
    for (const auto& c : r.calls("/companion/scan")) begins += c.action == "begin";
    EXPECT_EQ(begins, 1u) << "one upload of the one inventory";
    // Matching follows that one scan: still followed, or already done when a check came
    // after the upload (the worker checks matching on the pass that uploaded).
    const auto st = r.state();
    EXPECT_TRUE(st.Matching.empty() || st.Matching == std::vector<std::string>{first->ID})
        << testing::PrintToString(st.Matching);
    for (const auto& c : r.calls("/companion/matching"))
      EXPECT_NE(c.body.find(first->ID), std::string::npos) << c.body;
    EXPECT_FALSE(st.UploadOwed);
    EXPECT_EQ(st.Task.ScanID, first->ID);
  }
}

TEST(Workers, ReconcileFindsWhatTheWatcherDidNotReport) {
  timings t = slow();
  t.reconcileEvery = 200ms;
  Running r(t);
  r.begin();
  ASSERT_TRUE(test::eventually([&] { return r.heartbeats() >= 1; }));
  // A folder outside the watched tree, added to the configuration without any event: only a
  // periodic scan can bring its file in (the watcher resynchronises once an hour here).
  const fs::path other = r.dir() / "other";
  oldFile(other / "c.mp3");
  {
    std::lock_guard lock(r.s().mu);
    r.s().config.Folders.push_back(other.string());
  }
  EXPECT_TRUE(test::eventually([&] { return r.files() == 1; }));
}

}  // namespace
}  // namespace quillmere
