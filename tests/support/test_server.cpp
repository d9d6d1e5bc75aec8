#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include "util/file_write.hpp"

namespace quillmere::test {

std::unique_ptr<server> testServer(std::filesystem::path configPath, std::string origin) {
  // The folder a first start makes, so that the state file and a changed configuration can be
  // saved; the configuration file itself is not written.
  auto made = makeFolders(configPath.parent_path());
  EXPECT_TRUE(made) << made.error().message;
  config settings;
  settings.DeviceID = kTestDeviceID;
  return newServerWith(std::move(settings), std::move(configPath), std::move(origin));
}

}  // namespace quillmere::test
