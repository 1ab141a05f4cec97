/*
 * Holds a constant table that ties audio event codes to a level, a message tag and the fixed start
 * of the text, and finds a row by its code. The lookup walks the table up to a count computed from
 * the array itself, so a new row is found without any other change here. Nothing writes to the
 * table, so concurrent lookups need no lock.
 */
#include "audio/engine/audio_event_codes.h"

namespace zvmorvik::audio {

namespace {
// One-letter aliases for the table's level column, with values 0, 1 and 2; the unnamed namespace
// keeps such short names out of other files.
constexpr int E = kAudioLevelEvent;
constexpr int W = kAudioLevelWarning;
constexpr int X = kAudioLevelError;
constexpr const char* kLocal = kAudioTagEventLocal;
// Used by one row, 10008, which sets the play volume of a remote stream.
constexpr const char* kRemote = kAudioTagEventRemote;
constexpr const char* kWarning = kAudioTagWarningLocal;
constexpr const char* kError = kAudioTagErrorLocal;
// Marks rows whose tag comes from the producer, such as 10009 to 10012 and the restart codes
// 10044, 10045, 10052 and 10053. Code that reads the tag column must check for null before using
// it as a string.
constexpr const char* kCaller = nullptr;
}  // namespace

// The level has to be read from the row, not worked out from the code's range or wording: 10054 is
// a warning, 10060 an event and 20001 a warning again, while the BGM play error 10027 is listed as
// a plain event. A const array is local to its file by default; the extern declaration in the
// included header is what makes this one visible elsewhere.
const AudioEventCodeInfo kAudioEventCodes[] = {
    {kAudioErrorNoMicPermission, X, kError, "AudioDevice: has no microphone permision"},
    {kAudioEventStartCaptureDeviceSuccess, E, kLocal, "AudioDevice: start capture device success"},
    {kAudioEventStopCaptureDeviceSuccess, E, kLocal, "AudioDevice: stop capture device success"},
    {kAudioEventPlayDeviceChanged, E, kLocal, "AudioDevice: current play device changed"},
    {kAudioEventStartCaptureGuard, E, kLocal, "AudioDevice: start capture guard"},
    {kAudioEventStopCaptureGuard, E, kLocal, "AudioDevice: stop capture guard"},
    {kAudioEventSetSoftwareCaptureVolume, E, kLocal, "LocalStream: set software capture volume"},
    {kAudioEventStartPlayDeviceSuccess, E, kLocal, "AudioDevice: start play device success"},
    {kAudioEventStopPlayDeviceSuccess, E, kLocal, "AudioDevice: stop play device success"},
    {kAudioEventOtherAppStartPlaying, E, kLocal, "AudioDevice: other app start playing(iOS)"},
    {kAudioEventSetHardwarePlayVolume, E, kLocal, "AudioDevice: set hardware(system) play volume"},
    {kAudioEventSetSoftwarePlayVolume, E, kRemote, "RemoteStream: set software play volume"},
    {kAudioEventSwitchToHandsfree, E, kCaller, "AudioDevice: switch to handsfree"},
    {kAudioEventSwitchToHandset, E, kCaller, "AudioDevice: switch to handset"},
    {kAudioEventSwitchToMediaVolumeType, E, kCaller, "AudioDevice: switch to media volume type"},
    {kAudioEventSwitchToVoipVolumeType, E, kCaller, "AudioDevice: switch to VOIP volume type"},
    {kAudioEventSessionParamsChanged, E, kLocal, "AudioDevice: audio session params has been changed"},
    {kAudioEventEnableSoftAec, E, kLocal, "AudioEngine: enable soft AEC"},
    {kAudioEventDisableSoftAec, E, kLocal, "AudioEngine: disable soft AEC"},
    {kAudioEventEnableSoftAns, E, kLocal, "AudioEngine: enable soft ANS"},
    {kAudioEventDisableSoftAns, E, kLocal, "AudioEngine: disable soft ANS"},
    {kAudioEventEnableSoftAgc, E, kLocal, "AudioEngine: enable soft AGC"},
    {kAudioEventDisableSoftAgc, E, kLocal, "AudioEngine: disable soft AGC"},
    {kAudioEventEnableEarMonitoring, E, kLocal, "AudioEngine: enable ear monitoring"},
    {kAudioEventDisableEarMonitoring, E, kLocal, "AudioEngine: disable ear monitoring"},
    {kAudioEventStartCustomCapture, E, kLocal, "AudioCustom: start custom capture"},
    {kAudioEventStartCustomProcess, E, kLocal, "AudioCustom: start custom process"},
    {kAudioEventStopCustomProcess, E, kLocal, "AudioCustom: stop custom process"},
    {kAudioEventStartMixBgmToPlay, E, kLocal, "AudioBGM: start mix bgm to play"},
    {kAudioEventStopMixBgmToPlay, E, kLocal, "AudioBGM: stop mix bgm to play"},
    {kAudioEventBgmPlayError, E, kLocal, "AudioBGM: play error"},
    {kAudioEventInterrupted, E, kLocal, "AudioDevice: interrupted by other app or system"},
    {kAudioEventResumeFromInterruption, E, kLocal, "AudioDevice: resume from interruption"},
    {kAudioEventOtherAppStopPlaying, E, kLocal, "AudioDevice: other app stop playing(iOS)"},
    {kAudioEventPauseCapture, E, kLocal, "AudioDevice: pause capture"},
    {kAudioEventResumeCapture, E, kLocal, "AudioDevice: resume capture"},
    {kAudioEventLocalThreadOverload, E, kLocal, "LocalStream: local thread process overload"},
    {kAudioEventSetAudioQuality, E, kLocal, "AudioEngine: SetAudioQuality"},
    {kAudioEventRestartCaptureDevice, E, kCaller, "AudioDevice: restart capture device"},
    {kAudioEventRestartPlayDevice, E, kCaller, "AudioDevice: restart play device"},
    {kAudioWarningStartCaptureDeviceFailed, W, kWarning, "AudioDevice: start capture device failed"},
    {kAudioWarningStopCaptureDeviceFailed, W, kWarning, "AudioDevice: stop capture device failed"},
    {kAudioWarningStartPlayDeviceFailed, W, kWarning, "AudioDevice: start play device failed"},
    {kAudioWarningStopPlayDeviceFailed, W, kWarning, "AudioDevice: stop play device failed"},
    {kAudioWarningRestoreSessionCategoryFailed, W, kWarning,
     "AudioDevice: restore audio session category failed\xEF\xBC\x88iOS\xEF\xBC\x89"},
    {kAudioWarningPauseCaptureDeviceFailed, W, kWarning, "AudioDevice: pause capture device failed"},
    {kAudioWarningRestartCaptureDeviceFailed, W, kCaller, "AudioDevice: restart capture device failed"},
    {kAudioWarningRestartPlayDeviceFailed, W, kCaller, "AudioDevice: restart play device failed"},
    {kAudioWarningVolumeTypeSwitchFailed, W, kWarning, "AudioDevice: volume type switch failed"},
    {kAudioEventStartAppendExternalAudio, E, kLocal, "AudioDevice: start append external audio frame"},
    {kAudioEventStartCustomRendering, E, kLocal, "AudioCustom: start custom audio rendering"},
    {kAudioEventStopCustomRendering, E, kLocal, "AudioCustom: stop custom audio rendering"},
    {kAudioWarningLoadModelFailed, W, kWarning, "AudioDevice: load obra model failed"},
};

// Users of the header see an array of unknown size and cannot apply sizeof to it, so the row count
// is worked out here, where the initialiser is visible.
const size_t kAudioEventCodeCount = sizeof(kAudioEventCodes) / sizeof(kAudioEventCodes[0]);

// Scans from the first row, so the result does not depend on the sort order, and if a code were
// listed twice the earlier row would win. Code 2029 matches at index 2, after -1317 and 2027. The
// returned pointer refers to the static table, so callers must not free it.
const AudioEventCodeInfo* FindAudioEventCode(int code) {
  for (size_t i = 0; i < kAudioEventCodeCount; ++i) {
    if (kAudioEventCodes[i].code == code) return &kAudioEventCodes[i];
  }
  // Gaps in the numbering end here: 2028, for example, has no row, so callers need a null check
  // before reading the level or text.
  return nullptr;
}

}  // namespace zvmorvik::audio
