// The room core's connection, message, speed-test, QoS and first-frame
// reports as the main room object handles them: what reaches the host and
// what reaches the stream controllers and the remote renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_publish_map.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "audio/codec/audio_encoder_base.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/local_audio_stream.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room/kivo_network_records.h"
#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "support/test_support.h"
#include "transport/qos_para.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;
using Calls = std::vector<std::string>;

// Stands in for the host application: each callback overridden here turns its arguments into one
// short string, so a test can compare the whole sequence of reports, in order, with a literal
// list. The callbacks run on the host queue while the test thread reads, so the list sits behind a
// mutex.
class Host : public KIVOCloudDelegate {
 public:
  // The room object consults this set before it delivers a callback. A cleared bit must therefore
  // silence that report, even though the override exists.
  MethodSet implementedMethods() const override { return methods; }
  void onConnectionLost() override { push("lost"); }
  void onTryToReconnect() override { push("retry"); }
  void onConnectionRecovery() override { push("recovered"); }
  void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                const std::vector<uint8_t>& message) override {
    push("cmd:" + userId + ":" + std::to_string(cmdID) + ":" + std::to_string(seq) + ":" +
         std::string(message.begin(), message.end()));
  }
  void onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode,
                                int64_t missed) override {
    push("miss:" + userId + ":" + std::to_string(cmdID) + ":" + std::to_string(errCode) + ":" +
         std::to_string(missed));
  }
  void onRecvSEIMsg(const std::string& userId, const std::vector<uint8_t>& message) override {
    push("sei:" + userId + ":" + std::string(message.begin(), message.end()));
  }
  void onSendFirstLocalVideoFrame(int64_t streamType) override {
    push("firstVideo:" + std::to_string(streamType));
  }
  void onSendFirstLocalAudioFrame() override { push("firstAudio"); }
  void onWarning(int32_t code, const std::string& message, const json::Object&) override {
    push("warning:" + std::to_string(code) + ":" + message);
  }

  // Returns a copy made under the lock, so the caller can compare it while the host queue keeps
  // adding. Call settle() first, or reports still queued will be absent.
  Calls Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Starts with every bit set, so the host hears each report unless a test clears some. The set
  // has no lock: change it only while no delivery is pending.
  MethodSet methods = MethodSet().set();

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  Calls events_;
};

// A remote controller that records what the room object asks of it.
class RecordingRender : public KIVORemoteStreamRender {
 public:
  // Left unrecorded, so that setting this delegate does not show up in the exact call lists the
  // tests compare.
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate>) override {}
  void clearNotifyDelegate() override { calls.push_back("clearNotifyDelegate"); }
  void stop() override { calls.push_back("stop"); }
  void setRotation(int64_t) override { calls.push_back("setRotation"); }
  void setRenderMode(int64_t) override { calls.push_back("setRenderMode"); }
  void setEnableFrameSort(bool) override { calls.push_back("setEnableFrameSort"); }
  void setEnableVideoHWAcceleration(bool) override { calls.push_back("setEnableVideoHWAcceleration"); }
  // Records the value as well as the name, because the threshold test checks which number arrived.
  void setVideoBlockThreshold(int64_t ms) override {
    calls.push_back("setVideoBlockThreshold:" + std::to_string(ms));
  }
  void resetPeriodFeelingStatistics() override { calls.push_back("reset"); }
  // There is no lock here, unlike in Host. Tests must read the list from a task on the engine
  // queue, which is why CallsOf is used inside onQueue.
  Calls calls;  // engine queue only
};

// Every log line while installed.
struct LogLines {
  static inline std::mutex mu;
  static inline Calls lines;
  LogLines() {
    // Clears what an earlier test left before the hook goes in, so that counts start from zero.
    std::lock_guard<std::mutex> lock(mu);
    lines.clear();
    zvf_log_set_hooker(&Hook);
  }
  ~LogLines() { zvf_log_set_hooker(nullptr); }
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(message);
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    // Adds the comparison as 0 or 1, so a line that contains the needle twice still counts once.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Builds a decision whose numbers are easy to recognise in the encoders' call records: 20 becomes
// setEncodeFps(20), 700 and 900 become setBitrateFromQos(700,900), and mode 2 becomes
// enableNearestRPS(2). H.265 stays permitted, so that the decision does not also cause a switch to
// H.264 with its warning.
zvmorvik::VideoQosPara VideoDecision(int32_t streamType) {
  zvmorvik::VideoQosPara para;
  para.fps = 20;
  para.bitrate = 700;
  para.total_bitrate = 900;
  para.rps_nearest_mode = 2;
  para.stream_type = streamType;
  para.video_gop = 2;
  para.enable_hevc_enc = 1;
  return para;
}

// Runs a real room object with a room core made from a null argument, a recording host and
// encoders that keep a list of their calls. Tests call the room core's reports directly from the
// test thread, call settle() to let the queues run, then look at the host, the controllers or the
// encoders. State owned by the engine queue is touched through onQueue.
class CloudConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data root, the fresh audio engine and the core factory have to be in place before
    // initInternal, since the room object is built on top of them.
    platform::SetDataRoot(dir_.path());
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    // SetFactory hands back the factory it replaces. It is kept so that TearDown can restore it
    // for other tests in the same process.
    oldFactory_ = KIVORoomCore::SetFactory(
        [](zvmorvik::KivoTerminalType, uint32_t) { return std::make_shared<KIVORoomCore>(nullptr); });
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    // The main controller gets a big and a small encoder and the sub-stream controller only a big
    // one, so a decision sent to the wrong place shows up in the wrong call list.
    cloud_->_capture->setVideoEncoderForTesting(big_, small_);
    cloud_->_subStreamCapture->setVideoEncoderForTesting(subBig_, nullptr);
  }
  void TearDown() override {
    // The order matters: destroyClean queues work, settle() runs it, and only then is the last
    // reference dropped. The factory and the audio engine are shared by the process, so they are
    // reset after the object is gone.
    cloud_->destroyClean();
    settle();
    // Keeps the queue alive past cloud_.reset(). The empty task below is queued behind the
    // object's destruction, so waiting for it means the destruction has finished.
    auto released = cloud_->_queue;  // the object is destroyed on its queue
    cloud_.reset();
    released->Sync([] {}).wait();
    KIVORoomCore::SetFactory(oldFactory_);
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Runs what the engine queue, the camera queues and the host queue have
  // been given so far, twice over for hops between them.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      for (auto* c : {cloud_->_capture.get(), cloud_->_subStreamCapture.get()}) {
        c->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
      }
      hostQueue_->Sync([] {}).wait();
    }
  }
  // Blocks until the task has run, which is what lets callers capture locals by reference and read
  // the results on the next line.
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  // Without renders the user has neither a main nor a sub controller, which lets a test check that
  // reports sent to the controllers pass over such a member. The user is added on the engine
  // queue, where the room info is used.
  std::shared_ptr<KIVOUserInfo> addUser(const std::string& id, uint64_t tinyId, bool withRenders) {
    auto user = std::make_shared<KIVOUserInfo>();
    user->userId = id;
    user->tinyId = tinyId;
    if (withRenders) {
      user->setRender(std::make_shared<RecordingRender>());
      user->subRender = std::make_shared<RecordingRender>();
    }
    onQueue([&] { cloud_->_roomInfo->addUser(user, id); });
    return user;
  }
  // The cast is unchecked, so it holds only for controllers that addUser made with withRenders
  // set; a user without them would mean dereferencing null.
  static Calls CallsOf(const std::shared_ptr<KIVORemoteStreamRender>& render) {
    return static_cast<RecordingRender&>(*render).calls;
  }
  static bool Has(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::string localLog() {
    std::string log;
    onQueue([&] { log = cloud_->_dashBoard->localLog(); });
    return log;
  }

  test::TempDir dir_;
  KIVORoomCore::Factory oldFactory_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("ConnHostQueue");
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<KIVOCloudImpl> cloud_;
  std::shared_ptr<zvmorvik::ZVCVideoEncoder> big_ = zvmorvik::ZVCVideoEncoder::encoder(1);
  std::shared_ptr<zvmorvik::ZVCVideoEncoder> small_ = zvmorvik::ZVCVideoEncoder::encoder(1);
  std::shared_ptr<zvmorvik::ZVCVideoEncoder> subBig_ = zvmorvik::ZVCVideoEncoder::encoder(1);
};

// ---- connection state ----

TEST_F(CloudConnectionTest, LossRetryAndRecoveryReachTheHostInOrder) {
  auto bob = addUser("bob", 7, true);
  // Carol has no controllers, so the statistics reset that each report triggers must get past her
  // without a render to call.
  auto carol = addUser("carol", 8, false);
  // The grade of a perfect network after each report.
  int64_t grade[3] = {};
  cloud_->onConnectionLost();
  // Asks for the grade of zero loss at 10 ms on the engine queue, behind the report just made. The
  // same input gives 6 while the connection counts as lost and 1 once it has recovered, so the
  // grade reveals the stored state.
  onQueue([&] { grade[0] = cloud_->calcNetworkQualityWithLoss(0, 10); });
  cloud_->onTryToReconnect();
  onQueue([&] { grade[1] = cloud_->calcNetworkQualityWithLoss(0, 10); });  // a retry keeps the loss
  cloud_->onConnectionRecovery();
  onQueue([&] { grade[2] = cloud_->calcNetworkQualityWithLoss(0, 10); });
  settle();

  EXPECT_EQ((Calls{"lost", "retry", "recovered"}), host_->Events());
  EXPECT_EQ(6, grade[0]);
  EXPECT_EQ(6, grade[1]);
  EXPECT_EQ(1, grade[2]);
  // Each report restarts the stall statistics of every render.
  onQueue([&] {
    EXPECT_EQ((Calls{"reset", "reset", "reset"}), CallsOf(bob->render()));
    EXPECT_EQ((Calls{"reset", "reset", "reset"}), CallsOf(bob->subRender));
  });
  const std::string log = localLog();
  const size_t abnormal = log.find("Network abnormal.");
  const size_t retry = log.find("Retry entering room.");
  const size_t recovered = log.find("Network recovered. Successfully re-enter room");
  ASSERT_NE(std::string::npos, abnormal);
  ASSERT_NE(std::string::npos, retry);
  ASSERT_NE(std::string::npos, recovered);
  // Comparing positions in the log text checks the order of the entries, not just their presence.
  EXPECT_LT(abnormal, retry);
  EXPECT_LT(retry, recovered);
}

TEST_F(CloudConnectionTest, AHostWithoutTheCallbacksHearsNothingButTheStateChanges) {
  host_->methods = KIVOCloudDelegate::MethodSet();
  cloud_->onConnectionLost();
  settle();
  bool lost = false;
  // The flag must change even when the host takes no callback, because network grading depends on
  // it.
  onQueue([&] { lost = cloud_->_connectLost; });
  EXPECT_TRUE(lost);
  EXPECT_TRUE(host_->Events().empty());
}

// ---- custom command and SEI messages ----

TEST_F(CloudConnectionTest, CustomMessagesAndTheirMissedCounts) {
  struct Case {
    bool ordered;
    uint32_t lost;
    Calls expected;
  };
  // A missed count needs both an ordered message and a loss above zero. With 3 lost, the message
  // itself comes first and the report follows with error code -1 and the count 3.
  const Case cases[] = {
      {true, 3, {"cmd:bob:1:5:hi", "miss:bob:1:-1:3"}},
      {false, 3, {"cmd:bob:1:5:hi"}},  // only ordered messages count losses
      {true, 0, {"cmd:bob:1:5:hi"}},
  };
  for (const Case& c : cases) {
    host_->Clear();
    zvmorvik::ZVSMsgItem item;
    item.cmdId = 1;
    item.msgSeq = 5;
    item.data = "hi";
    item.userId = "bob";
    item.tinyId = 7;
    item.ordered = c.ordered;
    item.lostCount = c.lost;
    cloud_->onRecvCustomCmdMsg(&item);
    settle();
    EXPECT_EQ(c.expected, host_->Events()) << c.ordered << " " << c.lost;
  }
}

TEST_F(CloudConnectionTest, CustomMessageIdsKeepTheirRangeAndPayloadsStayOutOfTheLog) {
  LogLines log;
  zvmorvik::ZVSMsgItem item;
  item.cmdId = 0xFFFFFFFFu;  // a signed 64-bit id, not -1
  item.msgSeq = 0xFFFFFFFEu;
  // The explicit length keeps the zero byte and what follows it: 6 + 1 + 7 = 14 bytes. Built from
  // the literal alone, the string would end after 6, and a payload cut at a zero byte would go
  // unnoticed.
  item.data = std::string("secret\0payload", 14);
  item.userId = "bob";
  item.tinyId = 7;
  cloud_->onRecvCustomCmdMsg(&item);
  cloud_->onRecvCustomCmdMsg(nullptr);  // nothing, no crash
  settle();
  EXPECT_EQ((Calls{"cmd:bob:4294967295:4294967294:" + item.data}), host_->Events());
  EXPECT_EQ(0u, log.Count("secret"));
  EXPECT_EQ(1u, log.Count("payload length:14"));
  EXPECT_EQ(1u, log.Count("userId:bob tinyId:7 cmdId:4294967295 seq:4294967294"));
}

TEST_F(CloudConnectionTest, SEIGoesToTheLastMemberWithTheSenderId) {
  addUser("bob", 7, false);
  addUser("zed", 7, false);  // the later record with the same tiny id
  addUser("carol", 8, false);
  // The 10 bytes are the text without its terminator, since the payload is passed on by length.
  const zvmorvik::ZVCopyOnWriteBuffer payload(reinterpret_cast<const uint8_t*>("frame-info"), 10);
  for (int streamType : {2, 7, 0}) {  // the stream type does not matter
    host_->Clear();
    cloud_->onRecvSEIMsg(7, streamType, &payload);
    settle();
    // Members are kept in user-id order: "zed" is the last with tiny id 7.
    EXPECT_EQ((Calls{"sei:zed:frame-info"}), host_->Events()) << streamType;
  }
  // An unknown sender, or a host that does not take SEI, gets nothing.
  host_->Clear();
  cloud_->onRecvSEIMsg(99, 2, &payload);
  settle();  // the host queue reads the method set while it delivers
  // The sender used next, 8, is carol, who is in the room. Only the cleared bit can hold her
  // message back, which separates this case from the unknown sender 99.
  host_->methods.reset(static_cast<size_t>(M::kOnRecvSEIMsg));
  cloud_->onRecvSEIMsg(8, 2, &payload);
  settle();
  EXPECT_TRUE(host_->Events().empty());
}

// ---- speed test ----

TEST(SpeedTestLoss, LargerRateInPercentRoundedHalfAwayFromZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float up;
    float down;
    uint32_t loss;
  };
  // A NaN rate counts as no loss: with NaN and 0.2 the other rate decides and gives 20, and with
  // two NaNs the result is 0. Infinity is cut to 100 like any rate above 1.
  const Case cases[] = {
      {0.034f, 0.12f, 12},  {0.12f, 0.034f, 12}, {0.125f, 0.0f, 13},  // 12.5 rounds up
      {0.0f, 0.0f, 0},      {1.0f, 0.3f, 100},
      // Malformed results are clamped instead of converting out of range.
      {-0.5f, -2.0f, 0},    {1.7f, 0.0f, 100},   {nan, 0.2f, 20},     {nan, nan, 0},
      {std::numeric_limits<float>::infinity(), 0.0f, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.loss, KIVOCloudImpl::speedTestLossPercent(c.up, c.down)) << c.up << " " << c.down;
  }
}

TEST_F(CloudConnectionTest, SpeedResultsGoToTheCompletionTakenWhenTheyArrive) {
  auto result = std::make_shared<KIVOSpeedTestResult>();
  result->ip = "127.0.0.1";
  result->upLostRate = 0.034f;
  result->downLostRate = 0.12f;
  result->rtt = 150;
  // Without a completion the result is dropped.
  cloud_->onNetworkTestCallback(result, 1, 3);
  settle();

  std::mutex mu;
  std::vector<std::string> got;
  // The completion is installed on the engine queue, where arriving results look for it. The first
  // result has already been settled, so the expected list starts at 2/3.
  onQueue([&] {
    cloud_->_speedTestCompletion = [&](std::shared_ptr<KIVOSpeedTestResult> r, int64_t done, int64_t total) {
      // The completion belongs on the delegate queue, not on the engine queue that handles the
      // result.
      EXPECT_TRUE(hostQueue_->IsCurrent());
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(*r->ip + ":" + std::to_string(done) + "/" + std::to_string(total) + ":q" +
                    std::to_string(r->quality));
    };
  });
  // Loss 12 % with 150 ms grades 2; while the connection is lost, 6.
  cloud_->onNetworkTestCallback(result, 2, 3);
  // Falls between two results with the same numbers, so only the lost connection can explain the
  // change of grade from 2 to 6.
  cloud_->onConnectionLost();
  cloud_->onNetworkTestCallback(result, 3, 3);
  cloud_->onNetworkTestCallback(nullptr, 3, 3);  // nothing, no crash
  settle();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:2/3:q2", "127.0.0.1:3/3:q6"}), got);
  // Grades 2 and 6 were delivered while this record still holds 0, so the grade has to go into a
  // separate record.
  EXPECT_EQ(0, result->quality);  // the caller's record is not written
}

// ---- QoS and the server's video settings ----

TEST_F(CloudConnectionTest, VideoDecisionsReachTheControllersOfTheirStream) {
  struct Case {
    int32_t streamType;
    int main;  // decisions the main controller saw
    int sub;
    Calls big;
    Calls small;
  };
  // The main controller sees a decision for each of the three stream types, but passes on only its
  // own: 3 goes to the small encoder, 2 to the big one, and 7 leaves both alone and also reaches
  // the sub controller. Only type 2 carries the nearest-reference mode to an encoder.
  const Case cases[] = {
      {3, 1, 0, {}, {"setEncodeFps(20)", "setBitrateFromQos(700,900)"}},
      {7, 1, 1, {}, {}},
      {2, 1, 0, {"setEncodeFps(20)", "setBitrateFromQos(700,900)", "enableNearestRPS(2)"}, {}},
  };
  for (const Case& c : cases) {
    // Decision counts and call lists grow over the whole test, so each case notes where they stood
    // and compares only what was added.
    const int main0 = cloud_->_capture->videoQosDecisionCountForTesting();
    const int sub0 = cloud_->_subStreamCapture->videoQosDecisionCountForTesting();
    const size_t big0 = big_->callsForTesting().size();
    const size_t small0 = small_->callsForTesting().size();
    const zvmorvik::VideoQosPara para = VideoDecision(c.streamType);
    cloud_->onVideoQosChange(&para);
    settle();
    EXPECT_EQ(c.main, cloud_->_capture->videoQosDecisionCountForTesting() - main0) << c.streamType;
    EXPECT_EQ(c.sub, cloud_->_subStreamCapture->videoQosDecisionCountForTesting() - sub0) << c.streamType;
    Calls big = big_->callsForTesting();
    Calls small = small_->callsForTesting();
    EXPECT_EQ(c.big, Calls(big.begin() + static_cast<std::ptrdiff_t>(big0), big.end())) << c.streamType;
    EXPECT_EQ(c.small, Calls(small.begin() + static_cast<std::ptrdiff_t>(small0), small.end()))
        << c.streamType;
  }
  // The sub stream's decision steers the sub controller's own encoder.
  EXPECT_EQ((Calls{"setEncodeFps(20)", "setBitrateFromQos(700,900)"}), subBig_->callsForTesting());
}

TEST_F(CloudConnectionTest, ADecisionWithoutH265SwitchesTheEncoderOnceAndTellsTheHost) {
  onQueue([&] { cloud_->_capture->setEnableH265Encode(true); });
  zvmorvik::VideoQosPara para = VideoDecision(2);
  para.enable_hevc_enc = 1;  // a permission changes nothing on this path
  cloud_->onVideoQosChange(&para);
  settle();
  EXPECT_TRUE(host_->Events().empty());
  para.enable_hevc_enc = 0;
  // The second decision finds H.265 already off, so it must not warn again: two decisions, one
  // event.
  for (int i = 0; i < 2; ++i) {
    cloud_->onVideoQosChange(&para);
    settle();
  }
  bool h265 = true;
  onQueue([&] { h265 = cloud_->_capture->enableH265Encode(); });
  EXPECT_FALSE(h265);
  EXPECT_EQ((Calls{"warning:1104:Current encoder type is H264"}), host_->Events());
}

TEST_F(CloudConnectionTest, NearestReferenceIsNotUsedWhileTheBigStreamCarriesTheScreen) {
  onQueue([&] {
    cloud_->_publishesScreenInBigStream = true;
    cloud_->_startedScreenCapture = true;
    EXPECT_TRUE(cloud_->isStreamForScreenShare(2));
    EXPECT_TRUE(cloud_->isStreamForScreenShare(7));
    EXPECT_FALSE(cloud_->isStreamForScreenShare(3));
  });
  const zvmorvik::VideoQosPara para = VideoDecision(2);
  cloud_->onVideoQosChange(&para);
  settle();
  // The same decision on an ordinary big stream would also add enableNearestRPS(2); rate and
  // bitrate still apply to a shared screen.
  EXPECT_EQ((Calls{"setEncodeFps(20)", "setBitrateFromQos(700,900)"}), big_->callsForTesting());
  onQueue([&] {
    // The other flag stays set, which shows that publishing the screen in the big stream is not
    // enough: the capture must also have started.
    cloud_->_startedScreenCapture = false;
    EXPECT_FALSE(cloud_->isStreamForScreenShare(2));
  });
}

TEST_F(CloudConnectionTest, DecisionsApplyOnlyFromThePublisherOfTheirStream) {
  // The sub-room shares the main object's queue, so settle() covers the work of both.
  auto sub = KIVOCloudImpl::initInternal(cloud_->_queue);
  const int before = cloud_->_capture->videoQosDecisionCountForTesting();
  zvmorvik::ZVVideoConfig config;
  config.stream_type = 2;
  config.enable_rps = 1;
  // The sub-room publishes nothing: none of its decisions is applied.
  cloud_->onVideoQosChange(sub, VideoDecision(2));
  cloud_->onVideoQosChange(sub, VideoDecision(7));
  cloud_->onIdrFpsChanged(sub, 4);
  cloud_->onVideoConfigChanged(sub, config);
  settle();
  EXPECT_EQ(before, cloud_->_capture->videoQosDecisionCountForTesting());
  EXPECT_EQ(0, cloud_->_subStreamCapture->videoQosDecisionCountForTesting());
  EXPECT_TRUE(big_->callsForTesting().empty());
  // 15 is the interval in force before the test; the 4 sent on behalf of the sub-room was dropped.
  EXPECT_EQ(15, cloud_->_capture->idrFps());

  // Once it publishes the sub stream, its sub-stream decisions apply.
  cloud_->_currentPublishClouds.set(7, sub);
  cloud_->onVideoQosChange(sub, VideoDecision(7));
  cloud_->onVideoQosChange(cloud_, VideoDecision(7));  // no longer ours
  settle();
  EXPECT_EQ(1, cloud_->_subStreamCapture->videoQosDecisionCountForTesting());
  // TearDown looks after cloud_ only, so a sub-room has to be destroyed by the test that made it.
  sub->destroyClean();
}

TEST_F(CloudConnectionTest, KeyFrameIntervalReachesOnlyTheMainController) {
  cloud_->onIdrFpsChanged(4);
  settle();
  EXPECT_EQ(4, cloud_->_capture->idrFps());
  EXPECT_EQ(15, cloud_->_subStreamCapture->idrFps());
  EXPECT_EQ((Calls{"setEncodeIdrFpsFromQos(4)"}), big_->callsForTesting());
  EXPECT_TRUE(subBig_->callsForTesting().empty());

  // A publisher of the sub stream only still steers the main encoder.
  auto sub = KIVOCloudImpl::initInternal(cloud_->_queue);
  // Hands over the big stream only. The main object still publishes stream 7, and holding either
  // of the two is enough for its interval to be applied.
  cloud_->_currentPublishClouds.set(2, sub);
  cloud_->onIdrFpsChanged(3);
  settle();
  EXPECT_EQ(3, cloud_->_capture->idrFps());
  // Neither big nor sub: nothing.
  cloud_->_currentPublishClouds.set(7, sub);
  cloud_->onIdrFpsChanged(9);
  settle();
  EXPECT_EQ(3, cloud_->_capture->idrFps());
  sub->destroyClean();
}

TEST_F(CloudConnectionTest, BlockThresholdReachesEveryMainRenderAndNothingElse) {
  auto bob = addUser("bob", 7, true);
  auto carol = addUser("carol", 8, true);
  // Dave has no main render, so the threshold must pass over him on its way to the others.
  addUser("dave", 9, false);
  cloud_->onVideoBlockThresholdChanged(900);
  settle();
  onQueue([&] {
    for (const auto& user : {bob, carol}) {
      EXPECT_EQ((Calls{"setVideoBlockThreshold:900"}), CallsOf(user->render())) << user->userId;
      EXPECT_TRUE(CallsOf(user->subRender).empty()) << user->userId;
    }
  });
  EXPECT_EQ(0, cloud_->_capture->videoQosDecisionCountForTesting());
  EXPECT_TRUE(big_->callsForTesting().empty());
}

TEST_F(CloudConnectionTest, ServerVideoConfigSetsReferenceSelectionOfTheBigStream) {
  // Scene 0 at 640 x 368 allows RPS, so the server's flag decides.
  onQueue([&] {
    cloud_->_config->appScene = 0;
    cloud_->_config->videoSize = KIVOSize{640, 368};
  });
  // Sends one server setting and returns the resulting switch, checking on the way that the
  // controller and the dashboard agree. The state carries over between calls: the call for stream
  // type 3 expects true only because the call before it turned the switch on.
  auto rpsAfter = [&](uint32_t streamType, uint32_t flag) {
    zvmorvik::ZVVideoConfig config;
    config.stream_type = streamType;
    config.enable_rps = flag;
    cloud_->onVideoConfigChanged(&config);
    settle();
    bool capture = false, dashboard = false;
    onQueue([&] {
      capture = cloud_->_capture->enableRPS();
      dashboard = cloud_->_dashBoard->enableRPS();
    });
    EXPECT_EQ(capture, dashboard);
    return capture;
  };
  EXPECT_TRUE(rpsAfter(2, 1));
  EXPECT_TRUE(rpsAfter(3, 0));  // not the big stream: unchanged
  EXPECT_FALSE(rpsAfter(2, 0));
  onQueue([&] { cloud_->_config->appScene = 1; });  // live: no RPS whatever the server says
  EXPECT_FALSE(rpsAfter(2, 1));
}

TEST_F(CloudConnectionTest, AudioDecisionsSetTheEncoderOfThePublisher) {
  auto engine = zvmorvik::audio::AudioEngine::GetInstance();
  cloud_->_capture->setEnableCustomAudioCapture(true);  // no device needed
  cloud_->_capture->startAudioRecord();
  ASSERT_TRUE(engine->local_audio_started());
  // Reads the parameters on the stream's own thread. The promise holds the caller until that has
  // happened, since the task writes to locals captured by reference.
  auto encoderParams = [&] {
    zvmorvik::audio::AudioEncoderParams params;
    std::promise<void> done;
    auto stream = engine->GetLocalAudioStream();
    EXPECT_TRUE(stream->RunOnStreamThreadForTesting([&] {
      EXPECT_TRUE(stream->GetEncoderParamsForTesting(&params));
      done.set_value();
    }));
    done.get_future().wait();
    return params;
  };
  const zvmorvik::audio::AudioEncoderParams before = encoderParams();
  zvmorvik::AudioQosPara para;
  para.frame_len = 40;
  // Picks a bitrate that differs from the current one: 24000, or 32000 if the encoder already runs
  // at 24000. Otherwise an ignored decision and an applied one would look the same.
  para.bitrate = before.bitrate == 24000 ? 32000 : 24000;
  para.fec = 25;

  auto sub = KIVOCloudImpl::initInternal(cloud_->_queue);
  cloud_->onAudioQosChange(sub, para);  // not the audio publisher
  settle();
  EXPECT_EQ(before.bitrate, encoderParams().bitrate);

  cloud_->onAudioQosChange(&para);
  settle();
  const zvmorvik::audio::AudioEncoderParams after = encoderParams();
  EXPECT_EQ(static_cast<int32_t>(para.bitrate), after.bitrate);
  EXPECT_EQ(40, after.frame_len_ms);
  // Recording is stopped before the fixture tears the room object down and resets the shared audio
  // engine.
  cloud_->_capture->stopAudioRecord();
  sub->destroyClean();
}

// ---- first local frames ----

TEST_F(CloudConnectionTest, FirstLocalFramesAnnouncedWithThePublicStreamType) {
  // Internal types 2, 3 and 7 are announced as 0, 1 and 2. Type 1 is none of these and is reported
  // as 0, like the big stream.
  for (int streamType : {2, 3, 7, 1}) cloud_->onSendFirstLocalVideoFrame(streamType);
  cloud_->onSendFirstLocalAudioFrame();
  settle();
  EXPECT_EQ((Calls{"firstVideo:0", "firstVideo:1", "firstVideo:2", "firstVideo:0", "firstAudio"}),
            host_->Events());
  const std::string log = localLog();
  EXPECT_NE(std::string::npos, log.find("onSendFirstLocalVideoFrame:2"));
  EXPECT_NE(std::string::npos, log.find("onSendFirstLocalAudioFrame"));
}

}  // namespace
}  // namespace kivo::api
