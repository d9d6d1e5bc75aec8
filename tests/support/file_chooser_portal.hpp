// A FileChooser portal of the test's own on a given bus: it owns
// org.freedesktop.portal.Desktop, answers OpenFile with the request object the caller asked
// for through "handle_token", then, when told to, sends that request's Response signal. It
// records what it was asked and whether the request was closed. Runs its own thread and main
// loop; thread-safe to query; stopped when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace quillmere::test {

class FileChooserPortal {
 public:
  struct Answer {
    bool respond = true;         // false: never answers (the request stays open)
    std::uint32_t response = 0;  // 0 chosen, 1 cancelled, 2 other
    std::string uri;             // sent in "uris" when not empty
  };
  struct Seen {
    int calls = 0;
    std::string title;
    bool directory = false;
    bool closed = false;  // org.freedesktop.portal.Request.Close came
  };

  static Result<std::unique_ptr<FileChooserPortal>> start(const std::string& busAddress,
                                                          Answer answer);
  FileChooserPortal() = default;  // not running: use start()
  ~FileChooserPortal();
  FileChooserPortal(const FileChooserPortal&) = delete;
  FileChooserPortal& operator=(const FileChooserPortal&) = delete;

  Seen seen() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::test
