// Runs a program to completion within a deadline and collects its standard output, bounded in
// size. Standard input and error are /dev/null. A child that outlives the deadline or writes
// more than the bound, or is still running when the stop token fires, is killed and reaped
// before the call returns. Safe to call from any thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quillmere {

struct finishedRun {
  int status = 0;  // wait status, as from waitpid
  std::string output;
};

// Fails when the program cannot be started, its output exceeds `outputLimit` bytes, it has
// not ended (and closed its output) by `deadline`, or `stop` fires first.
Result<finishedRun> runWithDeadline(const std::vector<std::string>& argv,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::size_t outputLimit, std::stop_token stop = {});

}  // namespace quillmere
