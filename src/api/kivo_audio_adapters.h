// The small adapters through which the audio engine reports to the room
// object, and the table that decides which engine events and warnings reach
// the room's notification path.
//
// The engine holds every listener weakly and the room object owns each
// adapter through a shared pointer; each adapter in turn holds its receiver
// (the room object) weakly. Threading: the adapters run on the engine thread
// that raised the report (event notifier, audio I/O thread, mixing or dump
// thread), take a strong reference for the call and do nothing once the
// receiver is gone. They never lock, log per frame or allocate on the data
// path. ZVCAudioEventFilter is stateless apart from its constant table and
// may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/kivo_cloud_internal_delegates.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_file_write_stream.h"
#include "base/event/event_dispatcher.h"
#include "net/json/json.h"

namespace zvmorvik {

// Engine events, warnings, errors and device-list changes to the room
// object's event receiver.
class ZVCAudioEventCallback : public basic::EventCallback {
 public:
  explicit ZVCAudioEventCallback(std::weak_ptr<kivo::api::KIVOAudioEngineEventDelegate> delegate);
  ZVCAudioEventCallback(const ZVCAudioEventCallback&) = delete;
  ZVCAudioEventCallback& operator=(const ZVCAudioEventCallback&) = delete;

  void OnEvent(const std::string& id, int code, const std::string& msg,
               const std::string& params) override;
  void OnError(const std::string& id, int code, const std::string& msg,
               const std::string& params) override;
  void OnWarning(const std::string& id, int code, const std::string& msg,
                 const std::string& params) override;
  // Device-list changes: (added, input) = mic add (yes, yes), mic remove
  // (no, yes), speaker add (yes, no), speaker remove (no, no).
  void OnMicDeviceAdd(const int& type, const std::string& id, const std::string& name) override;
  void OnMicDeviceRemove(const int& type, const std::string& id, const std::string& name) override;
  void OnSpeakerDeviceAdd(const int& type, const std::string& id, const std::string& name) override;
  void OnSpeakerDeviceRemove(const int& type, const std::string& id,
                             const std::string& name) override;

 private:
  std::weak_ptr<kivo::api::KIVOAudioEngineEventDelegate> delegate_;
};

// Which engine codes go on to the room's notification path, and as which
// room event id. Errors never pass through it.
class ZVCAudioEventFilter {
 public:
  ZVCAudioEventFilter() = delete;
  // The room event id of an engine code in the table.
  static std::optional<int32_t> eventIdFor(int32_t code);
  // True when `code` is an engine code of the table (1204 itself is not).
  static bool needFilter(int32_t code) { return eventIdFor(code).has_value(); }
  // {"EVT_USERID": id, "EVT_TIME": UTC ms (uint64)}, plus "EVT_ID" (the
  // room event id) and "EVT_MSG" (the message) for a code in the table.
  // `params` is not used.
  static json::Object filter(const std::string& id, int32_t code, const std::string& message,
                             const std::string& params);
};

// The mixed-all PCM (every local and remote source mixed) to the room
// object; the frame is lent for the call.
class AudioMixedAllDataCallbackAdapter : public audio::MixedAllDataCallback {
 public:
  explicit AudioMixedAllDataCallbackAdapter(std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver);
  void OnMixedAllData(AudioFrame const& frame) override;

 private:
  std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver_;
};

// The mixed playout PCM to the room object, as a span over the engine's
// bytes (no copy, valid during the call).
class ZVCAudioPlayoutDataCallback : public audio::AudioPlayoutDataCallback {
 public:
  explicit ZVCAudioPlayoutDataCallback(std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver);
  void OnPlayoutData(AudioFrame* frame) override;

 private:
  std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver_;
};

// A failed write of the local audio recording to the room object.
class ZVCAudioFileWriteCallback : public audio::LocalAudioFileWriteCallback {
 public:
  explicit ZVCAudioFileWriteCallback(std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver);
  void OnLocalAudioWriteFail() override;

 private:
  std::weak_ptr<kivo::api::KIVOAudioDataDelegate> receiver_;
};

}  // namespace zvmorvik

namespace kivo::api {

// Counts every audio frame object the room object builds for the host's
// frame delegate (tests and benchmarks read it; relaxed, never reset).
std::atomic<uint64_t>& AudioFramesBuiltCounter();

// A JSON value of kind uint64 holding `value` (event times in ms).
json::Value Uint64Value(uint64_t value);

}  // namespace kivo::api
