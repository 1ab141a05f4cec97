// The audio event codes in use, their levels, tags and the fixed start of
// their texts. Producers raise them with morvik::AudioEventNotifyHelper
// (audio_event.h); each producer decides when. Constant data, any thread.
#pragma once

#include <cstddef>

namespace zvmorvik::audio {

// Levels.
constexpr int kAudioLevelEvent = 0;
constexpr int kAudioLevelWarning = 1;
constexpr int kAudioLevelError = 2;

// Tags: the first part of every message.
constexpr const char kAudioTagEventLocal[] = "audio|Event|local|";
constexpr const char kAudioTagEventRemote[] = "audio|Event|remote|";
constexpr const char kAudioTagWarningLocal[] = "audio|Warning|local|";
constexpr const char kAudioTagErrorLocal[] = "audio|Error|local|";
constexpr const char kAudioTagDefault[] = "audio|";

enum AudioEventCode : int {
  kAudioErrorNoMicPermission = -1317,
  kAudioEventStartCaptureDeviceSuccess = 2027,
  kAudioEventStopCaptureDeviceSuccess = 2029,
  kAudioEventPlayDeviceChanged = 2030,
  kAudioEventStartCaptureGuard = 10000,
  kAudioEventStopCaptureGuard = 10001,
  kAudioEventSetSoftwareCaptureVolume = 10003,
  kAudioEventStartPlayDeviceSuccess = 10004,
  kAudioEventStopPlayDeviceSuccess = 10005,
  kAudioEventOtherAppStartPlaying = 10006,
  kAudioEventSetHardwarePlayVolume = 10007,
  kAudioEventSetSoftwarePlayVolume = 10008,
  kAudioEventSwitchToHandsfree = 10009,
  kAudioEventSwitchToHandset = 10010,
  kAudioEventSwitchToMediaVolumeType = 10011,
  kAudioEventSwitchToVoipVolumeType = 10012,
  kAudioEventSessionParamsChanged = 10013,
  kAudioEventEnableSoftAec = 10014,
  kAudioEventDisableSoftAec = 10015,
  kAudioEventEnableSoftAns = 10016,
  kAudioEventDisableSoftAns = 10017,
  kAudioEventEnableSoftAgc = 10018,
  kAudioEventDisableSoftAgc = 10019,
  kAudioEventEnableEarMonitoring = 10020,
  kAudioEventDisableEarMonitoring = 10021,
  kAudioEventStartCustomCapture = 10022,
  kAudioEventStartCustomProcess = 10023,
  kAudioEventStopCustomProcess = 10024,
  kAudioEventStartMixBgmToPlay = 10025,
  kAudioEventStopMixBgmToPlay = 10026,
  kAudioEventBgmPlayError = 10027,
  kAudioEventInterrupted = 10028,
  kAudioEventResumeFromInterruption = 10029,
  kAudioEventOtherAppStopPlaying = 10030,
  kAudioEventPauseCapture = 10032,
  kAudioEventResumeCapture = 10033,
  kAudioEventLocalThreadOverload = 10041,
  kAudioEventSetAudioQuality = 10043,
  kAudioEventRestartCaptureDevice = 10044,
  kAudioEventRestartPlayDevice = 10045,
  kAudioWarningStartCaptureDeviceFailed = 10046,
  kAudioWarningStopCaptureDeviceFailed = 10047,
  kAudioWarningStartPlayDeviceFailed = 10048,
  kAudioWarningStopPlayDeviceFailed = 10049,
  kAudioWarningRestoreSessionCategoryFailed = 10050,
  kAudioWarningPauseCaptureDeviceFailed = 10051,
  kAudioWarningRestartCaptureDeviceFailed = 10052,
  kAudioWarningRestartPlayDeviceFailed = 10053,
  kAudioWarningVolumeTypeSwitchFailed = 10054,
  kAudioEventStartAppendExternalAudio = 10060,
  kAudioEventStartCustomRendering = 10205,
  kAudioEventStopCustomRendering = 10206,
  // The neural 3A model files could not be used; the engine runs without
  // its neural stages. The text goes on with the reason: ", verify
  // obra.sign.en failed, verify result:N" (the signed list is missing or its
  // signature does not verify), ", md5 checked failed, md5 failed file:NAME"
  // (a listed file is missing or altered), ", obra file unzip failed, unzip
  // times:3" (three downloaded archives could not be unpacked, or reached
  // outside the model folder) and ", obra file unzip failed, request
  // result:-1", which despite its wording means the download itself failed
  // after its retries.
  kAudioWarningLoadModelFailed = 20001,
};

struct AudioEventCodeInfo {
  int code;
  int level;
  const char* tag;   // null where the producer passes its own tag
  const char* text;  // the fixed start of the producer's text
};

// The registry in code order.
extern const AudioEventCodeInfo kAudioEventCodes[];
extern const size_t kAudioEventCodeCount;

// The registry entry of `code`, null when the code is not in use.
const AudioEventCodeInfo* FindAudioEventCode(int code);

}  // namespace zvmorvik::audio
