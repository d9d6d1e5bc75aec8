// The engine state: what the companion is doing (the task) and what it did recently (the
// activity log). Guarded by the server's `mu`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace quillmere {

namespace json {
class Writer;
}

struct scanTask {
  std::string Phase;
  std::string Message;
  std::int64_t Total = 0;
  std::int64_t Processed = 0;
  std::int64_t NewFiles = 0;
  std::int64_t Issues = 0;
  std::string ScanID;
  Time LastScan;
  Time LastSynced;
};

struct activity {
  Time At;
  std::string Message;
};

struct engineState {
  scanTask Task = freshTask();

  static scanTask freshTask() {
    scanTask t;
    t.Phase = "starting";
    t.Message = "Starting companion";
    return t;
  }
  std::vector<activity> Activity;
};

void encode(json::Writer& w, const scanTask& t);
void encode(json::Writer& w, const activity& a);

}  // namespace quillmere
