// Whether the process holding the loopback port is a companion for `origin`: its /health,
// asked with that Origin within 2 s, answers 200 with a non-empty "deviceId".
#pragma once

#include <string>

namespace quillmere {

bool companionAlreadyRunning(const std::string& origin);

}  // namespace quillmere
