// ZVCRenderAndDec: the controller of one remote user's received media. This
// build carries its audio half: it registers the user's playout and
// jitter-buffer callbacks in the audio engine, turns them into calls of its
// delegates and into events, passes the engine's retransmission requests to
// the user's remote audio stream, and sets the user's playout volume.
//
// Threading: the room object calls the operations from its engine queue.
// The two audio adapters are called on the audio engine's threads; they
// only lock the weak controller and forward, so the playout path allocates
// nothing and takes no lock beyond the weak lock. The delegates are held
// weakly and may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_module.h"
#include "net/json/json.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

class ZVCRenderStats;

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
                        public std::enable_shared_from_this<ZVCRenderAndDec> {
 public:
  static constexpr const char* kDecodeQueueName = "com.kivo.render.VideoDecoderQueue";
  static constexpr int32_t kBlockThresholdMs = 800;

  // Made with std::make_shared, then init().
  ZVCRenderAndDec();
  ~ZVCRenderAndDec() override;
  ZVCRenderAndDec(const ZVCRenderAndDec&) = delete;
  ZVCRenderAndDec& operator=(const ZVCRenderAndDec&) = delete;

  // Creates the render statistics, the decode queue and both audio adapters
  // and observes the app's background and foreground notices.
  void init();
  // The remote user's tiny id in decimal: the module id and the engine's
  // user id.
  void setID(const std::string& id);

  // Registers the user's two callbacks and starts its playout in the
  // session; `realTime` selects the engine's real-time jitter buffers.
  int32_t startForRealTimePlay(bool realTime);
  // Stops the user's playout in the session and empties both callbacks.
  void stopKeepLastFrame(bool keep);
  void stop();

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
  // ZVINotifyDelegate: passes the event on with "ID" = the module id.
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
