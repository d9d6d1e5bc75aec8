// The wait before a failed exchange is tried again: 10 s doubling to 5 minutes, shortened by
// the jitter, and back to 10 s after a success; driven by the caller's clock.
#include "sync/retry_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using clock = RetryBackoff::clock;

TEST(RetryBackoff, DoublesToTheLongestWaitAndStartsOverAfterASuccess) {
  const struct {
    const char* name;
    double jitter;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"no jitter", 0.0, {10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {"most jitter", 0.999999, {8s, 16s, 32s, 64s, 128s, 240s, 240s}},
      {"half", 0.5, {9s, 18s, 36s, 72s, 144s, 270s, 270s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBackoff b(10s, 5min, [&] { return c.jitter; });
    clock::time_point now = clock::time_point{} + 1h;
    EXPECT_TRUE(b.due(now)) << "nothing failed yet";
    for (auto want : c.waits) {
      const auto wait = b.failed(now);
      // Waits are whole milliseconds: the jitter's cut is rounded down to one.
      EXPECT_NEAR(std::chrono::duration<double>(wait).count(),
                  std::chrono::duration<double>(want).count(), 0.0015);
      EXPECT_FALSE(b.due(now));
      EXPECT_FALSE(b.due(now + wait - 1ms));
      now += wait;
      EXPECT_TRUE(b.due(now));
    }
    EXPECT_EQ(b.failures(), static_cast<int>(c.waits.size()));
    b.succeeded();
    EXPECT_TRUE(b.due(now));
    EXPECT_EQ(b.failures(), 0);
    EXPECT_NEAR(std::chrono::duration<double>(b.failed(now)).count(),
                std::chrono::duration<double>(c.waits.front()).count(), 0.0015)
        << "back to the first wait";
  }
}

TEST(RetryBackoff, OwnJitterStaysWithinAFifth) {
  RetryBackoff b(10s, 5min);
  const auto now = clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) {
    b.succeeded();
    const auto wait = b.failed(now);
    EXPECT_GT(wait, 8s - 1ms);
    EXPECT_LE(wait, 10s);
  }
}

}  // namespace
}  // namespace quillmere
