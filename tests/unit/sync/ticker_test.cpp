// The ticker keeps one missed tick and drops the rest.
#include "sync/ticker.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsOneMissedTickAndDropsTheRest) {
  const auto start = Ticker::clock::time_point{} + 1h;
  Ticker t(30s, start);
  EXPECT_EQ(t.due(), start + 30s);
  EXPECT_FALSE(t.take(start + 29s));
  EXPECT_TRUE(t.take(start + 30s));
  EXPECT_EQ(t.due(), start + 60s);
  // A pass that ran from 31 s to 125 s: ticks fell due at 60, 90 and 120 s; one waits.
  EXPECT_TRUE(t.take(start + 125s));
  EXPECT_EQ(t.due(), start + 150s);
  EXPECT_FALSE(t.take(start + 125s));
}

}  // namespace
}  // namespace quillmere
