// A private D-Bus session bus for tests that need one: a dbus-daemon child listening on a
// socket in a temporary folder, configured so that any peer may own any name and nothing is
// ever auto-started. The daemon is killed and reaped when the object dies.
#pragma once

#include <memory>
#include <string>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quillmere::test {

class PrivateBus {
 public:
  // Starts the daemon and returns once it accepts connections.
  static Result<PrivateBus> start();

  // The address to put in DBUS_SESSION_BUS_ADDRESS or to connect to.
  const std::string& address() const { return address_; }

 private:
  PrivateBus(std::unique_ptr<TempDir> dir, ChildProcess daemon, std::string address);

  std::unique_ptr<TempDir> dir_;
  ChildProcess daemon_;
  std::string address_;
};

}  // namespace quillmere::test
