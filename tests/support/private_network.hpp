// A network of the test process's own: a network namespace whose loopback is up, so that the
// companions and stand-ins a test starts listen on their fixed ports beside any other program
// of the machine that holds them (a companion in daily use, another test run). Every process
// started afterwards shares it, and with it the abstract socket names of private buses.
//
// Call before any thread is started: a user namespace, needed when not root, requires it.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere::test {

// Moves the calling process into a new network namespace (within a new user namespace that
// maps the caller's own ids when not root) and brings its loopback up. As root it also gets
// mounts of its own, so that a test may mount a small file system (TmpfsMount) that no other
// process sees. Empty when done,
// else why not; the process is then left where it was.
std::string enterPrivateNetwork();

// Whether something already listens on 127.0.0.1:`port`.
bool loopbackPortTaken(std::uint16_t port);

}  // namespace quillmere::test
