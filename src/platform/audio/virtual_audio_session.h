// VirtualAudioSession: the process-wide audio session of the virtual sound
// card. It keeps category, options, mode, activity, preferred rate,
// channel counts and I/O buffer duration, the output override and what is
// plugged in as state, derives the current route from them, and posts the
// platform's session notices (route change, interruption, media services)
// through NotificationCenter::Default() from one notifier queue
// "VirtAudioNotify": in order, never on the caller's thread. It also holds
// the microphone permission.
//
// Threading: every method may be called from any thread (state is under
// one mutex that no audio I/O thread takes). Access answers run on
// DispatchQueue::Main().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/av_authorization.h"

namespace kivo::platform {

// Categories and modes.
inline constexpr char AVAudioSessionCategoryPlayAndRecord[] = "AVAudioSessionCategoryPlayAndRecord";
inline constexpr char AVAudioSessionCategoryPlayback[] = "AVAudioSessionCategoryPlayback";
inline constexpr char AVAudioSessionModeDefault[] = "AVAudioSessionModeDefault";
inline constexpr char AVAudioSessionModeVoiceChat[] = "AVAudioSessionModeVoiceChat";

// Category options.
inline constexpr uint32_t AVAudioSessionCategoryOptionMixWithOthers = 0x1;
inline constexpr uint32_t AVAudioSessionCategoryOptionDuckOthers = 0x2;
inline constexpr uint32_t AVAudioSessionCategoryOptionAllowBluetooth = 0x4;
inline constexpr uint32_t AVAudioSessionCategoryOptionDefaultToSpeaker = 0x8;
inline constexpr uint32_t AVAudioSessionCategoryOptionAllowBluetoothA2DP = 0x20;
inline constexpr uint32_t AVAudioSessionCategoryOptionAllowAirPlay = 0x40;

inline constexpr uint32_t AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1;

// Output overrides ('spkr').
inline constexpr uint32_t AVAudioSessionPortOverrideNone = 0;
inline constexpr uint32_t AVAudioSessionPortOverrideSpeaker = 0x73706b72;

// Port types.
inline constexpr char AVAudioSessionPortBuiltInSpeaker[] = "AVAudioSessionPortBuiltInSpeaker";
inline constexpr char AVAudioSessionPortBuiltInReceiver[] = "AVAudioSessionPortBuiltInReceiver";
inline constexpr char AVAudioSessionPortBuiltInMic[] = "AVAudioSessionPortBuiltInMic";
inline constexpr char AVAudioSessionPortHeadphones[] = "AVAudioSessionPortHeadphones";
inline constexpr char AVAudioSessionPortHeadsetMic[] = "AVAudioSessionPortHeadsetMic";
inline constexpr char AVAudioSessionPortBluetoothA2DP[] = "AVAudioSessionPortBluetoothA2DP";
inline constexpr char AVAudioSessionPortBluetoothHFP[] = "AVAudioSessionPortBluetoothHFP";
inline constexpr char AVAudioSessionPortBluetoothLE[] = "AVAudioSessionPortBluetoothLE";
inline constexpr char AVAudioSessionPortHDMI[] = "AVAudioSessionPortHDMI";
inline constexpr char AVAudioSessionPortAirPlay[] = "AVAudioSessionPortAirPlay";
inline constexpr char AVAudioSessionPortUSBAudio[] = "AVAudioSessionPortUSBAudio";
inline constexpr char AVAudioSessionPortCarAudio[] = "AVAudioSessionPortCarAudio";

// Notices and their user-info keys. Value types in the user info:
// reason and interruption type are uint64_t, the previous route an
// AVAudioSessionRouteDescription.
inline constexpr char AVAudioSessionRouteChangeNotification[] = "AVAudioSessionRouteChangeNotification";
inline constexpr char AVAudioSessionRouteChangeReasonKey[] = "AVAudioSessionRouteChangeReasonKey";
inline constexpr char AVAudioSessionRouteChangePreviousRouteKey[] = "AVAudioSessionRouteChangePreviousRouteKey";
inline constexpr char AVAudioSessionInterruptionNotification[] = "AVAudioSessionInterruptionNotification";
inline constexpr char AVAudioSessionInterruptionTypeKey[] = "AVAudioSessionInterruptionTypeKey";
inline constexpr char AVAudioSessionMediaServicesWereLostNotification[] =
    "AVAudioSessionMediaServicesWereLostNotification";
inline constexpr char AVAudioSessionMediaServicesWereResetNotification[] =
    "AVAudioSessionMediaServicesWereResetNotification";

inline constexpr uint64_t AVAudioSessionRouteChangeReasonNewDeviceAvailable = 1;
inline constexpr uint64_t AVAudioSessionRouteChangeReasonOldDeviceUnavailable = 2;
inline constexpr uint64_t AVAudioSessionRouteChangeReasonCategoryChange = 3;
inline constexpr uint64_t AVAudioSessionRouteChangeReasonOverride = 4;
inline constexpr uint64_t AVAudioSessionInterruptionTypeBegan = 1;
inline constexpr uint64_t AVAudioSessionInterruptionTypeEnded = 0;

// Error codes of the session ('!act': busy, e.g. deactivating while I/O runs).
inline constexpr int64_t AVAudioSessionErrorCodeIsBusy = 0x21616374;
inline constexpr int64_t AVAudioSessionErrorCodeBadParam = -50;

struct AudioSessionError {
  int64_t code = 0;
  std::string message;
};

struct AVAudioSessionPortDescription {
  std::string portType;
  std::string portName;
  bool operator==(const AVAudioSessionPortDescription&) const = default;
};

struct AVAudioSessionRouteDescription {
  std::vector<AVAudioSessionPortDescription> inputs;
  std::vector<AVAudioSessionPortDescription> outputs;
  bool operator==(const AVAudioSessionRouteDescription&) const = default;
};

// The session's setters, for FailNext.
enum class AudioSessionSelector {
  kSetActive,
  kSetActiveWithOptions,
  kSetMode,
  kSetCategory,
  kSetCategoryWithOptions,
  kSetCategoryMode,
  kSetPreferredIOBufferDuration,
  kSetPreferredSampleRate,
  kSetPreferredOutputNumberOfChannels,
  kOverrideOutputAudioPort,
  kSetPreferredInputNumberOfChannels,
  kCount,
};

class VirtualAudioSession {
 public:
  static VirtualAudioSession& sharedInstance();

  VirtualAudioSession(const VirtualAudioSession&) = delete;
  VirtualAudioSession& operator=(const VirtualAudioSession&) = delete;

  // Setters: true on success; on failure false with `error` (may be null)
  // holding the code, and nothing changed. Unknown categories or modes,
  // overrides other than None/Speaker, non-positive or non-finite rates and
  // durations, and channel counts outside 1..2 fail with code -50.
  bool setActive(bool active, AudioSessionError* error);
  bool setActiveWithOptions(bool active, uint32_t options, AudioSessionError* error);
  bool setMode(const std::string& mode, AudioSessionError* error);
  bool setCategory(const std::string& category, AudioSessionError* error);
  bool setCategoryWithOptions(const std::string& category, uint32_t options, AudioSessionError* error);
  bool setCategoryMode(const std::string& category, const std::string& mode, uint32_t options,
                       AudioSessionError* error);
  bool setPreferredIOBufferDuration(double seconds, AudioSessionError* error);
  bool setPreferredSampleRate(double hz, AudioSessionError* error);
  bool setPreferredOutputNumberOfChannels(long count, AudioSessionError* error);
  bool setPreferredInputNumberOfChannels(long count, AudioSessionError* error);
  bool overrideOutputAudioPort(uint32_t port_override, AudioSessionError* error);

  // Reads.
  std::string category() const;  // empty until set
  uint32_t categoryOptions() const;
  std::string mode() const;      // AVAudioSessionModeDefault until set
  bool isActive() const;
  double sampleRate() const;     // always the card's rate
  double preferredSampleRate() const;
  long inputNumberOfChannels() const;   // = the preferred count (default 1)
  long outputNumberOfChannels() const;  // = the preferred count (default 2)
  double preferredIOBufferDuration() const;
  // The preferred duration clamped to 0.005 .. 0.093 s (default 0.02).
  double IOBufferDuration() const;
  uint32_t outputOverride() const;
  AVAudioSessionRouteDescription currentRoute() const;
  float outputVolume() const;  // 0 .. 1, default 0.5
  bool isOtherAudioPlaying() const;

  // Microphone permission (default authorised). requestAccess answers on
  // the main queue: at once with the current state when it is decided;
  // otherwise with the configured answer, which then becomes the state.
  int authorizationStatus() const;
  void requestAccess(std::function<void(bool granted)> handler);

  // --- Test controls.
  enum class OutputKind { kWiredHeadset, kBluetoothHeadset, kBluetoothLE, kHDMI, kAirPlay, kUSB, kCarAudio };
  void PlugOutput(OutputKind kind);  // replaces what was plugged (reason 1)
  void Unplug();                     // reason 2 when something was plugged
  void SetOtherAudioPlaying(bool playing);
  void SetOutputVolume(float volume);  // clamped to 0 .. 1
  void BeginInterruption();
  void EndInterruption();
  void LoseMediaServices();
  void ResetMediaServices();
  void SetRecordPermission(int status);  // 0 .. 3
  enum class AccessAnswer { kGrant, kDeny, kHold };
  // How an undecided requestAccess is answered (after `delay_ms` on the
  // main queue); kHold keeps it until AnswerPendingAccessRequests.
  void SetAccessAnswer(AccessAnswer answer, int64_t delay_ms = 0);
  void AnswerPendingAccessRequests(bool granted);
  // The next call of `selector` fails with `code` (once).
  void FailNext(AudioSessionSelector selector, int64_t code);
  // Waits until every notice posted so far has been delivered.
  void WaitIdle();
  void ResetForTesting();

  struct State;

 private:
  VirtualAudioSession();
  ~VirtualAudioSession() = delete;

  State* state_;
};

}  // namespace kivo::platform
