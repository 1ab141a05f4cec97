// The room core's up streams and frame intake: add/remove/mute rules, the
// counters carried across re-creation, the pending list before entry and
// its bound, the encoded-data listener and the sink hooks.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/engine/audio_frame.h"
#include "base/sink/zvc_sink_manager.h"
#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"
#include "transport/udt_pack_helper.h"
#include "transport/up_stream.h"
#include "video/codec/zv_codec_data_processing_callback.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignalingFactory;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;

// Runs body as a task on the core's work queue and blocks until it has finished, so the reference
// captures stay valid while it runs. An exception-free body must return within 10 s. The ASSERT
// leaves only this helper on a timeout, not the test that called it.
void OnWork(KIVONetworkImpl& core, std::function<void(KIVONetworkImpl&)> body) {
  std::promise<void> done;
  core.PostOnWork([&](KIVONetworkImpl& self) {
    body(self);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The tests use type 2 for big video, frameType 0 for an IDR and 1 for a video frame that is not
// one. Only the first of the 600 bytes is 1, the rest are zero, which lets a test see whether that
// byte was changed.
ZVSVideoFrame Video(int type, int frameType) {
  ZVSVideoFrame frame;
  frame.stream_type = type;
  frame.frame_type = frameType;
  frame.pts = 40;
  const uint8_t bytes[600] = {1};
  frame.data = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
  return frame;
}

ZVSAudioFrame Audio() {
  ZVSAudioFrame frame;
  frame.packet_type = 1;
  const uint8_t bytes[60] = {1};
  frame.payload = ZVCopyOnWriteBuffer(bytes, sizeof(bytes));
  return frame;
}

class UpStreamsTest : public ::testing::Test {
 protected:
  // The wait for madeCount comes first because the signaling object may appear only after Init has
  // returned. Settle then lets work that is already queued finish, so a test starts from a quiet
  // core.
  void SetUp() override {
    network_ = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
    delegate_ = std::make_shared<RecordingDelegate>();
    _KIVONetworkInitParam param;
    param.sdkAppId = 1;
    param.userId = "u";
    network_->Init(delegate_, param);
    ASSERT_TRUE(WaitUntil([&] { return fakes_.madeCount() == 1; }));
    Settle();
  }
  // Releases the core while the fake signaling factory and the delegate are still alive as fixture
  // members.
  void TearDown() override { network_.reset(); }
  KIVONetworkImpl& core() { return *network_->impl(); }
  // An empty task used as a barrier: work runs in posting order, so once this task is done,
  // whatever was posted before it is done too.
  void Settle() { OnWork(core(), [](KIVONetworkImpl&) {}); }
  // Counts exact matches of the whole recorded text, arguments included, so "onAddUpStream:2(0,)"
  // does not count a report with another code or message.
  int Calls(const std::string& call) {
    int n = 0;
    for (const auto& e : delegate_->record()->Entries()) n += e.call == call;
    return n;
  }
  // Puts the core in the room through its testing setters, without any signaling exchange. The
  // enter parameters are copied and written back, so fields other than the role keep their values.
  // The tests pass 20 for a member that sends and 21 for the audience.
  void Enter(uint32_t role) {
    OnWork(core(), [role](KIVONetworkImpl& self) {
      auto param = self.enterParam();
      param.role = role;
      self.setEnterParamForTesting(param);
      self.setStateForTesting(KIVONetworkImpl::Statu_InRoom);
      self.setRoomForTesting(4321, 9);
    });
  }

  FakeSignalingFactory fakes_;
  std::shared_ptr<KIVONetwork> network_;
  std::shared_ptr<RecordingDelegate> delegate_;
};

TEST_F(UpStreamsTest, MutedBigVideoIsRefusedButStillReported) {
  // The mute has to come before the add, since the case is a stream that is already muted when it
  // is requested.
  core().MuteUpStream(KivoStreamTypeBigVideo, true, false);
  core().AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo});
  Settle();
  EXPECT_TRUE(core().UpStreamOf(1));
  EXPECT_FALSE(core().UpStreamOf(2));
  EXPECT_EQ(Calls("onAddUpStream:1(0,)"), 1);
  // The refused stream is reported with code 0 and an empty message, just like the one that was
  // really added. Only UpStreamOf tells them apart.
  EXPECT_EQ(Calls("onAddUpStream:2(0,)"), 1);
  EXPECT_EQ(core().requestedUpStreams().size(), 2u);
  // Audio gets its own resend ceiling and 25 % redundancy.
  auto audio = core().UpStreamOf(1);
  // 51200 is 50 * 1024 bits/s.
  EXPECT_EQ(audio->sender()->GetAudioARQMaxBitrate(), 51200u);
  EXPECT_EQ(audio->GetAudioRedundancyRatio(), 25);
}

TEST_F(UpStreamsTest, ReAddedStreamContinuesFiftyAboveTheOldCounters) {
  KIVONetworkImpl::_UpStreamInfo info;
  info.bitrate = 1200;
  // The bitrate must be in place before the add, because the resend ceiling checked below is taken
  // from it: 1200 * 1024 = 1228800.
  core().setUpStreamInfoForTesting(2, info);
  core().AddUpStream({KivoStreamTypeBigVideo, KivoStreamTypeAudio});
  Settle();
  auto old_big = core().UpStreamOf(2);
  ASSERT_TRUE(old_big);
  // The start resend ceiling: the whole configured rate (bits/s).
  EXPECT_EQ(old_big->sender()->GetVideoARQMaxBitrate(), 1228800u);
  // Writers of different slots start apart (the packet nonce rule).
  const uint64_t audio_start = core().UpStreamOf(1)->GetSenderSequence();
  const uint64_t big_start = old_big->GetSenderSequence();
  // Audio starts in [0, 2^29) and big video in [2^30, 2^30 + 2^29). Even the highest audio start
  // is more than 2^29 below the lowest big video start, so the two number ranges do not meet
  // early.
  EXPECT_LT(audio_start, 1ull << 29);
  EXPECT_GE(big_start, 1ull << 30);
  EXPECT_LT(big_start, (1ull << 30) + (1ull << 29));
  // No frame is sent in this test, so these three counters still hold the same values when the
  // stream is removed. A start of s must come back as s + 50; restarting at the old value or lower
  // would repeat numbers already used.
  const uint64_t s = old_big->GetSenderSequence(), r = old_big->GetDwSequence(), f = old_big->GetFecDwSequence();
  core().RemoveUpStream(KivoStreamTypeBigVideo);
  core().AddUpStream({KivoStreamTypeBigVideo});
  Settle();
  auto big = core().UpStreamOf(2);
  ASSERT_TRUE(big);
  EXPECT_NE(big, old_big);
  EXPECT_EQ(big->GetSenderSequence(), s + 50);
  EXPECT_EQ(big->GetDwSequence(), r + 50);
  EXPECT_EQ(big->GetFecDwSequence(), f + 50);
  EXPECT_EQ(Calls("onRemoveUpStream:2(0,)"), 1);

  // Stored stream info alone does not make an up stream. Removal reports only when there was one
  // to remove.
  core().setUpStreamInfoForTesting(3, KIVONetworkImpl::_UpStreamInfo());
  core().RemoveUpStream(KivoStreamTypeSmallVideo);  // none: nothing reported
  Settle();
  EXPECT_EQ(Calls("onRemoveUpStream:3(0,)"), 0);
}

TEST_F(UpStreamsTest, MuteRules) {
  core().enableBlackStream(true);
  core().AddUpStream({KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo, KivoStreamTypeAudio});
  Settle();
  // With the black stream enabled, muting big video keeps its up stream, while the small stream
  // goes away with the mute.
  core().MuteUpStream(KivoStreamTypeBigVideo, true, true);
  Settle();
  EXPECT_TRUE(core().UpStreamOf(2));
  EXPECT_FALSE(core().UpStreamOf(3));

  // Mode 0 keeps audio and only sets the bit; mode 2 in an audio scene drops it.
  core().MuteUpStream(KivoStreamTypeAudio, true, true);
  Settle();
  EXPECT_TRUE(core().UpStreamOf(1));
  // Big video is still muted at this point, so the test looks at the audio bit alone and not at
  // the whole value.
  EXPECT_TRUE(core().mutedStreamBits() & 0x40);
  core().MuteUpStream(KivoStreamTypeAudio, false, true);
  core().setAudioMuteMode(2);
  // Mode 3 is not accepted and leaves the 2 set just before in force, as the check below shows.
  core().setAudioMuteMode(3);
  OnWork(core(), [](KIVONetworkImpl& self) {
    auto param = self.enterParam();
    param.appScene = 3;
    self.setEnterParamForTesting(param);
  });
  EXPECT_EQ(core().audioMuteMode(), 2u);
  core().MuteUpStream(KivoStreamTypeAudio, true, true);
  Settle();
  EXPECT_FALSE(core().UpStreamOf(1));
  // The unmute brings the audio up stream back by itself; no AddUpStream call is needed.
  core().MuteUpStream(KivoStreamTypeAudio, false, true);
  Settle();
  EXPECT_TRUE(core().UpStreamOf(1));
}

// Counts key frame requests. The counter is atomic because a request may arrive on another thread
// than the one that reads it.
class RecordingRps : public IVideoRPSCtrl {
 public:
  void OnRequestIFrame() override { ++requests; }
  std::atomic<int> requests{0};
};

TEST_F(UpStreamsTest, UnmutingBigVideoAddsSmallAndAsksForOneKeyFrame) {
  auto rps = std::make_shared<RecordingRps>();
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(rps),
                                  kSinkLocalUserID, 2, 0);
  core().enableSmallStream(true);
  core().MuteUpStream(KivoStreamTypeBigVideo, true, false);
  // Nothing was added beforehand: this unmute creates stream 2 and, as the small stream is
  // enabled, stream 3 as well. Two streams come up, yet just one key frame is requested.
  core().MuteUpStream(KivoStreamTypeBigVideo, false, true);
  Settle();
  EXPECT_TRUE(core().UpStreamOf(2));
  EXPECT_TRUE(core().UpStreamOf(3));
  EXPECT_EQ(rps->requests.load(), 1);
  // The sink manager is shared by the whole process, so a sink left registered would still be
  // there for later tests.
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2);
}

TEST_F(UpStreamsTest, PendingFramesBeforeEntryAndFlushOnEntry) {
  core().AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo});
  Settle();
  // The core is not in a room yet, so frames are held back. Of these four, the IDR and the audio
  // after it remain; the first audio frame and the video frame ahead of the IDR do not.
  core().onAudioEnc(Audio());
  core().onVideoEnc(Video(2, 1));
  core().onVideoEnc(Video(2, 0));
  core().onAudioEnc(Audio());
  EXPECT_EQ(core().pendingFrameTypes(), (std::vector<int>{2, 1}));  // IDR (0*100+2), audio

  // One audio frame is already held, so this makes 252. The bound keeps 250 of them, the two
  // oldest go, and the IDR at the front survives.
  for (int i = 0; i < 251; ++i) core().onAudioEnc(Audio());
  auto types = core().pendingFrameTypes();
  EXPECT_EQ(types.size(), 251u);  // the IDR and the newest 250 audio frames
  EXPECT_EQ(types.front(), 2);

  Enter(20);
  // Enter only sets state, so the flush is called by hand here.
  core().SendAllCache();
  EXPECT_EQ(core().pendingFrameCount(), 0u);
  auto audio = core().UpStreamOf(1);
  // The up stream's own backlog rule (51 pending) may drop part of a burst.
  ASSERT_TRUE(WaitUntil([&] { return audio->pendingFrames() == 0 && audio->audioPackets() >= 51; }));
  // How many frames survive the burst is not fixed, so the count reached after the backlog drained
  // serves as the base for the next check.
  const uint64_t flushed = audio->audioPackets();
  ASSERT_TRUE(WaitUntil([&] { return core().UpStreamOf(2)->rawVideoPackets() >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Calls("onSendFirstLocalAudioFrame") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Calls("onSendFirstLocalVideoFrame(2)") == 1; }));
  core().onAudioEnc(Audio());
  ASSERT_TRUE(WaitUntil([&] { return audio->audioPackets() == flushed + 1; }));
  Settle();
  // The frame sent after the flush must not raise the first-frame report a second time.
  EXPECT_EQ(Calls("onSendFirstLocalAudioFrame"), 1);
}

// Copies the original into processedData and inverts the first byte of the copy, so 0x01 becomes
// 0xFE. The original is left alone.
class FlippingListener : public morvik::IZVMorvikEncodedDataProcessingListener {
 public:
  bool didEncodeVideo(morvik::ZVMorvikEncodedData& record) override {
    ++calls;
    record.processedData->SetData(record.originData->cdata(), record.originData->size());
    (*record.processedData)[0] ^= 0xFF;
    return true;
  }
  std::atomic<int> calls{0};
};

TEST_F(UpStreamsTest, AudienceVideoReachesTheListenerButNoUpStream) {
  core().AddUpStream({KivoStreamTypeBigVideo});
  Enter(21);
  FlippingListener listener;
  core().setEncodedDataProcessingListener(&listener);
  // Setting the same listener twice must count as one hold, or the single removal at the end would
  // not clear the process-wide mark.
  core().setEncodedDataProcessingListener(&listener);
  EXPECT_TRUE(core().hasEncodedDataBridge());
  EXPECT_TRUE(KIVOCustomUdtTlvHead::enableCustomEncryption.load());
  const ZVSVideoFrame frame = Video(2, 0);
  core().onVideoEnc(frame);
  EXPECT_EQ(listener.calls.load(), 1);
  // Would read 0xFE if the listener's output had been written into the buffer this frame shares
  // with the core.
  EXPECT_EQ(frame.data.cdata()[0], 1);  // the encoder's bytes stay untouched
  EXPECT_EQ(core().pendingFrameCount(), 0u);
  Settle();
  EXPECT_EQ(core().UpStreamOf(2)->pendingFrames(), 0);
  EXPECT_EQ(core().UpStreamOf(2)->rawVideoPackets(), 0u);
  // The listener is a local that dies before TearDown releases the core, so it has to be taken out
  // here.
  core().setEncodedDataProcessingListener(nullptr);
  EXPECT_FALSE(core().hasEncodedDataBridge());
  EXPECT_FALSE(KIVOCustomUdtTlvHead::enableCustomEncryption.load());
}

// The packet mark is process-wide: it stays while any room core holds a
// listener (a main room and a sub room), and a core released with its
// listener still set takes its share of the mark with it.
TEST_F(UpStreamsTest, PacketMarkStaysWhileAnyCoreHoldsAListener) {
  FlippingListener listener;
  // Declared after the listener, so the listener outlives this core, which is later released with
  // it still set. Init is not needed for a core to hold its share of the mark.
  auto other = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
  core().setEncodedDataProcessingListener(&listener);
  other->setEncodedDataProcessingListener(&listener);
  ASSERT_TRUE(KIVOCustomUdtTlvHead::enableCustomEncryption.load());
  core().setEncodedDataProcessingListener(nullptr);
  EXPECT_TRUE(KIVOCustomUdtTlvHead::enableCustomEncryption.load()) << "the other core still transforms its media";
  // A core that never held one changes nothing by removing none.
  core().setEncodedDataProcessingListener(nullptr);
  EXPECT_TRUE(KIVOCustomUdtTlvHead::enableCustomEncryption.load());
  other.reset();
  EXPECT_FALSE(KIVOCustomUdtTlvHead::enableCustomEncryption.load())
      << "a released core left its packet mark behind for the cores after it";
}

TEST_F(UpStreamsTest, SinkHookForwardsUntilUnhooked) {
  core().AddUpStream({KivoStreamTypeAudio});
  Settle();
  std::weak_ptr<SinkManager::ISink> handle;
  long extra = 0;
  ASSERT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_ENCODE_COMPLETE, kSinkLocalUserID, 1, handle, extra));
  auto sink = handle.lock()->get();
  ASSERT_TRUE(sink);
  // A static_cast is not checked at run time, so the type named here must match the sink kind that
  // was queried.
  auto* hook = static_cast<IAudioEncodeComplete*>(sink.get());
  // Outside a room an audio frame lands in the pending list, which makes the pending count show
  // whether the hook passed it on.
  hook->onSinkCall(Audio());
  EXPECT_EQ(core().pendingFrameCount(), 1u);
  static_cast<KIVONetworkImpl::AudioSinkHook*>(hook)->UnhookSink();
  // The hook can still be called after UnhookSink, but the frame no longer reaches the core: the
  // count stays at 1.
  hook->onSinkCall(Audio());
  EXPECT_EQ(core().pendingFrameCount(), 1u);
}

}  // namespace
}  // namespace zvmorvik
