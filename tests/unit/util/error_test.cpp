/*
 * Builds one error from an errno value and checks its text and code, before and after wrapping.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmere {
namespace {

TEST(Error, SystemErrorNamesOperationPathAndReason) {
  auto e = systemError("open", "/x/companion.json", ENOENT).error();
  EXPECT_EQ(e.message, "open /x/companion.json: No such file or directory");
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.wrapped("read companion configuration: ").message,
            "read companion configuration: open /x/companion.json: No such file or directory");
  // Wrapping prefixes the message but must keep the code for callers that test it.
  EXPECT_EQ(e.wrapped("x: ").code, ENOENT);
}

}  // namespace
}  // namespace quillmere
