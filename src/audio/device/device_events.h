// Helpers shared by the hardware manager and the observers to post audio
// events for the local user and to record headset events. Any thread.
#pragma once

#include <string>

namespace zvmorvik::audio {

// Posts `phrase`, one blank and `tail` as an audio event of `level` with
// the local tag of that level.
void PostLocalAudioEvent(int level, int code, const std::string& phrase, const std::string& tail = "");
// Event recorder entry 1001 (wired) or 1002 (Bluetooth) with `param1`.
void RecordHeadsetEvent(int event_id, unsigned param1);

}  // namespace zvmorvik::audio
