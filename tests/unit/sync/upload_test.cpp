// The inventory upload against the stand-in service: the order and size of the requests,
// what an accepted upload leaves behind, and that every failure keeps the scan for a full
// retry, shows the right text, and clears only the credential whose token was refused.
#include "sync/upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/state_file.hpp"
#include "library/scan_engine.hpp"
#include "support/companion_process.hpp"
#include "support/paired_server.hpp"
#include "support/sync_control.hpp"
#include "util/file_write.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test::LoggedCall;
using test::PairedServer;
using test::ScriptedCall;

const std::string kUnreachable = "Quillmere is unreachable; your scan is saved and will retry";
const std::string kRefused = "Quillmere could not save this scan; retrying";
const std::string kScan = "/companion/scan";

std::string setPending(PairedServer& p, int files, const std::string& id = std::string(32, 'a')) {
  std::lock_guard lock(p.s().mu);
  p.s().library.state.Pending = pendingScan{id, test::smallInventory(files, p.s().config.DeviceID)};
  p.s().library.state.Task.Phase = TaskPhase::Syncing;
  p.s().library.state.Task.Message = "Updating your collection";
  p.s().library.state.UploadOwed = true;  // as after pairing
  return id;
}

std::vector<std::string> actions(const std::vector<LoggedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.action);
  return out;
}

std::size_t records(const LoggedCall& c) {
  std::size_t n = 0;
  for (auto at = c.body.find("\"ref\":"); at != std::string::npos;
       at = c.body.find("\"ref\":", at + 1))
    ++n;
  return n;
}

void expectSynced(PairedServer& p, const std::string& id, int files) {
  auto st = p.state();
  EXPECT_FALSE(st.Pending);
  EXPECT_FALSE(st.UploadOwed) << "the account has had its upload";
  EXPECT_EQ(st.Matching, std::vector<std::string>{id});
  EXPECT_EQ(st.Task.Phase, TaskPhase::Ready);
  EXPECT_EQ(st.Task.Message, std::to_string(files) + " songs synced");
  EXPECT_FALSE(st.Task.LastSynced.isZero());
  ASSERT_FALSE(st.Activity.empty());
  EXPECT_EQ(st.Activity.front().Message,
            "Collection updated: " + std::to_string(files) + " files synced");
  auto scan = p.scan(id);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->phase, "complete");
  EXPECT_EQ(scan->received, files);
  auto saved = readFile(p.statePath());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"matching\":[\"" + id + "\"]"), std::string::npos);
  EXPECT_EQ(saved->find("\"pending\""), std::string::npos);
}

TEST(SyncPending, SendsBeginBatchesOfFiveHundredAndComplete) {
  const struct {
    int files;
    std::vector<std::size_t> batches;
  } cases[] = {{0, {}}, {500, {500}}, {501, {500, 1}}, {1000, {500, 500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    PairedServer p;
    auto id = setPending(p, c.files);

    syncPending(p.s());

    auto calls = p.calls(kScan);
    std::vector<std::string> expected{"begin"};
    expected.insert(expected.end(), c.batches.size(), "batch");
    expected.push_back("complete");
    EXPECT_EQ(actions(calls), expected);
    ASSERT_EQ(calls.size(), expected.size());
    EXPECT_EQ(calls.front().body,
              "{\"action\":\"begin\",\"folderCount\":1,\"issues\":0,\"scanId\":\"" + id +
                  "\",\"total\":" + std::to_string(c.files) + "}");
    EXPECT_EQ(calls.front().authorization, "Bearer " + p.paired().Token);
    // The stand-in's log keeps 64 KiB of a body: a full batch is cut there, a short one is
    // whole (the size of a full one is checked below).
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      if (!calls[i + 1].bodyCut) {
        EXPECT_EQ(records(calls[i + 1]), c.batches[i]);
      }
    }
    EXPECT_EQ(calls.back().body, "{\"action\":\"complete\",\"scanId\":\"" + id + "\"}");
    expectSynced(p, id, c.files);
  }
}

// When the second batch fails, what arrived is the first batch alone.
TEST(SyncPending, FirstBatchHoldsFiveHundredRecords) {
  for (int files : {501, 1000}) {
    SCOPED_TRACE(files);
    PairedServer p;
    auto id = setPending(p, files);
    p.script({.path = kScan});
    p.script({.path = kScan});
    p.script({.path = kScan, .status = 500});
    syncPending(p.s());
    EXPECT_EQ(p.scan(id)->received, 500);
  }
}

TEST(SyncPending, BatchesFollowTheSnapshotOrder) {
  PairedServer p;
  auto id = setPending(p, 501);
  syncPending(p.s());
  auto files = p.standin().get("/standin/scans/" + id + "/files");
  ASSERT_TRUE(files);
  for (int i = 0; i < 501; ++i) {
    auto at = files->body.find(fmt::format("\"ref\":\"{:04}\"", i));
    ASSERT_NE(at, std::string::npos) << i;
    if (i > 0) {
      EXPECT_GT(at, files->body.find(fmt::format("\"ref\":\"{:04}\"", i - 1)));
    }
  }
}

TEST(SyncPending, NothingIsSentWithoutAPendingScanOrWhenNotPaired) {
  PairedServer p;
  EXPECT_EQ(syncPending(p.s()), exchangeOutcome::nothing);
  setPending(p, 3);
  {
    std::lock_guard lock(p.s().mu);
    p.s().account.credentials = credential{};
  }
  EXPECT_EQ(syncPending(p.s()), exchangeOutcome::nothing);
  EXPECT_TRUE(p.calls().empty());
  EXPECT_TRUE(p.state().Pending);
  EXPECT_EQ(p.state().Task.Phase, TaskPhase::Syncing);
}

// A scan committed but still being saved is not sent: the service never gets ahead of what
// this computer would find again after a restart. Once the save is done, it goes.
TEST(SyncPending, AScanStillBeingSavedWaitsForItsSave) {
  PairedServer p;
  const auto music = p.dir() / "music";
  std::filesystem::create_directories(music);
  std::ofstream(music / "a.mp3") << "not really audio";
  // Older than a copy still under way.
  std::filesystem::last_write_time(music / "a.mp3",
                                   std::filesystem::file_time_type::clock::now() - 1h);
  {
    std::lock_guard lock(p.s().mu);
    p.s().config.Folders = {music.string()};
  }
  std::optional<test::FileSyncHold> hold(std::in_place);
  std::thread scan([&] { scanNow(p.s(), ScanReason::Startup); });
  ASSERT_TRUE(hold->waitHeld());  // the commit is made; its save waits at the flush
  const auto st = p.state();
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(syncPending(p.s()), exchangeOutcome::nothing);
  EXPECT_TRUE(p.calls(kScan).empty());
  hold.reset();
  scan.join();
  EXPECT_EQ(syncPending(p.s()), exchangeOutcome::accepted);
  expectSynced(p, st.Pending->ID, 1);
}

// Every failure, at every phase, leaves the scan pending with the service's or the fixed
// text, and the next pass uploads it again from "begin" with every record.
TEST(SyncPending, FailuresAtEveryPhaseRetryInFull) {
  const struct {
    const char* name;
    ScriptedCall reply;
    std::string message;
  } faults[] = {
      {"refused with a text",
       {.status = 500, .error = "Uploads are paused."},
       "Uploads are paused."},
      {"refused without a text", {.status = 500}, kRefused},
      {"an HTML page",
       {.status = 502, .body = "<html>Bad gateway</html>", .contentType = "text/html"},
       kRefused},
      {"a 409 with an empty text", {.status = 409, .error = ""}, kRefused},
  };
  const struct {
    const char* phase;
    int passBefore;  // calls that go through before the failing one
  } phases[] = {{"begin", 0}, {"first batch", 1}, {"second batch", 2}, {"complete", 3}};
  for (const auto& fault : faults) {
    for (const auto& phase : phases) {
      SCOPED_TRACE(std::string(fault.name) + " at " + phase.phase);
      PairedServer p;
      auto id = setPending(p, 501);
      ASSERT_TRUE(persistState(p.s()));
      const auto before = readFile(p.statePath());
      ASSERT_TRUE(before);
      for (int i = 0; i < phase.passBefore; ++i) p.script({.path = kScan});
      auto failing = fault.reply;
      failing.path = kScan;
      p.script(failing);

      EXPECT_EQ(syncPending(p.s()), exchangeOutcome::failed);

      auto st = p.state();
      ASSERT_TRUE(st.Pending);
      EXPECT_EQ(st.Pending->ID, id);
      EXPECT_EQ(st.Task.Phase, TaskPhase::Retrying);
      EXPECT_EQ(st.Task.Message, fault.message);
      EXPECT_TRUE(st.Matching.empty());
      EXPECT_EQ(p.calls(kScan).size(), static_cast<std::size_t>(phase.passBefore + 1));
      // The pending scan in the file is the one still to upload: a failure writes nothing.
      auto after = readFile(p.statePath());
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, *before);

      EXPECT_EQ(syncPending(p.s()), exchangeOutcome::accepted);

      auto retried = p.calls(kScan);
      ASSERT_GE(retried.size(), 4u);
      std::vector<std::string> last(4);
      std::transform(retried.end() - 4, retried.end(), last.begin(),
                     [](auto& c) { return c.action; });
      EXPECT_EQ(last, (std::vector<std::string>{"begin", "batch", "batch", "complete"}));
      EXPECT_EQ(p.scan(id)->begins, phase.phase == std::string("begin") ? 1 : 2);
      expectSynced(p, id, 501);
    }
  }
}

TEST(SyncPending, UnreachableServiceKeepsTheScan) {
  PairedServer p;
  auto id = setPending(p, 2);
  p.s().origin = "http://127.0.0.1:1";
  EXPECT_EQ(syncPending(p.s()), exchangeOutcome::failed);
  EXPECT_FALSE(std::filesystem::exists(p.statePath())) << "a failure writes nothing";
  auto st = p.state();
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(st.Task.Phase, TaskPhase::Retrying);
  EXPECT_EQ(st.Task.Message, kUnreachable);
}

TEST(SyncPending, RefusedTokenOnTheSecondBatchClearsTheCredentialAndKeepsTheScan) {
  PairedServer p;
  auto id = setPending(p, 1000);
  p.script({.path = kScan});
  p.script({.path = kScan});
  p.script({.path = kScan, .status = 401, .error = "This computer is no longer connected."});

  syncPending(p.s());

  EXPECT_EQ(actions(p.calls(kScan)), (std::vector<std::string>{"begin", "batch", "batch"}));
  auto st = p.state();
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(st.Pending->ID, id);
  EXPECT_EQ(st.Task.Phase, TaskPhase::Unpaired);
  EXPECT_EQ(p.s().account.credentials.AccountID, 0);
  EXPECT_TRUE(st.Matching.empty());
  EXPECT_TRUE(st.UploadOwed);
}

// A refusal that arrives after the computer was paired again concerns the old token only.
TEST(SyncPending, RefusalOfAnOldTokenLeavesANewCredential) {
  PairedServer p;
  setPending(p, 1);
  p.script({.path = kScan, .status = 401});
  const credential renewed = p.claimAgain();
  std::unique_lock pairing(p.s().pairMu);  // as a pairing in progress holds it
  std::jthread upload([&] { syncPending(p.s()); });
  ASSERT_TRUE(test::eventually([&] { return !p.calls(kScan).empty(); }));
  {
    std::lock_guard lock(p.s().mu);
    p.s().account.credentials = renewed;
  }
  pairing.unlock();
  upload.join();

  std::lock_guard lock(p.s().mu);
  EXPECT_EQ(p.s().account.credentials.Token, renewed.Token);
  EXPECT_EQ(p.s().library.state.Task.Phase, TaskPhase::Syncing);
}

// While the stand-in holds the upload's last request, the test changes what the upload
// started from; the outcome must then leave the task and the pending scan alone.
TEST(SyncPending, OutcomeAppliesOnlyToTheScanAndTokenItStartedWith) {
  const struct {
    const char* name;
    bool failing;
    bool newerScan;
  } cases[] = {
      {"newer scan, upload accepted", false, true},
      {"newer scan, upload refused", true, true},
      {"new credential, upload refused", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedServer p;
    auto id = setPending(p, 1);
    p.script({.path = kScan});
    p.script({.path = kScan});
    p.script({.path = kScan, .status = c.failing ? 500 : 0, .hold = true});
    std::jthread upload([&] { syncPending(p.s()); });
    ASSERT_TRUE(p.held());
    EXPECT_EQ(p.scan(id)->received, 1);
    const std::string newer(32, 'b');
    {
      std::lock_guard lock(p.s().mu);
      if (c.newerScan) {
        p.s().library.state.Pending =
            pendingScan{newer, test::smallInventory(2, p.s().config.DeviceID)};
      } else {
        p.s().account.credentials = p.claimAgain();
      }
    }
    p.release();
    upload.join();

    auto st = p.state();
    EXPECT_EQ(st.Task.Phase, TaskPhase::Syncing);
    EXPECT_TRUE(st.Matching.empty());
    ASSERT_TRUE(st.Pending);
    EXPECT_EQ(st.Pending->ID, c.newerScan ? newer : id);
    if (!c.failing) {
      EXPECT_EQ(st.Activity.front().Message, "Collection updated: 1 files synced");
      EXPECT_EQ(p.scan(id)->phase, "complete");
      syncPending(p.s());
      expectSynced(p, newer, 2);
    }
  }
}

// The pending scan stays in memory for the save at shutdown; the failure writes nothing.
TEST(SyncPending, StopSignalEndsAnUploadInFlight) {
  PairedServer p;
  auto id = setPending(p, 3);
  p.script({.path = kScan});
  p.script({.path = kScan, .hold = true});
  std::stop_source stop;
  {
    std::lock_guard lock(p.s().mu);
    p.s().background.context = stop;
  }
  std::jthread upload([&] { syncPending(p.s()); });
  ASSERT_TRUE(p.held());
  stop.request_stop();
  upload.join();

  // The held batch is still waiting at the stand-in: the upload did not wait for it.
  EXPECT_EQ(p.scan(id)->received, 0);
  p.release();
  auto st = p.state();
  ASSERT_TRUE(st.Pending);
  EXPECT_EQ(st.Pending->ID, id);
  EXPECT_EQ(st.Task.Phase, TaskPhase::Retrying);
  EXPECT_EQ(st.Task.Message, kUnreachable);
  EXPECT_FALSE(std::filesystem::exists(p.statePath()));
}

}  // namespace
}  // namespace quillmere
