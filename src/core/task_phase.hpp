// The phase of the companion's work that the setup page, the menu and the service are shown.
// Only the state file, the replies and the heartbeat carry it as text (phaseName); inside the
// process it is an enum.
#pragma once

#include <optional>
#include <string_view>

namespace quillmere {

enum class TaskPhase {
  Starting,  // a fresh state: nothing has run yet
  Indexing,  // a scan reads music details
  Syncing,   // a scan waits to be uploaded
  Retrying,  // an upload failed and will be tried again
  Matching,  // the service still matches uploaded songs
  Ready,     // everything is uploaded and matched
  Unpaired,  // this computer is connected to no account
  Error,     // a step failed; the message says which
};

// "starting", "indexing", "syncing", "retrying", "matching", "ready", "unpaired", "error".
std::string_view phaseName(TaskPhase phase);
// The phase of one of those texts; nothing for any other text.
std::optional<TaskPhase> phaseNamed(std::string_view name);

}  // namespace quillmere
