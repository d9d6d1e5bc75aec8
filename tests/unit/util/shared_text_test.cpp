/*
 * Checks a text type whose copies share one counted block, and a pool that hands out one shared
 * object for equal texts. sameAs tells whether two texts share a block, where == compares their
 * contents, and the tests rely on that difference to see sharing.
 */
#include "util/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(SharedText, HoldsItsBytesAndComparesWithEveryTextType) {
  // The length is given, as the constructor would otherwise stop at the zero byte.
  const std::string withNul("a\0b", 3);
  const SharedText t(withNul);
  EXPECT_EQ(t.view(), withNul) << "a zero byte is part of the text";
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(SharedText().empty());
  EXPECT_TRUE(SharedText("").empty());
  EXPECT_EQ(SharedText(), SharedText(""));

  const SharedText mp3("mp3");
  EXPECT_TRUE(mp3 == "mp3");
  EXPECT_TRUE(mp3 == std::string("mp3"));
  EXPECT_TRUE(mp3 == std::string_view("mp3"));
  EXPECT_TRUE(std::string("mp3") == mp3);
  EXPECT_TRUE(mp3 != "mp4");
  EXPECT_TRUE(mp3 < "mp4");
  EXPECT_TRUE(std::string_view("flac") < mp3);
  EXPECT_TRUE(SharedText("a") < SharedText("b"));
  EXPECT_EQ(fmt::format("[{}]", mp3), "[mp3]");
}

TEST(SharedText, CopiesShareOneBlockThatOutlivesEveryHolderButTheLast) {
  SharedText original("Kind of Blue");
  SharedText copy = original;
  EXPECT_TRUE(copy.sameAs(original));
  SharedText moved = std::move(copy);
  EXPECT_TRUE(copy.empty()) << "a moved-from text is the empty text";
  EXPECT_TRUE(moved.sameAs(original));
  const SharedText& same = moved;
  moved = same;  // assigning a text to itself keeps it
  EXPECT_EQ(moved.view(), "Kind of Blue");
  // moved becomes the sole holder of "Kind of Blue" here, since copy gave up its share when it was
  // moved from.
  original = SharedText("Giant Steps");
  EXPECT_EQ(moved.view(), "Kind of Blue") << "the other holder keeps the block alive";
  moved = original;
  EXPECT_TRUE(moved.sameAs(original));

  // Copies made and dropped on several threads at once: the count is shared, and a sanitizer
  // build sees any block freed early or never.
  std::vector<std::thread> threads;
  // Each thread makes and drops 3 copies 10,000 times, 120,000 over the four. original is captured
  // by reference, so it has to stay alive and unchanged until the joins are done.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 10000; ++i) {
        std::vector<SharedText> held(3, original);
        held.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.view(), "Giant Steps");
}

TEST(TextPool, EqualTextsComeOutAsOneObject) {
  TextPool pool;
  const SharedText a = pool.intern(std::string("Ella Fitzgerald"));
  const SharedText b = pool.intern(std::string_view("Ella Fitzgerald"));
  const SharedText other = pool.intern("Louis Armstrong");
  EXPECT_TRUE(a.sameAs(b));
  EXPECT_FALSE(a.sameAs(other));
  EXPECT_EQ(pool.size(), 2u);

  const SharedText outside("Louis Armstrong");
  // An equal text is already pooled, so that one is returned and the pool does not grow.
  EXPECT_TRUE(pool.internShared(outside).sameAs(other)) << "the pool's own object wins";
  const SharedText fresh("Nina Simone");
  // internShared keeps the caller's block for a new text, so a later intern of equal characters
  // returns that same block.
  EXPECT_TRUE(pool.internShared(fresh).sameAs(fresh)) << "a new text joins as it is";
  EXPECT_TRUE(pool.intern("Nina Simone").sameAs(fresh));
  EXPECT_TRUE(pool.intern("").empty());
  EXPECT_EQ(pool.size(), 3u) << "the empty text is never pooled";
}

}  // namespace
}  // namespace quillmere
