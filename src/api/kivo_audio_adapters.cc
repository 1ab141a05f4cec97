/*
 * Passes audio engine callbacks on to the room layer's receivers and turns engine codes into room
 * event records. Each callback adapter holds its receiver by weak_ptr and locks it on every call,
 * so an adapter never keeps a receiver alive, and a call that comes after the receiver is gone
 * does nothing. The PCM and file-write adapters also ask respondsTo before they call. The event
 * filter needs no receiver: it looks the code up in a fixed table and builds a JSON object, with
 * Uint64Value supplying the 64-bit time.
 */
#include "api/kivo_audio_adapters.h"

#include <span>
#include <string>

#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {
namespace {

using kivo::api::KIVOAudioDataDelegate;

// Passed to the log in place of __FILE__. The __LINE__ that goes with it counts lines of the
// present source, not of the path named here.
constexpr const char* kEventCallbackFile =
    "project/ios/sdk/morvik/ZVMorvikSDK/common/audio/ZVCAudioEventCallback";

// Engine code → room event id. 1204: capture-side failures, 1205:
// playout-side failures; the others keep their number.
struct FilterEntry {
  int32_t code;
  int32_t eventId;
};
// Each code appears once, so the order of the entries does not affect the lookup.
constexpr FilterEntry kFilterTable[] = {
    {2027, 2027},   {2029, 2029},   {2030, 2030},   {-1317, -1317},
    {10046, 1204},  {10047, 1204},  {10050, 1204},  {10052, 1204},
    {10054, 1204},  {10053, 1205},  {10048, 1205},  {10049, 1205},
};

}  // namespace

ZVCAudioEventCallback::ZVCAudioEventCallback(
    std::weak_ptr<kivo::api::KIVOAudioEngineEventDelegate> delegate)
    : delegate_(std::move(delegate)) {}

namespace {

using EventMethod = void (kivo::api::KIVOAudioEngineEventDelegate::*)(const std::string&, int32_t,
                                                                        const std::string&, const std::string&);

// Shared path of OnEvent, OnWarning and OnError: the member pointer picks the delegate method, and
// `kind` only labels the log line. The line is written before the delegate runs, and not at all
// when the delegate is gone.
void forward(const std::weak_ptr<kivo::api::KIVOAudioEngineEventDelegate>& weak, ZVELogLevel level,
             const char* kind, EventMethod method, const std::string& id, int code, const std::string& msg,
             const std::string& params) {
  // The strong reference lasts until the return, so the delegate cannot be destroyed in the middle
  // of its own callback.
  auto delegate = weak.lock();
  if (!delegate) return;
  zvf_log(level, kEventCallbackFile, __LINE__, kind, "%s => id:%s code:%d msg:%s params:%s", kind, id.c_str(), code,
          msg.c_str(), params.c_str());
  ((*delegate).*method)(id, code, msg, params);
}

}  // namespace

void ZVCAudioEventCallback::OnEvent(const std::string& id, int code, const std::string& msg,
                                    const std::string& params) {
  forward(delegate_, kLevelInfo, "OnEvent", &kivo::api::KIVOAudioEngineEventDelegate::onAudioEngineEvent, id, code,
          msg, params);
}

void ZVCAudioEventCallback::OnWarning(const std::string& id, int code, const std::string& msg,
                                      const std::string& params) {
  forward(delegate_, kLevelError, "OnWarning", &kivo::api::KIVOAudioEngineEventDelegate::onAudioEngineWarning, id,
          code, msg, params);
}

void ZVCAudioEventCallback::OnError(const std::string& id, int code, const std::string& msg,
                                    const std::string& params) {
  forward(delegate_, kLevelError, "OnError", &kivo::api::KIVOAudioEngineEventDelegate::onAudioEngineError, id, code,
          msg, params);
}

// The type number becomes the device id text, and the two strings are ignored. The cast makes it
// unsigned: 3 gives "3", while -1 would give "4294967295". The first flag means added, the second
// microphone.
void ZVCAudioEventCallback::OnMicDeviceAdd(const int& type, const std::string&, const std::string&) {
  if (auto delegate = delegate_.lock()) {
    delegate->onAudioDeviceListChanged(std::to_string(static_cast<uint32_t>(type)), true, true);
  }
}

void ZVCAudioEventCallback::OnMicDeviceRemove(const int& type, const std::string&,
                                              const std::string&) {
  if (auto delegate = delegate_.lock()) {
    delegate->onAudioDeviceListChanged(std::to_string(static_cast<uint32_t>(type)), false, true);
  }
}

// Same as for microphones, with the second flag false to mark a speaker.
void ZVCAudioEventCallback::OnSpeakerDeviceAdd(const int& type, const std::string&,
                                               const std::string&) {
  if (auto delegate = delegate_.lock()) {
    delegate->onAudioDeviceListChanged(std::to_string(static_cast<uint32_t>(type)), true, false);
  }
}

void ZVCAudioEventCallback::OnSpeakerDeviceRemove(const int& type, const std::string&,
                                                  const std::string&) {
  if (auto delegate = delegate_.lock()) {
    delegate->onAudioDeviceListChanged(std::to_string(static_cast<uint32_t>(type)), false, false);
  }
}

// Linear scan of the table: 10048 gives 1205, while 10051 has no entry and gives nullopt.
std::optional<int32_t> ZVCAudioEventFilter::eventIdFor(int32_t code) {
  for (const FilterEntry& entry : kFilterTable) {
    if (entry.code == code) return entry.eventId;
  }
  return std::nullopt;
}

// The user id and time are filled in for every code; EVT_ID and EVT_MSG appear only for codes in
// the table. A caller therefore has to check that EVT_ID is present before reading it.
json::Object ZVCAudioEventFilter::filter(const std::string& id, int32_t code,
                                         const std::string& message, const std::string& /*params*/) {
  json::Object event;
  event["EVT_USERID"] = json::Value(id);
  event["EVT_TIME"] = kivo::api::Uint64Value(zvf_getutctick());
  if (std::optional<int32_t> eventId = eventIdFor(code)) {
    event["EVT_ID"] = json::Value(static_cast<int>(*eventId));
    event["EVT_MSG"] = json::Value(message);
  }
  return event;
}

AudioMixedAllDataCallbackAdapter::AudioMixedAllDataCallbackAdapter(
    std::weak_ptr<KIVOAudioDataDelegate> receiver)
    : receiver_(std::move(receiver)) {}

// The receiver gets the caller's own frame, not a copy.
void AudioMixedAllDataCallbackAdapter::OnMixedAllData(AudioFrame const& frame) {
  auto receiver = receiver_.lock();
  if (!receiver || !receiver->respondsTo(KIVOAudioDataDelegate::Method::kOnAudioEngineMixedAllAudioFrame)) {
    return;
  }
  // The receiver only reads the lent frame.
  receiver->onAudioEngineMixedAllAudioFrame(const_cast<AudioFrame*>(&frame));
}

ZVCAudioPlayoutDataCallback::ZVCAudioPlayoutDataCallback(std::weak_ptr<KIVOAudioDataDelegate> receiver)
    : receiver_(std::move(receiver)) {}

void ZVCAudioPlayoutDataCallback::OnPlayoutData(AudioFrame* frame) {
  if (frame == nullptr) return;
  auto receiver = receiver_.lock();
  if (!receiver || !receiver->respondsTo(KIVOAudioDataDelegate::Method::kOnPlayData)) return;
  // Null data or a length of zero or less becomes an empty span; casting a negative length
  // directly would give a huge size. The receiver is still called then, with the timestamp and
  // format.
  const size_t length = frame->data != nullptr && frame->length > 0 ? static_cast<size_t>(frame->length) : 0;
  receiver->onPlayData(std::span<const uint8_t>(frame->data, length), frame->timestamp_ms,
                       static_cast<int32_t>(frame->sample_rate), static_cast<int32_t>(frame->channels));
}

ZVCAudioFileWriteCallback::ZVCAudioFileWriteCallback(std::weak_ptr<KIVOAudioDataDelegate> receiver)
    : receiver_(std::move(receiver)) {}

void ZVCAudioFileWriteCallback::OnLocalAudioWriteFail() {
  auto receiver = receiver_.lock();
  if (receiver && receiver->respondsTo(KIVOAudioDataDelegate::Method::kOnLocalAudioWriteFail)) {
    receiver->onLocalAudioWriteFail();
  }
}

}  // namespace zvmorvik

namespace kivo::api {

// Writes the number as JSON text and parses it back: 5 becomes {"v":5}, and the member "v" is
// returned by value, so it outlives the holder.
json::Value Uint64Value(uint64_t value) {
  // The JSON library makes 64-bit values only while reading.
  json::Value holder = json::Deserialize("{\"v\":" + std::to_string(value) + "}");
  return holder["v"];
}

// The static is created once, on the first call, even when threads race for it; every caller
// shares the same counter.
std::atomic<uint64_t>& AudioFramesBuiltCounter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

}  // namespace kivo::api
