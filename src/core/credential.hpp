// The account credential of a paired computer. AccountID 0 means not paired.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

struct credential {
  std::int64_t AccountID = 0;
  std::string Token;          // bearer token of the companion's own service requests
  std::string BrowserSecret;  // key that signs the web app's session tokens
};

// What the task and the log say while the stored credential waits in a locked keyring.
inline constexpr std::string_view kUnlockKeyringMessage =
    "Unlock your keyring to reconnect this computer";

}  // namespace quillmere
