// When rlift-f rewrites screen.png: every new step at once, progress texts
// at most once per interval on the terminal's clock.
#include <gtest/gtest.h>

#include "client/job/screen_snapshots.h"

namespace client::core {
namespace {

using Ms = platform::device::terminal::Milliseconds;

class ScreenSnapshotsTest : public ::testing::Test {
 protected:
  platform::device::terminal::VirtualClock clock_{false};
  ScreenSnapshots snapshots_{clock_, Ms(500)};
};

TEST_F(ScreenSnapshotsTest, EveryNewStepIsSavedAtOnceEvenWithinTheInterval) {
  EXPECT_TRUE(snapshots_.ShouldSave(L"Connecting"));
  EXPECT_TRUE(snapshots_.ShouldSave(L"Downloading nk.bin"));
  EXPECT_TRUE(snapshots_.ShouldSave(L"Updating OS"));
  EXPECT_TRUE(snapshots_.ShouldSave(L"ERROR LOADING nk.bin"));
}

TEST_F(ScreenSnapshotsTest, ProgressOnTheSameStepIsSavedOncePerInterval) {
  EXPECT_TRUE(snapshots_.ShouldSave(L"Downloading nk.bin"));
  clock_.Advance(Ms(499));
  EXPECT_FALSE(snapshots_.ShouldSave(L"Downloading nk.bin"));
  clock_.Advance(Ms(1));
  EXPECT_TRUE(snapshots_.ShouldSave(L"Downloading nk.bin"));
  // The interval counts from the last save, not from the last skip.
  clock_.Advance(Ms(300));
  EXPECT_FALSE(snapshots_.ShouldSave(L"Downloading nk.bin"));
  clock_.Advance(Ms(300));
  EXPECT_TRUE(snapshots_.ShouldSave(L"Downloading nk.bin"));
}

TEST_F(ScreenSnapshotsTest, ALongBlockByBlockFetchWritesAFewPicturesNotOnePerBlock) {
  // 65,536 TFTP blocks over 65.5 s of terminal time.
  int saved = 0;
  for (int block = 0; block < 65536; ++block) {
    saved += snapshots_.ShouldSave(L"Downloading big.bin") ? 1 : 0;
    clock_.Advance(Ms(1));
  }
  EXPECT_GE(saved, 131);
  EXPECT_LE(saved, 132);
}

}  // namespace
}  // namespace client::core
