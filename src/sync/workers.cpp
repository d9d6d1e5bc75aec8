#include "sync/workers.hpp"

#include "library/scan_engine.hpp"
#include "sync/folder_watcher.hpp"
#include "sync/matching.hpp"
#include "sync/retry_backoff.hpp"
#include "sync/ticker.hpp"
#include "sync/upload.hpp"

namespace quillmere {
namespace {

using clock = std::chrono::steady_clock;

// Takes a worker off the count when it leaves, however it leaves.
class Counted {
 public:
  explicit Counted(WaitGroup& group) : group_(group) {}
  ~Counted() { group_.done(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  WaitGroup& group_;
};

void scanWorker(server& s, std::stop_token stop) {
  Ticker reconcile(s.periods.reconcileEvery, clock::now());
  // The lists of a large library's walk, kept for the next scan 30 seconds on.
  scanBuffers buffers;
  scanNow(s, ScanReason::Startup, buffers);
  for (;;) {
    auto reason = s.wake.takeUntil(stop, reconcile.due());
    if (stop.stop_requested()) return;
    if (reason) {
      scanNow(s, *reason, buffers);
    } else if (reconcile.take(clock::now())) {
      scanNow(s, ScanReason::Reconcile, buffers);
    }
  }
}

// Notes how a step went: a failure lengthens the wait before its next try, anything else
// brings the wait back to the start.
void record(RetryBackoff& backoff, exchangeOutcome outcome) {
  if (outcome == exchangeOutcome::failed) {
    backoff.failed(clock::now());
  } else {
    backoff.succeeded();
  }
}

// Every pass sends the heartbeat; the upload and the matching check are sent only once their
// wait after a failure has passed. A scan that saved something new wakes the worker, and the
// upload is then tried at once: it may be another inventory, and scans are few. An exchange
// the service answers after failing (the heartbeat, the matching check) tells that the service
// is back from an outage: the waits end, and what waits goes out on the next pass instead of
// at the end of a wait that grew while the service was away. A refusal of the upload alone,
// with the heartbeat answered all along, keeps its back-off.
void syncWorker(server& s, std::stop_token stop) {
  Ticker pass(s.periods.syncEvery, clock::now());
  RetryBackoff uploads(s.periods.retryFirst, s.periods.retryMost);
  RetryBackoff matching(s.periods.retryFirst, s.periods.retryMost);
  bool heartbeatFailed = false;
  bool woken = true;
  for (;;) {
    if (woken || uploads.due(clock::now())) {
      const exchangeOutcome sent = syncPending(s);
      record(uploads, sent);
      // The service took the upload: whatever held up matching has passed too.
      if (sent == exchangeOutcome::accepted) matching.succeeded();
    }
    if (matching.due(clock::now())) {
      const bool wasFailing = matching.failures() > 0;
      const exchangeOutcome checked = checkMatching(s);
      record(matching, checked);
      if (checked == exchangeOutcome::accepted && wasFailing) uploads.succeeded();
    }
    const exchangeOutcome beat = heartbeat(s);
    if (beat == exchangeOutcome::accepted && heartbeatFailed) {
      uploads.succeeded();
      matching.succeeded();
    }
    heartbeatFailed = beat == exchangeOutcome::failed;
    for (;;) {
      woken = s.syncWake.takeUntil(stop, pass.due()).has_value();
      if (stop.stop_requested()) return;
      if (woken || pass.take(clock::now())) break;
    }
  }
}

}  // namespace

void startBackground(server& s, std::stop_source stop) {
  {
    MutexLock lock(s.mu);
    s.background.started = true;
    s.background.context = stop;
    s.backgroundWorkers.add(3);
  }
  const std::stop_token token = stop.get_token();
  // Each worker's Counted is its first local, so the count drops only once it has finished.
  s.workers.start(stop, [&s, token] {
    Counted counted(s.backgroundWorkers);
    scanWorker(s, token);
  });
  s.workers.start(stop, [&s, token] {
    Counted counted(s.backgroundWorkers);
    watchFolders(s, token);
  });
  s.workers.start(stop, [&s, token] {
    Counted counted(s.backgroundWorkers);
    syncWorker(s, token);
  });
}

void requestScan(server& s, ScanReason reason) {
  s.wake.offer(reason);
}

}  // namespace quillmere
