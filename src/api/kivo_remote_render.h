// The parts of a remote stream controller that the user record needs: it
// takes a weakly held receiver of the user's decoded PCM. Controllers call
// the receiver on their playout thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zvmorvik {
class ZVView;
struct ZVCImage;
}  // namespace zvmorvik

namespace kivo::api {

class KIVORenderAndDecDelegate;

class KIVOAudioPlayDataDelegate {
 public:
  virtual ~KIVOAudioPlayDataDelegate() = default;
  virtual void onAudioPlayData(std::span<const uint8_t> pcm, uint64_t timeStamp,
                               int32_t sampleRate, int32_t channels,
                               std::span<const uint8_t> extraData) = 0;
};

class KIVORemoteStreamRender {
 public:
  virtual ~KIVORemoteStreamRender() = default;
  virtual void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate> delegate) = 0;
  // Leaving a room: the room object first drops itself as the controller's
  // event receiver (an empty pointer), then stops it.
  virtual void clearNotifyDelegate() {}
  virtual void stop() {}
  // Video settings the room object applies to each new controller.
  virtual void setRotation(int64_t /*rotation*/) {}
  virtual void setRenderMode(int64_t /*mode*/) {}
  virtual void setEnableFrameSort(bool /*enable*/) {}
  virtual void setEnableVideoHWAcceleration(bool /*enable*/) {}
  virtual void setVideoBlockThreshold(int64_t /*thresholdMs*/) {}
  // This user's playout volume (0 and up) and its last measured level.
  virtual void setVolume(int32_t /*volume*/) {}
  virtual uint32_t volumeLevel() { return 0; }
  // Member tracking: the remote user (tiny id in decimal), playout start,
  // the user's speaker mute, the subscribed video type (KivoStreamType) and
  // its start and stop, the period statistics and the status reports.
  virtual void setID(const std::string& /*id*/) {}
  virtual int32_t startForRealTimePlay(bool /*realTime*/) { return 0; }
  virtual void setMuteInSpeaker(bool /*mute*/) {}
  virtual void setStreamType(int32_t type) { streamType_ = type; }
  virtual int32_t streamType() const { return streamType_; }
  virtual void startVideo() {}
  virtual void stopVideo() {}
  virtual void resetPeriodStatistics() {}
  virtual void enableReport(bool /*enable*/) {}
  virtual void updateLoadInfo() {}
  // Restarts the stall statistics of the current report period (after a
  // reconnection, so a reconnect's gap does not count as a stall).
  virtual void resetPeriodFeelingStatistics() {}
  // Views (main queue): draws into a render view inserted into `view` at
  // `index` of its subviews; removeRender takes it out again.
  virtual void renderToView(const std::shared_ptr<zvmorvik::ZVView>& /*view*/, int64_t /*index*/) {}
  virtual void removeRender() {}
  virtual bool isPlaying() const { return false; }
  virtual void enableMirror(bool /*mirror*/) {}
  // The host renders this user itself: decoded pictures go to `receiver`
  // (held weakly) in `pixelFormat` (1 the decoder's native output, 2 planar
  // I420).
  virtual void setCustomRenderReceiver(std::weak_ptr<KIVORenderAndDecDelegate> /*receiver*/) {}
  virtual void setPixelFormat(int64_t /*format*/) {}
  // A picture of this stream (source 1 the shown view, others the next
  // decoded picture); the completion may run on any thread. False when no
  // controller takes the request (the completion is then not called).
  virtual bool snapshotFrom(uint32_t /*sourceType*/,
                            std::function<void(std::shared_ptr<zvmorvik::ZVCImage>)> /*completion*/) {
    return false;
  }

 private:
  int32_t streamType_ = 2;
};

}  // namespace kivo::api
