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
      mixedAllFrames{0}, localRenders{0}, processed{0}, encoded{0};
  int64_t total() const {
    return host + rawFrames + processedFrames + remoteFrames + mixedPlayFrames + mixedAllFrames + localRenders +
           processed + encoded;
  }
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
  std::atomic<int64_t> volumes{0};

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
  void onRenderVideoFrame(std::shared_ptr<KIVOVideoFrame>, std::optional<std::string>, int64_t) override {
    ++c_.localRenders;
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

  // How many references the library still holds to each.
  std::array<long, 5> heldByTheLibrary() const {
    return {host.use_count() - 1, frames.use_count() - 1, render.use_count() - 1, process.use_count() - 1,
            encoded.use_count() - 1};
  }
};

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
    return WaitUntil(
        [&] {
          return l.counts.host > 0 && l.host->volumes > 0 && l.counts.rawFrames > 0 && l.counts.processedFrames > 0 &&
                 l.counts.localRenders > 0 && l.counts.processed > 0;
        },
        kHandoverDeadline);
  }

  static constexpr uint32_t kRoom = 6301;
};

TEST_F(HandoverListenerTest, NoListenerOfADestroyedObjectIsHeldOrCalled) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left then destroyed" : "destroyed without leaving");
    Listeners first;
    ASSERT_TRUE(attach(first)) << "the first object's listeners were not all called";
    std::weak_ptr<KIVOCloudImpl> previous = cloud_;
    cloud_->stopLocalPreview();
    replaceObject(leave);
    ASSERT_TRUE(WaitUntil([&] { return previous.expired(); }, kHandoverDeadline)) << "the object was not released";
    settleAll();
    EXPECT_EQ((std::array<long, 5>{0, 0, 0, 0, 0}), first.heldByTheLibrary())
        << "references held to the host, frame, render, process and encoded-data listeners after the object";
    const int64_t host = first.counts.host, volumes = first.host->volumes, raw = first.counts.rawFrames,
                  processedFrames = first.counts.processedFrames, remote = first.counts.remoteFrames,
                  mixedPlay = first.counts.mixedPlayFrames, mixedAll = first.counts.mixedAllFrames,
                  renders = first.counts.localRenders, processed = first.counts.processed,
                  encoded = first.counts.encoded;

    Listeners next;
    ASSERT_TRUE(attach(next)) << "the next object's listeners were not all called";
    // A few more volume reports and statistics rounds of the next object.
    const int64_t nextVolumes = next.host->volumes;
    ASSERT_TRUE(WaitUntil([&] { return next.host->volumes >= nextVolumes + 3; }, kHandoverDeadline));
    EXPECT_EQ(host, first.counts.host) << "the previous object's delegate was called";
    EXPECT_EQ(volumes, first.host->volumes) << "the previous object's delegate got volume reports";
    EXPECT_EQ(raw, first.counts.rawFrames) << "captured frames reached the previous object's frame delegate";
    EXPECT_EQ(processedFrames, first.counts.processedFrames)
        << "processed frames reached the previous object's frame delegate";
    EXPECT_EQ(remote, first.counts.remoteFrames);
    EXPECT_EQ(mixedPlay, first.counts.mixedPlayFrames);
    EXPECT_EQ(mixedAll, first.counts.mixedAllFrames);
    EXPECT_EQ(renders, first.counts.localRenders) << "the preview reached the previous object's render delegate";
    EXPECT_EQ(processed, first.counts.processed) << "the preview reached the previous object's process delegate";
    EXPECT_EQ(encoded, first.counts.encoded) << "encoded data reached the previous object's listener";
    cloud_->stopLocalPreview();
    cloud_->stopLocalAudio();
    replaceObject(true);
  }
}

}  // namespace
}  // namespace kivo::api
