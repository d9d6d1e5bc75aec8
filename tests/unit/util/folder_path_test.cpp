/*
 * Checks two helpers for slash-separated folder paths: a containment test and a join that leaves
 * one slash between folder and name.
 */
#include "util/folder_path.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(FolderPath, InsideFolderByWholeSegments) {
  // A folder counts as inside itself, and a shared prefix such as "/musical" must not pass for
  // "/music".
  EXPECT_TRUE(isInsideFolder("/music", "/music"));
  EXPECT_TRUE(isInsideFolder("/music/a", "/music"));
  EXPECT_FALSE(isInsideFolder("/musical", "/music"));
  EXPECT_FALSE(isInsideFolder("/", "/music"));
  EXPECT_TRUE(isInsideFolder("/anything", "/"));
  EXPECT_TRUE(isInsideFolder("/", "/"));
}

TEST(FolderPath, JoinAddsOneSlash) {
  EXPECT_EQ(joinPath("/music", "a.mp3"), "/music/a.mp3");
  EXPECT_EQ(joinPath("/music/", "a.mp3"), "/music/a.mp3");
  EXPECT_EQ(joinPath("/", "a.mp3"), "/a.mp3");
  EXPECT_EQ(joinPath("/music", "Jazz/a.mp3"), "/music/Jazz/a.mp3");
}

}  // namespace
}  // namespace quillmere
