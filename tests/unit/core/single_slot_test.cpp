// The scan queue keeps the strongest waiting reason: a refresh the user asked for, or the scan
// after pairing, is never swallowed by a request that merely waited first.
#include "core/single_slot.hpp"

#include <gtest/gtest.h>

#include "core/scan_reason.hpp"

namespace quillmere {
namespace {

using R = ScanReason;

TEST(ScanQueue, KeepsTheStrongestWaitingReason) {
  const struct {
    R waiting;
    R offered;
    bool kept;  // what offer() answers
    R taken;
  } cases[] = {
      {R::FolderChanged, R::ManualRefresh, true, R::ManualRefresh},
      {R::CopyFinished, R::Paired, true, R::Paired},
      {R::FolderAdded, R::Paired, true, R::Paired},
      {R::ManualRefresh, R::FolderChanged, false, R::ManualRefresh},
      {R::Paired, R::MusicFileImported, false, R::Paired},
      {R::ManualRefresh, R::Paired, false, R::ManualRefresh},
      {R::Paired, R::ManualRefresh, false, R::Paired},
      {R::FolderChanged, R::FolderRemoved, false, R::FolderChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.waiting) * 100 + static_cast<int>(c.offered));
    SingleSlot<ScanReason, StrongerReason> wake;
    EXPECT_TRUE(wake.offer(c.waiting));
    EXPECT_EQ(wake.offer(c.offered), c.kept);
    EXPECT_EQ(wake.tryTake(), c.taken);
    EXPECT_EQ(wake.tryTake(), std::nullopt) << "one request waits at most";
  }
}

TEST(ScanQueue, WakeUpsKeepTheFirst) {
  SingleSlot<int> slot;
  EXPECT_TRUE(slot.offer(1));
  EXPECT_FALSE(slot.offer(2));
  EXPECT_EQ(slot.tryTake(), 1);
  EXPECT_EQ(slot.tryTake(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
