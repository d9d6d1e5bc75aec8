// What the companion tells the service and the web app about this computer.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// "linux": the operating system of this build.
std::string_view platformName();
// "amd64" on x86-64, "arm64" on AArch64: the names the service knows.
std::string_view architectureName();
// The host name; empty when it cannot be read.
std::string hostName();

}  // namespace quillmere
