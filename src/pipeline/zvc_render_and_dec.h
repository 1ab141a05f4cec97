// ZVCRenderAndDec: the controller of one remote user's received media. Its
// audio half registers the user's playout and jitter-buffer callbacks in the
// audio engine, turns them into calls of its delegates and into events,
// passes the engine's retransmission requests to the user's remote audio
// stream, and sets the user's playout volume. Its video half owns the
// stream's decoder front (made, restarted and replaced here; frames reach it
// from the jitter buffer through the sink registry), consumes the decoded
// pictures and the decoder's events, publishes size, first-picture and error
// values and asks its delegate for key frames (at most once per 3000 ms).
// Each decoded picture goes to pending snapshots, to the host's custom
// renderer and, unless that renderer consumed it, to the bound view
// (ZVCRenderView inside a host ZVView), after an optional lag measurement
// from a time code painted into the picture's first row.
//
// Threading: the room object calls the operations from its engine queue.
// Decoded pictures and decoder events arrive on the decode queue; the video
// fields they change are atomics or guarded by videoMutex_. renderToView and
// removeRender run on the main queue (posted there from other threads); the
// bound view is read under viewMutex_ from any thread.
// The two audio adapters are called on the audio engine's threads; they
// only lock the weak controller and forward, so the playout path allocates
// nothing and takes no lock beyond the weak lock. The delegates are held
// weakly and may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_module.h"
#include "net/json/json.h"
#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"
#include "video/codec/zvc_video_utils.h"
#include "video/codec/zvi_notify_delegate.h"
#include "video/codec/zvs_frame.h"
#include "video/codec/zvi_video_decoder.h"

namespace zvmorvik {

class ZVCRenderAndDec;
class ZVCRenderStats;
class ZVCRenderView;
class ZVCSnapshotManager;
class ZVCVideoDecoder;
class ZVView;

// The host's custom renderer of one remote stream (decode queue). Both
// forms are optional: the one-argument form answers nothing ("not
// implemented") unless overridden, and only then is the four-argument form
// called. Overriding one form hides the other: add
// `using ZVICustomRenderDelegate::onCustomRender;`.
class ZVICustomRenderDelegate {
 public:
  virtual ~ZVICustomRenderDelegate() = default;
  // true: the host drew the picture and the view gets nothing.
  virtual std::optional<bool> onCustomRender(const kivo::platform::CVPixelBufferRef& /*pixelBuffer*/) {
    return std::nullopt;
  }
  // The picture, its rotation in quarter turns and its presentation time
  // (ms); the answer is not used. With a bound view the sample buffer is a
  // copy of the controller's record.
  virtual bool onCustomRender(ZVCRenderAndDec* /*controller*/,
                              const kivo::platform::CMSampleBufferRef& /*sampleBuffer*/, int64_t /*rotation*/,
                              uint64_t /*pts*/) {
    return false;
  }
};

// The room object's side of a controller: key-frame requests for the user
// (decimal tiny id) and stream type.
class ZVIRenderAndDecDelegate {
 public:
  virtual ~ZVIRenderAndDecDelegate() = default;
  virtual void onRequestKeyFrame(const std::string& /*userId*/, int32_t /*streamType*/) {}
};

namespace audio {
class AudioEngine;
}  // namespace audio

// Receiver of one user's playout PCM (the playout thread).
class ZVIRemoteAudioStreamDelegate {
 public:
  virtual ~ZVIRemoteAudioStreamDelegate() = default;
  virtual void onRemoteStreamPlayoutData(AudioFrame* frame, const std::string& userId) = 0;
};

// Receiver of one user's jitter-buffer events (the audio engine's threads).
class ZVIRemoteAudioEventDelegate {
 public:
  virtual ~ZVIRemoteAudioEventDelegate() = default;
  virtual void onNotifyJitterBufferEvent(int32_t code, const std::string& userId) = 0;
};

// The host side's receiver of a user's PCM. `pcm` and `extraData` are valid
// only during the call (playout thread): copy what is kept.
class ZVIAudioPlayDataDelegate {
 public:
  virtual ~ZVIAudioPlayDataDelegate() = default;
  virtual void onAudioPlayData(std::span<const uint8_t> pcm, uint32_t timeStamp, int32_t sampleRate,
                               int32_t channels, std::span<const uint8_t> extraData) = 0;
};

// The engine's playout listener of one user; forwards to the controller.
class KIVORemoteAudioStreamDataCallback : public audio::RemoteAudioStreamDataCallback {
 public:
  explicit KIVORemoteAudioStreamDataCallback(std::weak_ptr<ZVIRemoteAudioStreamDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  void OnRemoteStreamPlayoutData(AudioFrame* frame, const std::string& user_id) override;

 private:
  std::weak_ptr<ZVIRemoteAudioStreamDelegate> delegate_;
};

// The engine's jitter-buffer listener of one user: first play, stall begin
// and stall end go to the controller as 2026, 2024 and 2025; retransmission
// requests go to the remote audio stream registered in the sink registry
// under SINK_AUDIO_SEND_ARQ_REQUEST for (user id, stream id 1), cached
// weakly. OnRequestNack runs with the jitter buffer's mutex held: the
// stream only posts to its own loop.
class KIVORemoteAudioEventCallback : public audio::AudioJitterBufferCallback {
 public:
  static constexpr int32_t kEventFirstPlay = 2026;
  static constexpr int32_t kEventBlockBegin = 2024;
  static constexpr int32_t kEventBlockEnd = 2025;

  explicit KIVORemoteAudioEventCallback(std::weak_ptr<ZVIRemoteAudioEventDelegate> delegate = {})
      : delegate_(std::move(delegate)) {}
  void OnAudioFirstPlay(const std::string& user_id) override;
  void OnAudioBlockBegin(const std::string& user_id) override;
  void OnAudioBlockEnd(const std::string& user_id) override;
  void OnRequestNack(const std::string& user_id, const std::vector<uint32_t>& seqs) override;

 private:
  void notify(int32_t code, const std::string& user_id);

  std::weak_ptr<ZVIRemoteAudioEventDelegate> delegate_;
  std::mutex sinkMutex_;  // the jitter buffers of one user may call from two threads
  std::weak_ptr<SinkManager::ISink> sink_;
};

class ZVCRenderAndDec : public ZVCModule,
                        public ZVIRemoteAudioStreamDelegate,
                        public ZVIRemoteAudioEventDelegate,
                        public ZVINotifyDelegate,
                        public ZVIVideoDecoderDelegate,
                        public std::enable_shared_from_this<ZVCRenderAndDec> {
 public:
  static constexpr const char* kDecodeQueueName = "com.kivo.render.VideoDecoderQueue";
  static constexpr int32_t kBlockThresholdMs = 800;
  static constexpr int64_t kKeyFrameRequestIntervalMs = 3000;
  static constexpr int64_t kMaxDecoderCacheFrames = 61;
  // The app's H.265 decoder factory (null when none is set); the public
  // API installs where to read it from.
  using DecoderFactoryProvider = std::function<std::shared_ptr<ZVMorvikDecoderFactoryInterface>()>;
  static void setDecoderFactoryProvider(DecoderFactoryProvider provider);
  static std::shared_ptr<ZVMorvikDecoderFactoryInterface> getCurrentDecoderFactory();

  // Made with std::make_shared, then init().
  ZVCRenderAndDec();
  ~ZVCRenderAndDec() override;
  ZVCRenderAndDec(const ZVCRenderAndDec&) = delete;
  ZVCRenderAndDec& operator=(const ZVCRenderAndDec&) = delete;

  // Creates the render statistics, the decode queue and both audio adapters
  // and observes the app's background and foreground notices.
  void init();
  // The remote user's tiny id in decimal: the module id, the engine's user
  // id and the decoder's user id (posted to the decode queue).
  void setID(const std::string& id);

  // Registers the user's two callbacks and starts its playout in the
  // session; `realTime` selects the engine's real-time jitter buffers.
  int32_t startForRealTimePlay(bool realTime);
  // Stops the user's playout in the session and empties both callbacks.
  void stopKeepLastFrame(bool keep);
  void stop();

  // ---- video ----
  // A fresh decoder for video only / release it.
  void startVideo();
  void stopVideo();
  // Nothing when a decoder exists: type 1 (hardware) when hardware decoding
  // is wanted or the stream is H.265 without an app factory, else 2.
  void createDecoder();
  void releaseDecoder();
  void setEnableSortFrame(bool enable);
  void setEnableVideoHWAcceleration(bool enable);
  // 2 asks for I420 pictures, anything else NV12.
  void setPixelFormat(int64_t format);
  void setStreamType(int32_t type);
  int32_t streamType() const { return streamType_; }
  void setRotation(int64_t rotation);
  int64_t rotation() const { return rotation_; }
  // 0 fill, 1 fit; given to the view.
  void setRenderMode(int64_t mode);
  int64_t renderMode() const { return renderMode_; }
  void enableMirror(bool mirror);
  bool isMirrorEnabled() const { return isMirrorEnabled_; }
  // Switching lag detection off writes -1 to status 6014.
  void setEnableLagDetection(bool enable);
  bool enableLagDetection() const { return enableLagDetection_; }

  // Binds a new ZVCRenderView inside `view` at subview `index` (main queue;
  // posted there from other threads). The old view is removed first; a
  // null view only removes it.
  void renderToView(const std::shared_ptr<ZVView>& view, int64_t index);
  // Removes the bound view (main queue; posted there from other threads).
  void removeRender();
  std::shared_ptr<ZVCRenderView> renderView();
  void setCustomRenderDelegate(std::weak_ptr<ZVICustomRenderDelegate> delegate);

  // Source 1: the view's shown picture (null at once without a view); any
  // other source: the next decoded picture. The completion may run on any
  // thread.
  using SnapshotCompletion = std::function<void(std::shared_ptr<ZVCImage>)>;
  void snapshotFrom(uint32_t sourceType, SnapshotCompletion completion);
  std::shared_ptr<ZVCSnapshotManager> snapshotManager();

  // The lag in ms between now (UTC time of day) and the time code painted
  // as 24 blocks across the first luma row of `width` bytes (bit i, most
  // significant first, is the top bit of the byte at width/48 + i *
  // (width/24); the code counts 10 ms units of the day). Nothing for a null
  // row or a row narrower than 48 bytes. Reads only bytes [0, width).
  static std::optional<int64_t> findLagFromBuffer(const uint8_t* buffer, size_t width);
  // Writes that time code (the sender's side, for tests and tools).
  static void paintTimeCode(uint8_t* buffer, size_t width, uint64_t utcMs);
  bool enableSortFrame() const { return enableSortFrame_; }
  bool enableVideoHWAcceleration() const { return enableVideoHWAcceleration_; }
  int64_t pixelFormat() const { return pixelFormat_; }
  bool isH265() const { return isH265_; }
  int32_t onRequestVideoDecoderCacheNum();
  // A frame handed over directly: while a drawable view is bound it
  // switches the decoder to the frame's codec and prepares it (the decoder
  // front takes frames only from its sink, so the frame itself is refused).
  void onNALAvaliable(const ZVSFramePtr& frame);
  void pushNAL(const ZVSFramePtr& /*frame*/) {}
  // Passes a key-frame request on, at most once per 3000 ms.
  void requestKeyFrame();
  void setDelegate(std::weak_ptr<ZVIRenderAndDecDelegate> delegate);
  std::shared_ptr<ZVCVideoDecoder> videoDecoder();
  // Width and height of the last decoded picture (0 x 0 without decoder).
  std::pair<double, double> videoSize();
  int64_t frameDecErrCount() const { return frameDecErrCount_; }

  // ZVIVideoDecoderDelegate (decode queue).
  void onDecodeFrame(const kivo::platform::CMSampleBufferRef& sampleBuffer, int64_t frameType, int64_t codec,
                     uint64_t frameIndex, uint64_t pts, uint64_t dts, uint8_t rotation, uint64_t errorCode) override;

  void setVolume(int32_t volume);
  void setMuteInSpeaker(bool mute);
  uint32_t volumeLevel();
  void setAudioCallbackDataFormat(const audio::DataCallbackFormat* format);
  static audio::AudioEngine* audioEngine();
  // 1 earpiece, any other value speaker.
  static void setAudioMode(int64_t mode);

  // Read-backs of this user's status values.
  int32_t audioCacheDuration();
  int32_t videoCacheDuration();
  int32_t videoCacheFrameCount();
  int32_t videoDecCacheFrameCount();
  int32_t avPlayInterval();
  int32_t avNetRecvInterval();
  int32_t audioJitter();
  float cacheThreshold();
  int32_t videoGop() { return 0; }
  // "0|<2019>,<2020>|48000,2", also kept as the last text.
  std::string audioInfo();
  void setAudioInfo(const std::string& info);

  // ZVIRemoteAudioStreamDelegate (playout thread).
  void onRemoteStreamPlayoutData(AudioFrame* frame, const std::string& userId) override;
  // ZVIRemoteAudioEventDelegate.
  void onNotifyJitterBufferEvent(int32_t code, const std::string& userId) override;
  // ZVINotifyDelegate: handles the decoder's events (2020, 2021/2022, 2023,
  // 2101, -2304) and passes events on with "ID" = the module id.
  void onNotifyEvent(int32_t eventId, const json::Object& params) override;

  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  void setAudioPlayDataDelegate(std::weak_ptr<ZVIAudioPlayDataDelegate> delegate);
  void setSessionId(int64_t sessionId) { sessionId_ = sessionId; }
  int64_t sessionId() const { return sessionId_; }
  void setStreamFormat(int32_t format) { streamFormat_ = format; }
  int32_t streamFormat() const { return streamFormat_; }
  bool isPlaying() const { return isPlaying_; }
  int32_t volume() const { return volume_; }
  bool muteInSpeaker() const { return muteInSpeaker_; }
  const std::shared_ptr<ZVCRenderStats>& renderStats() const { return renderStats_; }
  const std::shared_ptr<kivo::platform::DispatchQueue>& decodeQueue() const { return decodeQueue_; }
  const std::shared_ptr<KIVORemoteAudioStreamDataCallback>& playoutCallback() const {
    return playoutCallback_;
  }
  const std::shared_ptr<KIVORemoteAudioEventCallback>& audioEventCallback() const {
    return audioEventCallback_;
  }

 private:
  void onAppDidEnterBackground();
  void onAppWillEnterForeground();
  void passOn(int32_t eventId, const json::Object& params);
  void updateDecoderUserId(const std::string& id);
  void restartDecoderAfterError();
  void requestKeyFrameNow();
  void renderToViewInternal(const std::shared_ptr<ZVView>& view, int64_t index);
  void removeRenderInternal();
  // Steps of a decoded picture after the size check: custom renderer, first
  // picture, view or statistics.
  void presentPicture(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint8_t frameRotation, uint64_t pts,
                      const std::string& id, uint16_t type);
  void measureLag(const kivo::platform::CVPixelBufferRef& image);

  // Video state.
  std::atomic<bool> isH265_{false};
  std::atomic<int64_t> rotation_{0};
  std::atomic<bool> enableSortFrame_{true};
  std::atomic<bool> enableVideoHWAcceleration_{false};
  std::atomic<int64_t> pixelFormat_{0};
  std::atomic<int32_t> streamType_{2};
  std::atomic<int64_t> lastReqKeyFrameMS_{0};
  std::atomic<int64_t> frameDecErrCount_{0};
  std::atomic<bool> firstRender_{false};
  std::atomic<int64_t> renderMode_{0};
  std::atomic<bool> isMirrorEnabled_{false};
  std::atomic<bool> enableLagDetection_{false};
  std::atomic<std::weak_ptr<ZVIRenderAndDecDelegate>> delegate_;
  std::atomic<std::weak_ptr<ZVICustomRenderDelegate>> customRenderDelegate_;
  std::mutex viewMutex_;
  std::shared_ptr<ZVCRenderView> renderView_;            // under viewMutex_
  std::shared_ptr<ZVCSnapshotManager> snapshotManager_;  // under viewMutex_
  std::mutex videoMutex_;
  // Held while a decoder is made or released (the engine queue and the
  // main queue both do), so two makers never open two decoders.
  std::mutex decoderLifeMutex_;
  std::shared_ptr<ZVCVideoDecoder> videoDecoder_;  // under videoMutex_
  double videoWidth_ = 0;                          // under videoMutex_
  double videoHeight_ = 0;                         // under videoMutex_

  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> muteInSpeaker_{false};
  std::atomic<int32_t> volume_{0};
  std::atomic<int32_t> streamFormat_{0};
  std::atomic<int64_t> sessionId_{0};
  std::mutex infoMutex_;
  std::string audioInfo_;  // under infoMutex_
  std::atomic<std::weak_ptr<ZVINotifyDelegate>> notifyDelegate_;
  std::atomic<std::weak_ptr<ZVIAudioPlayDataDelegate>> audioPlayDataDelegate_;
  std::shared_ptr<ZVCRenderStats> renderStats_;
  std::shared_ptr<kivo::platform::DispatchQueue> decodeQueue_;
  std::shared_ptr<KIVORemoteAudioStreamDataCallback> playoutCallback_;
  std::shared_ptr<KIVORemoteAudioEventCallback> audioEventCallback_;
  std::vector<uint64_t> observers_;
};

}  // namespace zvmorvik
