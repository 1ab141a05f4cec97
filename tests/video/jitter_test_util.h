// Recording doubles around a video jitter buffer: the down stream's
// listener (with scripted remote audio), the decoder sink, the remote
// status listener, and captured log lines.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/sink/remote_av_status_listener.h"
#include "base/sink/zvc_sink_manager.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace kivo::test {

// Scripted audio position that RecordingListener copies field by field into the sync info it is
// asked for.
struct AudioState {
  uint32_t play = 0, received = 0, buffered = 0, target = 0;
};

class RecordingListener : public zvmorvik::ZVIVideoJitterBufferListener {
 public:
  void OnNotifyFrameOut(zvmorvik::ZVSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    out.push_back(frame);
  }
  void OnNotifyFrameDrop() override { ++drops; }
  void OnNotifyJitterReset() override { ++resets; }
  void OnGetRemoteAudioSyncInfo(const std::string& user, zvmorvik::audio::AudioSyncInfo& info) override {
    // The state is copied under the lock and info is filled after it is released. audio_fn runs
    // while the mutex is held, so it must not lock this listener's mutex itself.
    AudioState a;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sync_users.push_back(user);
      a = audio_fn ? audio_fn() : audio;
    }
    info.playing_timestamp_ms = a.play;
    info.received_timestamp_ms = a.received;
    info.buffered_duration_ms = a.buffered;
    info.target_delay_ms = a.target;
  }
  void OnNotifyRemoteAudioSyncDelay(const std::string&, uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    delays.push_back(ms);
  }

  std::mutex mutex;
  std::vector<zvmorvik::ZVSVideoFrame> out;
  std::vector<std::string> sync_users;
  std::vector<uint32_t> delays;
  AudioState audio;
  // When set, it is called anew for each request and replaces the fixed audio value, so a test can
  // let the audio clock move.
  std::function<AudioState()> audio_fn;
  // The two counters are atomic because their callbacks do not take the mutex.
  std::atomic<int> drops{0};
  std::atomic<int> resets{0};
};

class RecordingDecoder : public zvmorvik::ZVIVideoDecodeDataSink {
 public:
  void OnReceiveVideoFrame(zvmorvik::ZVSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
    // Runs after the frame is stored and still under the mutex. A callback may look at frames
    // directly, but calling Count() would lock the same non-recursive mutex again. It gets the
    // caller's frame, not the stored element.
    if (on_frame) on_frame(frame);
  }
  // Read without the mutex, so a test can change the answer while another thread is asking.
  int32_t OnRequestVideoDecoderCacheNum() override { return cached.load(); }
  void OnSetHWCacheFrameCount(uint32_t high, uint32_t low) override {
    std::lock_guard<std::mutex> lock(mutex);
    hw_counts.emplace_back(high, low);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

  std::mutex mutex;
  std::vector<zvmorvik::ZVSVideoFrame> frames;
  std::vector<std::pair<uint32_t, uint32_t>> hw_counts;
  std::function<void(zvmorvik::ZVSVideoFrame&)> on_frame;
  std::atomic<int32_t> cached{0};
};

class RecordingStatus : public zvmorvik::IRemoteAVStatusListener {
 public:
  struct Report {
    std::string user;
    int type, status, reason;
    // Compares all four fields, which lets a test compare a whole list of reports at once.
    bool operator==(const Report&) const = default;
  };
  void OnRemoteVideoStatusUpdated(std::string userId, KivoStreamType type, zvmorvik::ZVEAVStatusType status,
                                  zvmorvik::ZVEAVStatusChangeReason reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back({userId, static_cast<int>(type), status, reason});
  }
  void OnRemoteAudioStatusUpdated(std::string, zvmorvik::ZVEAVStatusType, zvmorvik::ZVEAVStatusChangeReason) override {}
  // Returns a copy made under the lock, so the caller can go through it while further reports
  // arrive.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }

  std::mutex mutex;
  std::vector<Report> reports;
};

// Registers `sink` as `kind` until destroyed.
template <class Interface>
class SinkRegistration {
 public:
  SinkRegistration(zvmorvik::SinkID kind, std::shared_ptr<Interface> sink, std::string user, unsigned long long stream)
      : kind_(kind), sink_(std::move(sink)), user_(std::move(user)), stream_(stream) {
    // Uses the members, because the sink and user parameters have already been moved from at this
    // point.
    zvmorvik::ZVCSinkManager::Instance()->Reg(kind_, sink_, user_, stream_, 0);
  }
  // Unregisters with the same four values that were registered. The sink_ member is released only
  // after this body, so the sink outlives its registration.
  ~SinkRegistration() { zvmorvik::ZVCSinkManager::Instance()->Unreg(kind_, sink_, user_, stream_); }

 private:
  zvmorvik::SinkID kind_;
  std::shared_ptr<Interface> sink_;
  std::string user_;
  unsigned long long stream_;
};

// A frame of `bytes` counting bytes; pid, dts and pts as given.
zvmorvik::ZVSVideoFrame MakeFrame(uint64_t pid, uint32_t dts, uint32_t pts, int32_t type, size_t bytes = 64);

// Log lines seen through the log hook while an instance lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(const std::string& text);
  int Count(const std::string& text);
};

}  // namespace kivo::test
