// No host listener outlives the room object it was given to: a delegate,
// an audio frame delegate, local video render and process delegates and an
// encoded-data listener are registered on an object in a real room, which
// captures and previews; once the object is destroyed (without leaving
// first) the library holds none of them, and while the next object runs the
// same paths with listeners of its own, nothing reaches the old ones (a call
// there would be a stale setting, and a use-after-free once the host frees
// its listener).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_handover_fixture.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_view.h"
#include "platform/ui_geometry.h"

namespace kivo::api {
namespace {

using kivo::test::kHandoverDeadline;
using kivo::test::WaitUntil;

// Counts every call a host listener got, by kind.
struct Counts {
  std::atomic<int64_t> host{0}, rawFrames{0}, processedFrames{0}, remoteFrames{0}, mixedPlayFrames{0},
      mixedAllFrames{0}, localRenders{0}, remoteRenders{0}, processed{0}, encoded{0};
};

class CountingHost : public KIVOCloudDelegate {
 public:
  explicit CountingHost(Counts& c) : c_(c) {}
  void onError(int32_t, const std::string&, const json::Object&) override { ++c_.host; }
  void onWarning(int32_t, const std::string&, const json::Object&) override { ++c_.host; }
  void onEnterRoom(int64_t) override { ++c_.host; }
  void onExitRoom(int64_t) override { ++c_.host; }
  void onSendFirstLocalAudioFrame() override { ++c_.host; }
  void onSendFirstLocalVideoFrame(int64_t) override { ++c_.host; }
  void onNetworkQuality(std::shared_ptr<KIVOQualityInfo>, const std::vector<std::shared_ptr<KIVOQualityInfo>>&) override {
    ++c_.host;
  }
  void onStatistics(std::shared_ptr<KIVOStatistics>) override { ++c_.host; }
  void onCameraDidReady() override { ++c_.host; }
  void onMicDidReady() override { ++c_.host; }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<KIVOVolumeInfo>>&, int64_t) override { ++volumes; }
  void onAudioRouteChanged(int64_t, int64_t) override { ++c_.host; }
  // What a room object hears of a remote user.
  void onRemoteUserEnterRoom(const std::string&) override { ++remote; }
  void onUserAudioAvailable(const std::string&, bool) override { ++remote; }
  void onUserVideoAvailable(const std::string&, bool) override { ++remote; }
  void onFirstAudioFrame(const std::string&) override { ++remote; }
  void onFirstVideoFrame(const std::string&, int64_t, int32_t, int32_t) override { ++remote; }
  void onRemoteVideoStatusUpdated(const std::string&, int64_t, int64_t, int64_t, const json::Object&) override {
    ++remote;
  }
  std::atomic<int64_t> volumes{0}, remote{0};

 private:
  Counts& c_;
};

class CountingFrames : public KIVOAudioFrameDelegate {
 public:
  explicit CountingFrames(Counts& c) : c_(c) {}
  void onCapturedRawAudioFrame(KIVOAudioFrame&) override { ++c_.rawFrames; }
  void onLocalProcessedAudioFrame(KIVOAudioFrame&) override { ++c_.processedFrames; }
  void onRemoteUserAudioFrame(KIVOAudioFrame&, const std::string&) override { ++c_.remoteFrames; }
  void onMixedPlayAudioFrame(KIVOAudioFrame&) override { ++c_.mixedPlayFrames; }
  void onMixedAllAudioFrame(KIVOAudioFrame&) override { ++c_.mixedAllFrames; }

 private:
  Counts& c_;
};

class CountingRender : public KIVOVideoRenderDelegate {
 public:
  explicit CountingRender(Counts& c) : c_(c) {}
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame>, std::optional<std::string> userId, int64_t) override {
    ++(userId ? c_.remoteRenders : c_.localRenders);
  }

 private:
  Counts& c_;
};

class CountingProcess : public KIVOVideoFrameDelegate {
 public:
  explicit CountingProcess(Counts& c) : c_(c) {}
  std::optional<uint32_t> onProcessVideoFrame(std::shared_ptr<KIVOVideoFrame>, std::shared_ptr<KIVOVideoFrame>) override {
    ++c_.processed;
    return 0;
  }
  void onGLContextDestory() override { ++c_.processed; }

 private:
  Counts& c_;
};

class CountingEncoded : public morvik::IZVMorvikEncodedDataProcessingListener {
 public:
  explicit CountingEncoded(Counts& c) : c_(c) {}
  bool didEncodeVideo(morvik::ZVMorvikEncodedData&) override { return count(); }
  bool willDecodeVideo(morvik::ZVMorvikEncodedData&) override { return count(); }
  bool didEncodeAudio(morvik::ZVMorvikEncodedData&) override { return count(); }
  bool willDecodeAudio(morvik::ZVMorvikEncodedData&) override { return count(); }

 private:
  bool count() {
    ++c_.encoded;
    return false;
  }
  Counts& c_;
};

// One object's listeners, held as a host holds them.
struct Listeners {
  Counts counts;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>(counts);
  std::shared_ptr<CountingFrames> frames = std::make_shared<CountingFrames>(counts);
  std::shared_ptr<CountingRender> render = std::make_shared<CountingRender>(counts);
  std::shared_ptr<CountingProcess> process = std::make_shared<CountingProcess>(counts);
  std::shared_ptr<CountingEncoded> encoded = std::make_shared<CountingEncoded>(counts);

  // Every count, in a fixed order.
  std::vector<int64_t> snapshot() const {
    return {counts.host,           host->volumes,          host->remote,          counts.rawFrames,
            counts.processedFrames, counts.remoteFrames,    counts.mixedPlayFrames, counts.mixedAllFrames,
            counts.localRenders,    counts.remoteRenders,   counts.processed,       counts.encoded};
  }
  // How many references the library still holds to each.
  std::array<long, 5> heldByTheLibrary() const {
    return {host.use_count() - 1, frames.use_count() - 1, render.use_count() - 1, process.use_count() - 1,
            encoded.use_count() - 1};
  }
};

// The kinds of call, in the order of Listeners::snapshot.
constexpr const char* kKinds[] = {"delegate",
                                  "volume report",
                                  "remote user report",
                                  "captured frame",
                                  "processed frame",
                                  "remote user frame",
                                  "mixed-play frame",
                                  "mixed-all frame",
                                  "local render",
                                  "remote render",
                                  "process delegate",
                                  "encoded data"};

// Nothing of `before` changed in `after`.
void ExpectNoCallSince(const std::vector<int64_t>& before, const std::vector<int64_t>& after) {
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i], after[i]) << kKinds[i] << " reached a listener of the object that is gone";
  }
}

class HandoverListenerTest : public HandoverInRoomTest {
 protected:
  // Registers every listener on the current object, which captures,
  // previews and enters the room; true once the local paths reached them.
  bool attach(Listeners& l) {
    cloud_->setDelegate(l.host);
    cloud_->setAudioFrameDelegate(l.frames);
    EXPECT_EQ(0, cloud_->setLocalVideoRenderDelegate(l.render, 1, 2));
    EXPECT_EQ(0, cloud_->setLocalVideoProcessDelegete(l.process, 1, 2));
    cloud_->setEncodedDataProcessingListener(l.encoded);
    cloud_->enableAudioVolumeEvaluation(300);
    cloud_->startLocalAudio(1);
    cloud_->startLocalPreview(true, std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640)));
    if (!enter(*cloud_, kRoom)) return false;
    mainUser_ = lastUserId_;
    return WaitUntil(
        [&] {
          return l.counts.host > 0 && l.host->volumes > 0 && l.counts.rawFrames > 0 && l.counts.processedFrames > 0 &&
                 l.counts.localRenders > 0 && l.counts.processed > 0;
        },
        kHandoverDeadline);
  }
  // The same on a sub room of the object in the object's own room, where it
  // hears and sees the object's user; true once those reports and pictures
  // reached its listeners.
  bool attachSub(Listeners& l, KIVOCloudImpl& sub) {
    sub.setDelegateQueue(hostQueue_);
    sub.setDelegate(l.host);
    sub.setAudioFrameDelegate(l.frames);
    EXPECT_EQ(0, sub.setRemoteVideoRenderDelegate(mainUser_, l.render, 1, 2));
    sub.setEncodedDataProcessingListener(l.encoded);
    sub.enableAudioVolumeEvaluation(300);
    if (!enter(sub, kRoom)) return false;
    sub.startRemoteView(mainUser_, std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640)));
    return WaitUntil([&] { return l.host->remote > 0 && l.host->volumes > 0 && l.counts.remoteRenders > 0; },
                     kHandoverDeadline);
  }
  // A remote user for the object: a sub room of its own in the same room
  // takes the object's microphone and camera over and publishes them as its
  // user, whom the object hears and sees through its listeners; true once
  // that user's frames and pictures reached them.
  bool hearRemoteUser(Listeners& l, std::shared_ptr<KIVOCloudImpl>& sub) {
    sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    if (!sub || !enter(*sub, kRoom)) return false;
    const std::string remote = lastUserId_;
    EXPECT_EQ(0, cloud_->setRemoteVideoRenderDelegate(remote, l.render, 1, 2));
    sub->muteLocalAudio(false);
    sub->muteLocalVideo(false);
    cloud_->startRemoteView(remote, std::make_shared<KIVOView>(platform::CGRectMake(0, 0, 368, 640)));
    return WaitUntil(
        [&] {
          return l.host->remote > 0 && l.counts.remoteFrames > 0 && l.counts.mixedPlayFrames > 0 &&
                 l.counts.remoteRenders > 0;
        },
        kHandoverDeadline);
  }
  // Waits until the object (or sub room) `gone` pointed to is destroyed and
  // everything it posted ran.
  void waitGone(const std::weak_ptr<KIVOCloudImpl>& gone) {
    ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }, kHandoverDeadline)) << "the object was not released";
    settleAll();
  }

  static constexpr uint32_t kRoom = 6301;
  std::string mainUser_;
};

TEST_F(HandoverListenerTest, NoListenerOfADestroyedObjectIsHeldOrCalled) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left then destroyed" : "destroyed without leaving");
    Listeners first;
    ASSERT_TRUE(attach(first)) << "the first object's listeners were not all called";
    std::weak_ptr<KIVOCloudImpl> previous = cloud_;
    cloud_->stopLocalPreview();
    replaceObject(leave);
    waitGone(previous);
    EXPECT_EQ((std::array<long, 5>{0, 0, 0, 0, 0}), first.heldByTheLibrary())
        << "references held to the host, frame, render, process and encoded-data listeners after the object";
    const std::vector<int64_t> before = first.snapshot();

    Listeners next;
    ASSERT_TRUE(attach(next)) << "the next object's listeners were not all called";
    // A few more volume reports of the next object.
    const int64_t nextVolumes = next.host->volumes;
    ASSERT_TRUE(WaitUntil([&] { return next.host->volumes >= nextVolumes + 3; }, kHandoverDeadline));
    ExpectNoCallSince(before, first.snapshot());
    cloud_->stopLocalPreview();
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
}

// The same with a remote user the object hears and sees (remote user and
// mixed-play frames, remote pictures), destroyed with the sub room that
// publishes as that user still in the room.
TEST_F(HandoverListenerTest, NoListenerOfADestroyedObjectHearingARemoteUserIsHeldOrCalled) {
  Listeners first;
  ASSERT_TRUE(attach(first)) << "the first object's listeners were not all called";
  std::shared_ptr<KIVOCloudImpl> publisher;
  ASSERT_TRUE(hearRemoteUser(first, publisher)) << "the remote user's frames did not reach the first object";
  std::weak_ptr<KIVOCloudImpl> previous = cloud_, previousSub = publisher;
  publisher.reset();
  cloud_->stopLocalPreview();
  replaceObject(false);
  waitGone(previous);
  waitGone(previousSub);
  EXPECT_EQ((std::array<long, 5>{0, 0, 0, 0, 0}), first.heldByTheLibrary())
      << "references held to the host, frame, render, process and encoded-data listeners after the object";
  const std::vector<int64_t> before = first.snapshot();

  Listeners next;
  ASSERT_TRUE(attach(next)) << "the next object's listeners were not all called";
  ASSERT_TRUE(hearRemoteUser(next, publisher)) << "the remote user's frames did not reach the next object";
  const int64_t frames = next.counts.remoteFrames;
  ASSERT_TRUE(WaitUntil([&] { return next.counts.remoteFrames >= frames + 10; }, kHandoverDeadline));
  ExpectNoCallSince(before, first.snapshot());
  publisher.reset();
  cloud_->stopLocalPreview();
  cloud_->stopLocalAudio();
  replaceObject(true);
}

// A sub room's listeners end with the sub room, destroyed by destroySubCloud
// or let go, while its main object and a next sub room run on.
TEST_F(HandoverListenerTest, NoListenerOfADestroyedSubRoomIsHeldOrCalled) {
  Listeners main;
  ASSERT_TRUE(attach(main)) << "the object's listeners were not all called";
  for (const bool destroySubCloud : {true, false}) {
    SCOPED_TRACE(destroySubCloud ? "destroySubCloud" : "let go");
    Listeners first;
    auto sub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(sub);
    ASSERT_TRUE(attachSub(first, *sub)) << "the sub room's listeners were not all called";
    std::weak_ptr<KIVOCloudImpl> gone = sub;
    if (destroySubCloud) cloud_->destroySubCloud(sub);
    sub.reset();
    waitGone(gone);
    EXPECT_EQ((std::array<long, 5>{0, 0, 0, 0, 0}), first.heldByTheLibrary())
        << "references held to the host, frame, render, process and encoded-data listeners after the sub room";
    const std::vector<int64_t> before = first.snapshot();

    Listeners next;
    auto nextSub = std::static_pointer_cast<KIVOCloudImpl>(cloud_->createSubCloud());
    ASSERT_TRUE(nextSub);
    ASSERT_TRUE(attachSub(next, *nextSub)) << "the next sub room's listeners were not all called";
    const int64_t renders = next.counts.remoteRenders;
    ASSERT_TRUE(WaitUntil([&] { return next.counts.remoteRenders >= renders + 10; }, kHandoverDeadline));
    ExpectNoCallSince(before, first.snapshot());
    cloud_->destroySubCloud(nextSub);
    nextSub.reset();
    settleAll();
  }
}

}  // namespace
}  // namespace kivo::api
