/*
 * Converts a task phase to its text and back by scanning one shared table, so both directions
 * agree on each spelling.
 */
#include "core/task_phase.hpp"

#include <array>
#include <utility>

namespace quillmere {
namespace {

constexpr std::array<std::pair<TaskPhase, std::string_view>, 8> kNames = {{
    {TaskPhase::Starting, "starting"},
    {TaskPhase::Indexing, "indexing"},
    {TaskPhase::Syncing, "syncing"},
    {TaskPhase::Retrying, "retrying"},
    {TaskPhase::Matching, "matching"},
    {TaskPhase::Ready, "ready"},
    {TaskPhase::Unpaired, "unpaired"},
    {TaskPhase::Error, "error"},
}};

}  // namespace

std::string_view phaseName(TaskPhase phase) {
  for (const auto& [p, name] : kNames)
    if (p == phase) return name;
  return "error";  // unreachable: every phase has its name above
}

// The comparison is exact, case included: "ready" gives Ready, while "Ready" or an empty text
// gives nothing.
std::optional<TaskPhase> phaseNamed(std::string_view name) {
  for (const auto& [p, n] : kNames)
    if (n == name) return p;
  return std::nullopt;
}

}  // namespace quillmere
