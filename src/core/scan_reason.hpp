// Why a scan runs. Reasons are only ever compared inside the process, so they are an enum;
// the rules that depend on a reason are stated here and nowhere else.
#pragma once

namespace quillmere {

enum class ScanReason {
  Startup,            // the scan worker's first scan
  Reconcile,          // the scan worker's periodic scan
  Manual,             // the inventory endpoint, before the background workers run
  ManualRefresh,      // the user asked for a rescan (setup page or menu)
  Paired,             // this computer was just connected to an account
  FolderChanged,      // the folder watcher saw a change settle
  FolderAdded,        // a music folder was added
  FolderRemoved,      // a music folder was removed
  CopyFinished,       // files found still being copied are due to be read
  MusicFileImported,  // a file was placed in a music folder from the browser
};

// A "manual" scan is the caller waiting for the inventory: it reads files that are still
// being copied instead of leaving them for later, and counts them among the new songs.
constexpr bool readsFilesStillCopying(ScanReason r) {
  return r == ScanReason::Manual;
}

// A periodic scan, or one asked for by the folder watcher, that finds nothing changed ends at
// the change test without any effect: a write that changes no audio file (a tag editor's
// temporary file, a folder's times) leaves no state write, sync pass or activity line.
constexpr bool endsWhenNothingChanged(ScanReason r) {
  return r == ScanReason::Reconcile || r == ScanReason::FolderChanged;
}

// A rescan the user asked for always makes a new scan ID, so that the inventory is uploaded
// again even when it did not change. Pairing does not force one itself: it marks the engine
// state's upload as owed, which a scan settles with a new scan ID only when no upload of the
// same inventory is already pending (so a pairing never uploads the same inventory twice).
constexpr bool forcesNewScanID(ScanReason r) {
  return r == ScanReason::ManualRefresh;
}

// How much a waiting request matters when another arrives: the queue keeps the stronger, so
// a waiting "folder changed" never swallows a refresh the user asked for or the scan that
// follows pairing. Every scan examines all folders, so the weaker request loses nothing.
constexpr int strength(ScanReason r) {
  return r == ScanReason::ManualRefresh || r == ScanReason::Paired ? 1 : 0;
}

struct StrongerReason {
  constexpr bool operator()(ScanReason waiting, ScanReason offered) const {
    return strength(offered) > strength(waiting);
  }
};

}  // namespace quillmere
