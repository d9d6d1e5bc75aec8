// A companion `server` record for a unit test, built in memory: no configuration file is read
// or written, so a test sees only the files that its subject writes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/server.hpp"

namespace quillmere::test {

// The device identifier of every record testServer builds.
inline constexpr const char* kTestDeviceID = "6f1c2a7e-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

// The record with the default configuration and kTestDeviceID; `configPath` is where a change
// of the configuration and the engine state are saved (its folder is made, as at a first
// start, but no configuration file is written).
std::unique_ptr<server> testServer(std::filesystem::path configPath,
                                   std::string origin = "http://127.0.0.1:8085");

}  // namespace quillmere::test
