// Where the companion is reached and whom it serves by default, each written once.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere {

// The loopback address the companion listens on, and its host and port taken apart.
inline constexpr std::string_view kListenAddress = "127.0.0.1:41485";
inline constexpr std::string_view kListenHost = kListenAddress.substr(0, kListenAddress.find(':'));
inline constexpr std::string_view kListenPortText =
    kListenAddress.substr(kListenAddress.find(':') + 1);
inline constexpr std::uint16_t kListenPort = [] {
  std::uint16_t port = 0;
  for (char digit : kListenPortText) port = static_cast<std::uint16_t>(port * 10 + (digit - '0'));
  return port;
}();
// The web app's origin when neither the command line nor the environment names one.
inline constexpr std::string_view kDefaultOrigin = "http://127.0.0.1:8085";

}  // namespace quillmere
