// The audio NACK route: a jitter buffer's request finds the remote audio
// stream through the sink registry (cached weakly) and reaches the room
// session on that stream's loop.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/loop/io_looper.h"
#include "pipeline/zvc_render_and_dec.h"
#include "support/test_support.h"
#include "transport/kivo_down_stream.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;

// Sends audio retransmission requests through KIVORemoteAudioEventCallback and records what a real
// KIVODownStream hands to its callback. The fixture starts a loop and an audio stream for user
// 123; the tests call OnRequestNack with a user id and sequence numbers, then wait for the
// recorder or drain the loop before they look. The recorder is shared by the test thread and the
// loop thread, so its list is touched only under its mutex.
class RecordingCallback : public IKIVODownStreamCallback {
 public:
  explicit RecordingCallback(std::shared_ptr<ZVCIOLooper> loop) : loop_(std::move(loop)) {}
  void OnSendAudioARQRequest(std::string key, const std::vector<uint32_t>& seqs) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The calling thread can be checked only while the call is running, so the answer is stored
    // with the request.
    requests.push_back({key, seqs, loop_->IsCurrentThread()});
  }
  void OnSendVideoARQRequest(std::string, const std::vector<uint32_t>&) override {}
  void OnSendRPSAckInfo(std::string, uint32_t, uint32_t, uint32_t, uint16_t) override {}
  void OnSendVideoKeyFrameRequest(std::string) override {}
  void OnReceiveSEIMessage(std::string, ZVCopyOnWriteBuffer) override {}
  void OnRecvFirstIFrame(std::string) override {}

  struct Request {
    std::string key;
    std::vector<uint32_t> seqs;
    bool on_loop;
  };
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
  std::mutex mutex;
  std::vector<Request> requests;

 private:
  std::shared_ptr<ZVCIOLooper> loop_;
};

class RemoteAudioNackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
    loop_->Start();
    callback_ = std::make_shared<RecordingCallback>(loop_);
    stream_ = std::make_shared<KIVODownStream>("stream-key", loop_);
    stream_->SetCallback(callback_);
    // 123 is the user the tests name as "123", and the first argument 1 makes this an audio
    // stream. Both are set before Start.
    stream_->SetCommonInfo(1, 123, 0);
    stream_->Start();
  }
  void TearDown() override {
    stream_->Stop();
    stream_.reset();
    loop_->Stop();
  }
  void Drain() {
    // This relies on the loop running tasks in posting order: once the promise is set, requests
    // posted earlier have been handled.
    std::promise<void> done;
    loop_->PostTask(ZV_FROM_HERE, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  std::shared_ptr<ZVCIOLooper> loop_;
  std::shared_ptr<RecordingCallback> callback_;
  std::shared_ptr<KIVODownStream> stream_;
};

TEST_F(RemoteAudioNackTest, RequestReachesTheStreamsCallbackOnItsLoop) {
  KIVORemoteAudioEventCallback route;
  route.OnRequestNack("123", {7, 8});
  ASSERT_TRUE(WaitUntil([&] { return callback_->Count() == 1; }));
  // The fields are read directly here, so the lock is taken by hand. Calling Count() inside this
  // scope would deadlock, as std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(callback_->mutex);
  EXPECT_EQ(callback_->requests[0].key, "stream-key");
  EXPECT_EQ(callback_->requests[0].seqs, (std::vector<uint32_t>{7, 8}));
  EXPECT_TRUE(callback_->requests[0].on_loop);
}

TEST_F(RemoteAudioNackTest, NothingIsSentWithoutARQOrSequencesOrForOtherUsers) {
  KIVORemoteAudioEventCallback route;
  route.OnRequestNack("123", {});
  KIVORemoteAudioEventCallback other;
  // "1234" starts with "123", so a lookup by prefix would wrongly find the stream.
  other.OnRequestNack("1234", {1});
  stream_->EnableARQ(false, true);
  route.OnRequestNack("123", {1, 2});
  // A count of zero proves something only after the loop has run whatever was posted.
  Drain();
  EXPECT_EQ(callback_->Count(), 0u);
  stream_->EnableARQ(true, true);
  route.OnRequestNack("123", {3});
  ASSERT_TRUE(WaitUntil([&] { return callback_->Count() == 1; }));
}

TEST_F(RemoteAudioNackTest, AStoppedStreamIsForgottenAndANewOneFound) {
  KIVORemoteAudioEventCallback route;
  route.OnRequestNack("123", {1});
  ASSERT_TRUE(WaitUntil([&] { return callback_->Count() == 1; }));
  stream_->Stop();
  // The fixture still holds the stream, so the silence cannot come from the object having been
  // destroyed.
  route.OnRequestNack("123", {7});
  Drain();
  EXPECT_EQ(callback_->Count(), 1u);
  // A video stream never registers.
  auto video = std::make_shared<KIVODownStream>("video-key", loop_);
  video->SetCommonInfo(2, 124, 0);
  video->Start();
  KIVORemoteAudioEventCallback toVideo;
  toVideo.OnRequestNack("124", {7});
  Drain();
  EXPECT_EQ(callback_->Count(), 1u);
  video->Stop();
  // The user's audio comes back on a new stream: the cached route follows.
  auto again = std::make_shared<KIVODownStream>("again-key", loop_);
  // The same recorder and user id are used again, so the key tells which stream answered.
  again->SetCallback(callback_);
  again->SetCommonInfo(1, 123, 0);
  again->Start();
  route.OnRequestNack("123", {9});
  ASSERT_TRUE(WaitUntil([&] { return callback_->Count() == 2; }));
  {
    std::lock_guard<std::mutex> lock(callback_->mutex);
    EXPECT_EQ(callback_->requests[1].key, "again-key");
    EXPECT_EQ(callback_->requests[1].seqs, (std::vector<uint32_t>{9}));
  }
  again->Stop();
}

}  // namespace
}  // namespace zvmorvik
