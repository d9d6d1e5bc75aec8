// One running prober (quillmere-probe, or any program that speaks its protocol; see
// src/prober/main.cpp): started, asked about one file after another, and killed and reaped when
// the object goes. Each call waits at most until the deadline it is given, or until the
// descriptor `wake` (when not -1) polls readable, which is how the stop signal cuts a wait
// short. A call that fails leaves the prober unfit to ask again: drop the object. Not shared
// between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/child_process.hpp"
#include "util/error.hpp"

namespace quillmere {

// A reply whose payload is longer than this is refused whole.
inline constexpr std::size_t proberReplyLimit = 65'536;

class ProberProcess {
 public:
  using clock = std::chrono::steady_clock;

  // Starts `program` and waits for its greeting, which must begin with "quillmere-probe ".
  static Result<ProberProcess> start(const std::string& program, clock::time_point deadline,
                                     int wake);

  // Whether the prober is still there and has said nothing out of turn: a prober that has
  // ended, or written more than its replies, is not asked again.
  bool ready() const;

  // Asks about the file at `path` (any bytes but NUL) and returns the payload of the reply. The
  // file is handed over open, for the prober may open none itself: `file` when the caller has
  // it open (it stays the caller's), else opened here; one that is no regular file, or cannot
  // be opened, gets an empty payload without asking.
  Result<std::string> ask(const std::string& path, clock::time_point deadline, int wake,
                          int file = -1);

  const std::string& greeting() const { return greeting_; }
  pid_t pid() const { return child_.pid(); }
  std::size_t asked() const { return asked_; }

 private:
  explicit ProberProcess(ChildProcess child) : child_(std::move(child)) {}
  Result<std::string> readReply(clock::time_point deadline, int wake);

  ChildProcess child_;
  std::string received_;
  std::string greeting_;
  std::size_t asked_ = 0;
};

}  // namespace quillmere
