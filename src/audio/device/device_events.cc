/*
 * Turns a level, code and text into a local audio event, and a headset change into an event
 * recorder entry.
 */
#include "audio/device/device_events.h"

#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "base/event/zvc_event_recorder.h"

namespace zvmorvik::audio {

void PostLocalAudioEvent(int level, int code, const std::string& phrase, const std::string& tail) {
  // A level that is neither warning nor error gets the event tag.
  const char* tag = level == kAudioLevelWarning ? kAudioTagWarningLocal
                    : level == kAudioLevelError ? kAudioTagErrorLocal
                                                : kAudioTagEventLocal;
  morvik::AudioEventNotifyHelper n(level, code, tag, nullptr);
  // The blank is written even when `tail` is empty.
  n.message << phrase << " " << tail;
}

void RecordHeadsetEvent(int event_id, unsigned param1) {
  ZVCEventRecorder::getInstance()->addEventMsg("18446744073709551615", static_cast<ZVEEventID>(event_id), param1,
                                               0xFFFFFFFFu, "", KivoStreamTypeNone);
}

}  // namespace zvmorvik::audio
