/*
 * Runs absolute paths through both functions expecting equal text, then relative ones through
 * absolutePath expecting them under the current directory.
 */
#include "util/absolute_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmere {
namespace {

TEST(AbsolutePath, CleansAbsolutePaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." at the root stays there, so "/../a" gives "/a", while "..b" and "..." are ordinary
  // names.
  const Case cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../..", "/"},
      {"/../a", "/a"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.../b", "/a/.../b"},
      {"/ a /b ", "/ a /b "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanAbsolutePath(c.in), c.out) << c.in;
    EXPECT_EQ(absolutePath(c.in).value(), c.out) << c.in;
  }
}

TEST(AbsolutePath, JoinsRelativePathsOntoTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolutePath("").value(), cwd);
  EXPECT_EQ(absolutePath(".").value(), cwd);
  EXPECT_EQ(absolutePath("music/x/..").value(), cwd + "/music");
  // Spaces count as a name, so unlike the empty path this gains a component.
  EXPECT_EQ(absolutePath("  ").value(), cwd + "/  ");
}

}  // namespace
}  // namespace quillmere
