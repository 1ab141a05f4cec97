// Screen capture on the local stream: in-app recording through the shared
// screen recorder (frames into the custom-capture road) and the broadcast
// extension through the screen-share tunnel (its frames leave as this
// controller's output, its PCM is mixed into the published audio).
#include <cmath>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_media_stream_ipc_tunnel.h"
#include "platform/device_state.h"
#include "platform/screen_recorder.h"

// It has to be a macro, because __FILE__, __LINE__ and __func__ must expand at the logging call; a
// helper function would log its own position instead.
#define SCREEN_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

using kivo::platform::CMSampleBufferRef;
using kivo::platform::DispatchQueue;
using kivo::platform::ZVRecorderError;
using kivo::platform::ZVScreenRecorder;

namespace {

constexpr int64_t kEventScreenCaptureStartFailed = -1308;
constexpr int64_t kEventScreenRecorderError = -7001;
constexpr int64_t kScreenCaptureTries = 3;
// Delay before a failed recorder start is tried again. With three tries the waits follow the runs
// with 3, 2 and 1 left, so the start-failed event comes out about three seconds after the first
// failure, plus the recorder's own time.
constexpr int64_t kRetryDelayMs = 1000;
// Pause-word bits that pause the extension (the background bit does not).
constexpr uint64_t kTunnelPauseMask =
    ZVCCaptureAndEnc::kVideoPauseMuted | ZVCCaptureAndEnc::kVideoPauseScreenCapture | ZVCCaptureAndEnc::kVideoPauseBroadcast;
// Extension PCM outside these bounds never reaches the mixer.
constexpr int32_t kMinMixRate = 8000;
constexpr int32_t kMaxMixRate = 192000;

// Keeps the low 16 bits without clamping: 1500 stays 1500, but 70000 becomes 4464. Values for the
// tunnel record have to fit 0 to 65535 before they get here.
uint16_t Cut16(int64_t v) { return static_cast<uint16_t>(v); }

// The side derived from the screen ratio, truncated to a multiple of 16.
uint16_t Aligned16(double v) { return Cut16((static_cast<int64_t>(v) / 16) * 16); }

}  // namespace

// Receives the screen recorder's notices and the tunnel's calls for the
// controller, which it holds weakly.
class ZVCCaptureAndEnc::ScreenReceiver : public kivo::platform::ZVScreenRecorderDelegate,
                                         public ZVCMediaStreamIPCTunnelDelegate {
 public:
  // The controller owns this receiver through screenReceiver_, so a strong pointer back would form
  // a cycle and neither object would be freed. Each callback locks the pointer for the length of
  // its call and does nothing once the controller is gone.
  explicit ScreenReceiver(std::weak_ptr<ZVCCaptureAndEnc> controller) : controller_(std::move(controller)) {}

  // An availability notice can arrive when nobody asked for a capture. The start method sorts that
  // out itself: it returns unless the launching flag is set, and again if a recording is already
  // marked.
  void screenRecorderDidChangeAvailability(ZVScreenRecorder* recorder) override {
    const bool available = recorder->isAvailable();
    SCREEN_LOG(kLevelInfo, "screenRecorder changeAvailability %d", available ? 1 : 0);
    if (auto c = controller_.lock(); c && available) c->startScreenCaptureWithRestRetryCount(kScreenCaptureTries);
  }
  // While a launch is pending, a stop notice is only logged, so it cannot tear down a start that
  // is still being retried. After the first sample has cleared the launching flag, the same notice
  // ends the capture as one not requested by the caller.
  void screenRecorderDidStopRecording(ZVScreenRecorder*, const std::optional<ZVRecorderError>& error) override {
    if (error) SCREEN_LOG(kLevelInfo, "screenRecorder didStop: %s", error->description.c_str());
    if (auto c = controller_.lock(); c && !c->isScreenRecordLaunching()) c->stopScreenCaptureInternal(false);
  }

  void tunnelOnReceivePacket(ZVCMediaStreamIPCTunnel*, const ZVSNALPacketPtr& packet) override {
    if (auto c = controller_.lock()) c->onTunnelPacket(packet);
  }
  void tunnelOnReceivePCMPacket(ZVCMediaStreamIPCTunnel*, const std::shared_ptr<ZVSAudioPacket>& packet) override {
    if (auto c = controller_.lock()) c->onTunnelPCMPacket(packet);
  }
  void onTunnelConnected(ZVCMediaStreamIPCTunnel*) override {
    if (auto c = controller_.lock()) c->onTunnelConnected();
  }
  void onTunnelDisconnected(ZVCMediaStreamIPCTunnel*, bool byUser) override {
    if (auto c = controller_.lock()) c->onTunnelDisconnected(byUser);
  }

 private:
  std::weak_ptr<ZVCCaptureAndEnc> controller_;
};

// Created on first use, since weak_from_this() yields an empty pointer until a shared_ptr owns the
// controller. The same receiver then serves both the recorder and the tunnel.
std::shared_ptr<ZVCCaptureAndEnc::ScreenReceiver> ZVCCaptureAndEnc::screenReceiver() {
  std::lock_guard<std::mutex> lock(screenMutex_);
  if (!screenReceiver_) screenReceiver_ = std::make_shared<ScreenReceiver>(weak_from_this());
  return screenReceiver_;
}

// ---- In-app recording ----

void ZVCCaptureAndEnc::startScreenCapture() {
  // The flag stays set from here until the first sample arrives or a stop clears it, so a second
  // start in that window changes nothing.
  if (isScreenRecordLaunching_.exchange(true)) return;
  startCustomCapture();
  if (auto beauty = beautyManager()) beauty->setBeautyStyleEnabled(false);
  ZVScreenRecorder& recorder = ZVScreenRecorder::sharedRecorder();
  // Set before the availability check, because the unavailable path depends on this delegate's
  // notice to get the capture going later.
  recorder.setDelegate(screenReceiver());
  // Unavailable: an availability change starts it.
  if (!recorder.isAvailable()) return;
  startScreenCaptureWithRestRetryCount(kScreenCaptureTries);
}

void ZVCCaptureAndEnc::startScreenCaptureWithRestRetryCount(int64_t retries) {
  // The recorder exists on every platform version this build runs on, so
  // the "needs a newer system" event (-1309) never arises here.
  if (!isScreenRecordLaunching_.load()) return;
  // The tries are used up. The stop that follows the event also closes the custom capture road and
  // turns the beauty style back on, both of which startScreenCapture changed before the first try.
  if (retries <= 0) {
    onNotifyEvent(kEventScreenCaptureStartFailed, json::Object());
    stopScreenCaptureInternal(false);
    return;
  }
  // Marks the recording before the asynchronous start, so a retry and an availability notice
  // arriving together cannot both start the recorder. The failure handler below must clear the
  // mark before it schedules a retry, or that retry would return here.
  if (isScreenRecording_.exchange(true)) return;
  // The recorder is shared by the whole process and may hold these handlers longer than the
  // controller lives, so they capture a weak pointer.
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  auto logFailure = [](const ZVRecorderError& error) {
    SCREEN_LOG(kLevelError, "startScreenCapture failed, code: %ld, msg: %s", static_cast<long>(error.code),
               error.description.c_str());
  };
  ZVScreenRecorder::sharedRecorder().startCapture(
      [weak, logFailure](const CMSampleBufferRef& buffer, int type, const std::optional<ZVRecorderError>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          json::Object params;
          params["EVT_MSG"] = json::Value(error->description);
          self->onNotifyEvent(kEventScreenRecorderError, params);
          logFailure(*error);
          self->stopScreenCaptureInternal(false);
          return;
        }
        // Samples of other types and buffers without ready data are not forwarded, yet they still
        // reach the line below and end the launching phase.
        if (type == kivo::platform::kScreenSampleVideo && buffer && buffer->dataReady) {
          self->sendScreenCaptureSampleBuffer(buffer);
        }
        self->isScreenRecordLaunching_.store(false);
      },
      [weak, logFailure, retries](const std::optional<ZVRecorderError>& error) {
        auto self = weak.lock();
        if (!self) return;
        // Success is reported here, while the launching flag waits for the first sample. A
        // recorder that starts but delivers nothing therefore still counts as launching.
        if (!error) {
          if (auto d = self->delegate()) d->onScreenShareStart();
          return;
        }
        logFailure(*error);
        self->isScreenRecording_.store(false);
        // A refusal by the user is final, so no retry follows. As the recording mark was cleared
        // just above, the stop does not send onScreenShareStop for a share that never started.
        if (error->code == kivo::platform::kScreenRecorderUserDeclined) {
          self->onNotifyEvent(kEventScreenCaptureStartFailed, json::Object());
          self->stopScreenCaptureInternal(false);
          return;
        }
        // The retry checks the launching flag again when it runs, so a stop during the delay
        // cancels it. Starting from 3, the recorder is tried with 3, 2 and 1 left, and the call
        // with 0 gives up.
        DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault)->After(kRetryDelayMs, [weak, retries] {
          if (auto again = weak.lock()) again->startScreenCaptureWithRestRetryCount(retries - 1);
        });
      });
}

void ZVCCaptureAndEnc::sendScreenCaptureSampleBuffer(const CMSampleBufferRef& buffer) {
  // Frame indexes count the in-app screen frames; the custom road stamps
  // the time.
  screenVideoFrameIndex_.fetch_add(1);
  sendVideoSampleBuffer(buffer);
}

void ZVCCaptureAndEnc::stopScreenCapture() { stopScreenCaptureInternal(true); }

void ZVCCaptureAndEnc::stopScreenCaptureInternal(bool byCaller) {
  // Cleared first, so a retry still waiting in the queue finds the flag down and returns. The rest
  // ends both kinds of capture: the tunnel and custom road as well as the in-app recorder.
  isScreenRecordLaunching_.store(false);
  stopListenReplayKit();
  stopCustomCapture();
  if (auto beauty = beautyManager()) beauty->setBeautyStyleEnabled(true);
  // The exchange lets one stop per recording notify the delegate, even when the recorder's own
  // stop notice arrives after the caller's stop. The argument is 1 for a stop by the caller and 0
  // otherwise.
  if (isScreenRecording_.exchange(false)) {
    if (auto d = delegate()) d->onScreenShareStop(byCaller ? 1 : 0);
  }
  ZVScreenRecorder::sharedRecorder().stopCapture([](const std::optional<ZVRecorderError>& error) {
    if (error) {
      SCREEN_LOG(kLevelError, "stopScreenCapture failed, code: %ld, msg: %s", static_cast<long>(error->code),
                 error->description.c_str());
    }
  });
}

void ZVCCaptureAndEnc::pauseScreenCapture() {
  // startEncoder refuses to start while this flag and the recording mark are both set. The pause
  // bit set next belongs to kTunnelPauseMask, so with a tunnel listening the change is also passed
  // on to the extension.
  isScreenRecordPaused_.store(true);
  setVideoPauseFlag(videoPauseFlag() | kVideoPauseScreenCapture);
  if (auto d = delegate()) d->onScreenSharePause(0);
}

void ZVCCaptureAndEnc::resumeScreenCapture() {
  isScreenRecordPaused_.store(false);
  // Clears this one bit and leaves the others. If the video is also muted, the masked word stays
  // non-zero and the extension remains paused.
  setVideoPauseFlag(videoPauseFlag() & ~kVideoPauseScreenCapture);
  if (auto d = delegate()) d->onScreenShareResume(0);
}

// ---- Broadcast extension ----

ZVC264TunnelEncodeParam ZVCCaptureAndEnc::replayKitParams(double videoWidth, double videoHeight, double screenWidth,
                                                          double screenHeight, int64_t homeOrientation, int64_t fps,
                                                          int64_t gop, int64_t bitrate, int64_t streamType) {
  ZVC264TunnelEncodeParam p;
  p.cmd = 0;  // the tunnel sets its own
  // The shorter video side is kept and the longer one follows the screen. A 720 x 1280 video on a
  // 390 x 844 screen has a ratio of about 0.462; 720 / 0.462 gives 1558, cut to 1552, so the size
  // is 720 x 1552. A 1280 x 720 video on the same bounds becomes 1552 x 720. A screen height of
  // zero gives ratio 0 and keeps the video's own size.
  const double ratio = screenHeight > 0 ? screenWidth / screenHeight : 0;
  if (videoWidth <= videoHeight) {
    p.width = Cut16(static_cast<int64_t>(videoWidth));
    p.height = ratio > 0 ? Aligned16(videoWidth / ratio) : Cut16(static_cast<int64_t>(videoHeight));
  } else {
    p.width = ratio > 0 ? Aligned16(videoHeight / ratio) : Cut16(static_cast<int64_t>(videoWidth));
    p.height = Cut16(static_cast<int64_t>(videoHeight));
  }
  p.orientation = ZVCTunnelImageOrientation(homeOrientation);
  p.fps = Cut16(fps);
  p.gop = Cut16(gop);
  p.bitrate = Cut16(bitrate);
  p.streamType = Cut16(streamType);
  return p;
}

ZVC264TunnelEncodeParam ZVCCaptureAndEnc::replayKitParams() {
  const kivo::platform::CGRect screen = kivo::platform::MainScreenBounds();
  return replayKitParams(videoWidth_.load(), videoHeight_.load(), screen.size.width, screen.size.height,
                         homeOrientation_.load(), videoFPS_.load(), videoEncodeGop_.load(), videoBitrate_.load(),
                         streamType_.load());
}

std::shared_ptr<ZVCMediaStreamIPCTunnel> ZVCCaptureAndEnc::nalTunnel() {
  // Returns a copy taken under the lock, so a caller can go on using the tunnel while another
  // thread stops listening.
  std::lock_guard<std::mutex> lock(screenMutex_);
  return nalTunnel_;
}

// True as soon as the tunnel object is in place, whether or not an extension has connected to it.
bool ZVCCaptureAndEnc::isListeningReplayKit() { return nalTunnel() != nullptr; }

void ZVCCaptureAndEnc::startListenReplayKitWithAppGroup(const std::optional<std::string>& appGroup) {
  if (nalTunnel()) return;
  // Besides feeding the stop notice, the mark keeps setVideoQosWithFps from changing the video
  // size during the share.
  isScreenRecording_.store(true);
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  // Used for two of the tunnel's callbacks. It clears the broadcast bit through setVideoPauseFlag,
  // so pausing and resuming go through the same flag-change handler as the other pause reasons.
  auto clearBroadcastBit = [weak](const std::string&) {
    if (auto self = weak.lock()) self->setVideoPauseFlag(self->videoPauseFlag() & ~kVideoPauseBroadcast);
  };
  auto tunnel = ZVCMediaStreamIPCTunnel::initWithAppGroup(
      appGroup, screenReceiver(), DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault), clearBroadcastBit,
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->setVideoPauseFlag(self->videoPauseFlag() | kVideoPauseBroadcast);
      },
      clearBroadcastBit,
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->stopBackgroundSend();
      });
  tunnel->setIsAnnexB(isAnnexB_.load());
  {
    std::lock_guard<std::mutex> lock(screenMutex_);
    nalTunnel_ = tunnel;
    screenCaptureReporter_ = createCoalescingOperationWithIntervals({1.0});
  }
  setHasCapture(true);
  // The frame rate is the difference between two running counts, so the baseline is reset together
  // with the new reporter.
  screenCaptureReportedTicks_.store(0);
  setTunnelVideoFlagHandler([weak](uint64_t oldFlag, uint64_t newFlag) {
    if (auto self = weak.lock()) self->onTunnelVideoFlagChanged(oldFlag, newFlag);
  });
  const ZVC264TunnelEncodeParam params = replayKitParams();
  std::string error;
  if (!tunnel->startListenWithParams(&params, &error)) {
    SCREEN_LOG(kLevelError, "NAL tunnel start failed: %s", error.c_str());
    // The recording mark stays set, as after any failed listen.
    tunnel->setDelegate({});
    std::lock_guard<std::mutex> lock(screenMutex_);
    // Dropping the tunnel lets a later start pass the check at the top of this method instead of
    // being taken for a second one.
    nalTunnel_.reset();
  }
}

void ZVCCaptureAndEnc::stopListenReplayKit() {
  std::shared_ptr<ZVCMediaStreamIPCTunnel> tunnel;
  {
    std::lock_guard<std::mutex> lock(screenMutex_);
    // The tunnel is taken out under the lock but stopped outside it, since the controller's tunnel
    // callbacks lock the same non-recursive mutex.
    tunnel = std::move(nalTunnel_);
  }
  setTunnelVideoFlagHandler(nullptr);
  if (tunnel) {
    // Detached before the stop, so stopping does not come back through the receiver as a
    // disconnect.
    tunnel->setDelegate({});
    tunnel->stop();
  }
  setHasCapture(false);
}

void ZVCCaptureAndEnc::pauseReplayKit() {
  if (auto tunnel = nalTunnel()) tunnel->pause();
}

void ZVCCaptureAndEnc::updateTunnelEncoderParams() {
  // Without a tunnel the setters' own work is all there is: the status
  // values are published with the push.
  auto tunnel = nalTunnel();
  if (!tunnel) return;
  const ZVC264TunnelEncodeParam params = replayKitParams();
  tunnel->updateEncoderParams(&params);
  setStatusStats();
}

void ZVCCaptureAndEnc::onTunnelVideoFlagChanged(uint64_t oldFlag, uint64_t newFlag) {
  auto tunnel = nalTunnel();
  // Compares just the masked bits, so a change of the background bit alone leaves the extension as
  // it is.
  if (!tunnel || (oldFlag & kTunnelPauseMask) == (newFlag & kTunnelPauseMask)) return;
  // Resumes when the last of the three bits goes. Clearing one of two set bits takes the other
  // branch again, where the isPaused_ check keeps the first pause time.
  if ((newFlag & kTunnelPauseMask) == 0) {
    resumeEncode();
    tunnel->resume();
    stopBackgroundSend();
  } else {
    // The pause time counts from here, as for any pause of the push (else
    // the pause sender would find it long over and stop the push at once).
    if (!isPaused_.load()) pauseTS_.store(static_cast<int64_t>(zvf_gettickcount()));
    pauseEncode();
    tunnel->pause();
    startBackgroundSend();
  }
}

void ZVCCaptureAndEnc::reportTunnelFrame() {
  std::lock_guard<std::mutex> lock(screenMutex_);
  if (!screenCaptureReporter_) return;
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  screenCaptureReporter_([weak](int64_t count) {
    auto self = weak.lock();
    if (!self) return;
    // The count keeps growing, so the frames since the last report are the difference: 145 after
    // 120 gives 25. With the reporter's interval of 1.0 this stands as frames per second.
    const auto fps = static_cast<double>(count - self->screenCaptureReportedTicks_.load());
    const auto key2 = static_cast<uint16_t>(self->streamType_.load());
    self->setStatusValue(fps, kStatusVideoFps, key2);
    self->setStatusValue(fps, kStatusPauseFps, key2);
    self->screenCaptureReportedTicks_.store(count);
  });
}

void ZVCCaptureAndEnc::onTunnelPacket(const ZVSNALPacketPtr& packet) {
  reportTunnelFrame();
  onEncNAL(packet);
}

void ZVCCaptureAndEnc::onTunnelPCMPacket(const std::shared_ptr<ZVSAudioPacket>& packet) {
  // Extension audio is dropped until local audio has delivered its first frame, here or in the
  // controller that owns the local audio.
  if (!packet || !localAudioStarted() || !audioSubStream_) return;
  // Channel counts other than 1 and 2, and rates no mixer handles, pass the
  // tunnel's own check but would corrupt the mix.
  if (packet->channelsPerSample < 1 || packet->channelsPerSample > 2 || packet->sampleRate < kMinMixRate ||
      packet->sampleRate > kMaxMixRate) {
    return;
  }
  // The frame borrows the packet's bytes for the call; the mixer copies them.
  AudioFrame frame(const_cast<uint8_t*>(packet->audioData.cdata()), static_cast<int>(packet->audioData.size()));
  frame.sample_rate = static_cast<uint32_t>(packet->sampleRate);
  frame.channels = static_cast<uint32_t>(packet->channelsPerSample);
  frame.bits_per_sample = static_cast<uint32_t>(packet->bitsPerChannel);
  // Counts two bytes per sample and divides by the channels, which the check above keeps at 1 or
  // 2. For example, 4096 bytes of stereo give 1024 samples per channel.
  frame.samples_per_channel = static_cast<uint32_t>(packet->audioData.size() / 2 / frame.channels);
  frame.timestamp_ms = static_cast<uint32_t>(zvf_generatePTS_ms());
  audioSubStream_->MixExternalAudioFrame(&frame);
  tunnelPCMMixed_.fetch_add(1);
}

void ZVCCaptureAndEnc::setLocalAudioController(std::weak_ptr<ZVCCaptureAndEnc> controller) {
  std::lock_guard<std::mutex> lock(screenMutex_);
  localAudioController_ = std::move(controller);
}

bool ZVCCaptureAndEnc::localAudioStarted() {
  // The microphone may be run by another controller, so its flag is asked when this one's is not
  // set. The mutex covers just the pointer copy, and the question is put after it is released.
  if (hasRecvFirstAudioFrame_.load()) return true;
  std::shared_ptr<ZVCCaptureAndEnc> owner;
  {
    std::lock_guard<std::mutex> lock(screenMutex_);
    owner = localAudioController_.lock();
  }
  return owner && owner.get() != this && owner->hasRecvFirstAudioFrame();
}

void ZVCCaptureAndEnc::onTunnelConnected() {
  // For the extension, the share starts when it connects, not when listening begins, and its audio
  // is published from the same moment.
  if (auto d = delegate()) d->onScreenShareStart();
  setAudioSubStreamPublishEnable(true);
}

void ZVCCaptureAndEnc::onTunnelDisconnected(bool byUser) {
  // The tunnel stays in nalTunnel_, so isListeningReplayKit() remains true after a disconnect;
  // stopListenReplayKit is what removes it.
  if (auto d = delegate()) d->onScreenShareStop(byUser ? 0 : 1);
  setAudioSubStreamPublishEnable(false);
}

void ZVCCaptureAndEnc::setAudioSubStreamPublishEnable(bool enable) {
  if (!audioSubStream_ || audioSubStream_->IsPublishEnable() == enable) return;
  audioSubStream_->EnableMixExternalAudioFrame(enable, false);
}

}  // namespace zvmorvik
