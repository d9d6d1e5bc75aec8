// The integration tests' entry point. Each test process runs in a network of its own, so the
// companions it starts may take 127.0.0.1:41485 however many tests run at once and whatever
// else on the machine listens there. Where the system allows no such network, the tests share
// the machine's and are skipped, with the reason, while another program holds the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/private_network.hpp"

namespace {

class SharedLoopback : public ::testing::Environment {
 public:
  explicit SharedLoopback(std::string why) : why_(std::move(why)) {}
  void SetUp() override {
    if (quillmere::test::loopbackPortTaken(41485))
      GTEST_SKIP() << "127.0.0.1:41485 is in use by another program, and these tests cannot have "
                      "a network of their own ("
                   << why_ << ")";
  }

 private:
  std::string why_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread.
  const std::string refused = quillmere::test::enterPrivateNetwork();
  ::testing::InitGoogleMock(&argc, argv);
  // The framework owns its environments.
  if (!refused.empty())
    ::testing::AddGlobalTestEnvironment(std::make_unique<SharedLoopback>(refused).release());
  return RUN_ALL_TESTS();
}
