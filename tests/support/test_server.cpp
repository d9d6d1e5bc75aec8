#include "support/test_server.hpp"

namespace quillmere::test {

std::unique_ptr<server> testServer(std::filesystem::path configPath, std::string origin) {
  config settings;
  settings.DeviceID = kTestDeviceID;
  return newServerWith(std::move(settings), std::move(configPath), std::move(origin));
}

}  // namespace quillmere::test
