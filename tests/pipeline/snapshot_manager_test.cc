// Snapshot requests: the next frame answers every pending request with one
// image; a request no frame answers within a second gets no image, once.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/time/zvc_clock.h"
#include "pipeline/zvc_snapshot_manager.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {
namespace {

using kivo::platform::DispatchQueue;
using kivo::test::WaitUntil;

// Collects the answers to one request: each call of the callback appends an entry, so the count
// shows how often the request was answered, and a null entry is a time-out. The callback holds a
// raw pointer to this object, which must therefore outlive any request still pending.
struct Answers {
  std::mutex mutex;
  std::vector<std::shared_ptr<ZVCImage>> images;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return images.size();
  }
  ZVCSnapshotManager::Callback Callback() {
    return [this](std::shared_ptr<ZVCImage> image) {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(std::move(image));
    };
  }
};

class SnapshotManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock_); }
  // The time-out queue is stopped before the fake clock is withdrawn. The clock source is a raw
  // pointer to clock_, so it must not stay installed once the fixture goes.
  void TearDown() override {
    timeouts_->Stop();
    SetClockSourceForTesting(nullptr);
  }
  // Moves the fake time first and then drains the queue, so that time-outs now due have run before
  // the caller counts answers.
  void Advance(int64_t ms) {
    clock_.AdvanceMs(ms);
    timeouts_->Flush();
  }

  FakeClock clock_;
  std::shared_ptr<DispatchQueue> timeouts_ = DispatchQueue::Create("SnapshotTimeouts");
};

TEST_F(SnapshotManagerTest, TheNextFrameAnswersEveryPendingRequestWithOneImage) {
  auto manager = ZVCSnapshotManager::CreateWithThreadSafeMode();
  Answers a, b;
  manager->addSnapshotCallback(a.Callback(), timeouts_);
  manager->addSnapshotCallback(b.Callback(), timeouts_);
  // Both requests must be registered before the frame arrives, or it could answer just one of
  // them.
  ASSERT_TRUE(WaitUntil([&] { return manager->pendingCount() == 2; }, std::chrono::seconds(5)));
  manager->callbackWithSampleBuffer(ZVCVideoUtils::createSampleBufferWithFormat(3, 64, 36));
  ASSERT_TRUE(WaitUntil([&] { return a.Count() == 1 && b.Count() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(a.images[0]);
  // Compares pointers: both callers share one image object, not two equal copies.
  EXPECT_EQ(a.images[0], b.images[0]);
  EXPECT_EQ(64, a.images[0]->width);
  EXPECT_EQ(36, a.images[0]->height);
  EXPECT_EQ(0u, manager->pendingCount());
  // Their time-outs find nothing to answer.
  Advance(1000);
  EXPECT_EQ(1u, a.Count());
  EXPECT_EQ(1u, b.Count());
}

TEST_F(SnapshotManagerTest, ARequestWithoutAFrameGetsNoImageOnceAfterOneSecond) {
  auto manager = ZVCSnapshotManager::Create();  // no queue of its own: work runs here
  Answers a;
  manager->addSnapshotCallback(a.Callback(), timeouts_);
  Advance(999);
  EXPECT_EQ(0u, a.Count());
  Advance(1);
  ASSERT_EQ(1u, a.Count());
  EXPECT_EQ(nullptr, a.images[0]);
  // The request ended at 999 + 1 = 1000 ms; neither a late frame nor more time may answer it
  // again.
  manager->callbackWithSampleBuffer(ZVCVideoUtils::createSampleBufferWithFormat(3, 16, 16));
  Advance(2000);
  EXPECT_EQ(1u, a.Count());
  EXPECT_EQ(0u, manager->pendingCount());
}

TEST_F(SnapshotManagerTest, AFrameJustBeforeTheTimeOutIsTheOnlyAnswer) {
  auto manager = ZVCSnapshotManager::Create();
  Answers a;
  manager->addSnapshotCallback(a.Callback(), timeouts_);
  Advance(999);
  manager->callbackWithSampleBuffer(ZVCVideoUtils::createSampleBufferWithFormat(3, 16, 16));
  manager->callbackWithSampleBuffer(nullptr);  // nothing to convert: ignored
  Advance(1);
  ASSERT_EQ(1u, a.Count());
  // The count would also be 1 after a time-out; the non-null image shows that the frame gave the
  // answer.
  EXPECT_NE(nullptr, a.images[0]);
}

}  // namespace
}  // namespace zvmorvik
