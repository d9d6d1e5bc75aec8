// A D-Bus peer of a test's own on a given bus: its own connection, objects described by an
// introspection text and served on a thread of its own, and a well-known name it owns. The
// handler runs on that thread, one call at a time. Stopped when destroyed.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace quillmere::test {

class BusPeer {
 public:
  struct Call {
    std::string sender, path, interface, method;
    GVariant* parameters;
    GDBusMethodInvocation* invocation;  // the handler must answer it
  };
  using Handler = std::function<void(const Call&)>;

  // Connects, exports `interface` of `introspection` at `path`, and owns `name`.
  static Result<std::unique_ptr<BusPeer>> start(const std::string& address,
                                                const char* introspection, const std::string& path,
                                                const std::string& interface,
                                                const std::string& name, Handler handler);
  BusPeer() = default;  // not running: use start()
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* connection() const;
  // Exports one more object, served like the first (from the handler too).
  Status exportObject(const std::string& path, const std::string& interface);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::test
