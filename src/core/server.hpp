// The core layer: the one process-wide record every subsystem works on, its configuration,
// its engine state and the files they are kept in. It uses only util (and may use http); it
// holds the seams of the desktop (folder picker, secret store, notifier) that app fills.
//
// The record is one owner in named parts: `library` (the engine state and the scans' files),
// `account` (the credential), `background` (the workers' start and stop signal), `config`
// (the settings) and `desktop` (the hooks app fills). A function that needs one part takes
// that part; one that needs several, or the locks' order, takes the whole record.
//
// Thread rules: `mu` guards `account`, `background`, `library` and `config`, each as a whole,
// so a function handed a part by reference was handed it under `mu` (clang checks the
// caller). `origin`, `configPath`, `wake` and `syncWake` are set by newServer, and `desktop`
// at start before other tasks run; none of them changes afterwards, so they are read without
// a lock. pickerMu, pairMu, scanMu, persistMu and configMu are outer locks: always taken
// before `mu`, never waited for while holding it. Among themselves: the folder picker changes
// the configuration (pickerMu before configMu), and a pairing, a cleared credential and a scan
// save the state (pairMu and scanMu before persistMu); no other two are ever held together.
// These rules are written as annotations (GUARDED_BY, ACQUIRED_BEFORE below; EXCLUDES and
// REQUIRES on the functions that take the locks) that clang's -Wthread-safety checks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/addresses.hpp"
#include "core/config.hpp"
#include "core/credential.hpp"
#include "core/engine_state.hpp"
#include "core/folder_picker.hpp"
#include "core/one_shot_timers.hpp"
#include "core/scan_reason.hpp"
#include "core/single_slot.hpp"
#include "core/version.hpp"
#include "core/wait_group.hpp"
#include "core/worker_threads.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace quillmere {

class SecretStore;
class SecretUnlockWatch;

struct wakeSignal {};

// The periods of the background work, in one place so that tests can shorten them.
struct timings {
  std::chrono::milliseconds copySettle{2000};  // a file younger than this is still being copied
  std::chrono::milliseconds retryDelay{3000};  // "copy finished"; the first retry of a failed save
  std::chrono::milliseconds saveRetryLongest{300000};  // the retries of a failed save slow to this
  std::chrono::milliseconds reconcileEvery{30000};     // the scan worker's "reconcile" ticks
  std::chrono::milliseconds syncEvery{10000};          // the sync worker's passes
  // The wait before a failed upload or matching check is tried again: the first, doubled at
  // every further failure up to the longest (the heartbeat keeps the pass's period).
  std::chrono::milliseconds retryFirst{10000};
  std::chrono::milliseconds retryMost{300000};
  std::chrono::milliseconds watchResync{10000};  // the watcher's walk of the folders
  std::chrono::milliseconds watchSettle{3000};   // quiet time after the last folder event
  // A long scan hands what it has read to the engine state's cache (and saves it) at least
  // this often, and after at most this many files read, so that a quit loses little reading.
  std::chrono::milliseconds checkpointEvery{60000};
  std::size_t checkpointFiles = 2000;
  std::chrono::milliseconds probeDeadline{8000};  // one file's audio probe
  // The steady clock that the folder watcher's settle timer and resynchronisation ticker read;
  // a test puts a clock of its own here to move time on when it chooses.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;
};

// The save of a scanned state that failed: whether saving fails, and the retry's timer.
struct saveRetryState {
  bool unsaved = false;  // a committed scan whose save has not yet succeeded
  bool failing = false;
  bool armed = false;                  // a retry waits on its timer
  std::chrono::milliseconds delay{0};  // the pause before the last retry armed
};

// A file a scan found but could not open (no permission, a failing disk): where it lies and
// the stamp it had then.
struct unreadableFile {
  std::string path;
  std::string stamp;
};

// The library's part of the record: the engine state (the scan cache, the inventory, the task,
// the activity log and the upload owed, saved together as the state file) and what the scans
// keep beside it in memory. Guarded as a whole by the record's `mu`.
struct libraryPart {
  engineState state;
  std::shared_ptr<const fileTable> files = std::make_shared<const fileTable>();
  saveRetryState saveRetry;
  // Files the last scan found but could not open, by reference. The user was told of them as
  // new songs once; while one keeps its stamp and still cannot be opened it is no change.
  std::map<std::string, unreadableFile, std::less<>> unreadableFiles;
};

// The account this computer is paired with. Guarded as a whole by the record's `mu`.
struct accountPart {
  credential credentials;
  // The stored credential is in a locked keyring: unpaired until the keyring is unlocked,
  // which loads it (see desktopHooks::credentialWatch); the task asks the user to unlock.
  bool credentialLocked = false;
};

// Whether the background workers run, and the stop signal they share. Guarded by `mu`.
struct backgroundPart {
  bool started = false;
  std::stop_source context{std::nostopstate};
};

// The seams of the desktop that app fills at start, before other tasks run; none of them
// changes afterwards, so they are read without a lock.
struct desktopHooks {
  folderPicker pickFolder;
  // Shows a desktop notification; empty when no desktop is there to show it (headless).
  std::function<void(const std::string& title, const std::string& body)> postNotification;
  // The per-user secret store holding the credential.
  std::shared_ptr<SecretStore> secrets;
  // The wait for the keyring that holds the credential to be unlocked; set only when it is
  // locked. Declared last: it ends before what it loads into.
  std::shared_ptr<SecretUnlockWatch> credentialWatch;
};

struct server {
  Mutex mu;
  Mutex pickerMu ACQUIRED_BEFORE(mu);
  Mutex pairMu ACQUIRED_BEFORE(mu);
  Mutex scanMu ACQUIRED_BEFORE(mu);

  accountPart account GUARDED_BY(mu);
  backgroundPart background GUARDED_BY(mu);
  WaitGroup backgroundWorkers;
  SingleSlot<ScanReason, StrongerReason> wake;
  SingleSlot<wakeSignal> syncWake;
  libraryPart library GUARDED_BY(mu);
  std::filesystem::path configPath;
  quillmere::config config GUARDED_BY(mu);
  std::string origin;

  // Serialises writers of the state file (taken before `mu`), so that the state is encoded
  // outside `mu` and the newest copy is always the one renamed into place last.
  Mutex persistMu ACQUIRED_AFTER(pairMu, scanMu) ACQUIRED_BEFORE(mu);
  // Whether the last write of the state file failed: the log tells when saving starts to fail
  // and when it works again, not every failed try.
  bool stateSaveFailing GUARDED_BY(persistMu) = false;
  // Serialises the changes of `config` once other tasks run (taken before `mu`): each is
  // written to the configuration file outside `mu` and installed only once written.
  Mutex configMu ACQUIRED_AFTER(pickerMu) ACQUIRED_BEFORE(mu);
  timings periods;
  // Which audio probe the scans use and why: told in the log when it changes, not at every
  // scan. Thread-safe by itself.
  LogWhenChanged probeChoiceLog;
  // Declared late: the keyring's wait ends before the account it loads into goes.
  desktopHooks desktop;
  // Declared late so that its pending timers are cancelled before anything they touch goes.
  OneShotTimers timers;
  // Declared last: the workers are stopped and joined before any field they use goes.
  WorkerThreads workers;
};

// When a new device identifier is first written to the configuration file.
enum class identitySave {
  now,       // before newServer returns
  byCaller,  // by the caller's own save (start-up saves once it owns the loopback port)
};

// Builds the record with its defaults, merges the configuration file at `configPath` into
// them and, on first start, creates the device identifier and saves the file (or leaves the
// save to the caller).
Result<std::unique_ptr<server>> newServer(std::filesystem::path configPath, std::string origin,
                                          identitySave firstSave = identitySave::now);

// Builds the record with the configuration `settings` as given, reading and writing no file:
// for a caller that has its configuration already (tests, benchmarks). `configPath` names
// where changes of the configuration and the state file are written.
std::unique_ptr<server> newServerWith(config settings, std::filesystem::path configPath,
                                      std::string origin);

// Writes `config` to the configuration file, holding `mu`. Only for start-up, before other
// tasks run; afterwards every change goes through changeConfig.
Status save(server& s) REQUIRES(s.mu);

// Changes the configuration: `change` edits a copy and tells whether it changed anything. A
// changed copy is written to the configuration file and replaces `config` only once written,
// so a failed write leaves memory and file as they were. Returns the configuration as it is
// afterwards, or the write's error. Takes configMu, then `mu` only to copy and to install;
// call it without `mu`.
Result<config> changeConfig(server& s, const std::function<bool(config&)>& change)
    EXCLUDES(s.configMu, s.mu);

}  // namespace quillmere
