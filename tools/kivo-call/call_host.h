// CallHost: kivo-call's receiver of the room object's callbacks. It turns
// events into printed lines (text or JSON, with the time since start),
// keeps the latest statistics, quality and volumes for the status line, and
// counts error lines of the library's log.
//
// Threading: the room callbacks arrive on the host's delegate queue; the
// log callback on whatever thread logs; onCapturedRawAudioFrame on the
// audio I/O thread, where it only stores one atomic. Every other method
// may be called from any thread (state under one mutex; output lines are
// written whole under the printer's mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "platform/audio/virtual_audio_hardware.h"

namespace kivocall {

class CallHost : public kivo::api::KIVOCloudDelegate {
 public:
  // Times printed count from `start` (the program's start).
  CallHost(bool json, uint32_t room, std::chrono::steady_clock::time_point start);

  // Receivers of captured audio and of log lines, held by the host and
  // handed to the library (which holds them weakly).
  std::shared_ptr<kivo::api::KIVOAudioFrameDelegate> audioTap() const { return audio_tap_; }
  std::shared_ptr<kivo::api::KIVOLogDelegate> logTap() const { return log_tap_; }

  // --- Room events.
  void onError(int32_t errCode, const std::string& errMsg, const json::Object& extInfo) override;
  void onWarning(int32_t warningCode, const std::string& warningMsg, const json::Object& extInfo) override;
  void onEnterRoom(int64_t result) override;
  void onExitRoom(int64_t reason) override;
  void onRemoteUserEnterRoom(const std::string& userId) override;
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override;
  void onUserAudioAvailable(const std::string& userId, bool available) override;
  void onFirstAudioFrame(const std::string& userId) override;
  void onSendFirstLocalAudioFrame() override;
  void onMicDidReady() override;
  void onNetworkQuality(std::shared_ptr<kivo::api::KIVOQualityInfo> localQuality,
                        const std::vector<std::shared_ptr<kivo::api::KIVOQualityInfo>>& remoteQuality) override;
  void onStatistics(std::shared_ptr<kivo::api::KIVOStatistics> statistics) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onUserVoiceVolume(const std::vector<std::shared_ptr<kivo::api::KIVOVolumeInfo>>& userVolumes,
                         int64_t totalVolume) override;
  void onAudioRouteChanged(int64_t route, int64_t fromRoute) override;

  // --- Main thread.
  enum class EnterState { kPending, kEntered, kFailed };
  EnterState enterState() const;
  // The failed enter's code and the message onError gave for it ("" until
  // it came).
  int64_t enterCode() const;
  std::string enterMessage() const;
  bool exited() const;
  // Seconds since the program's start.
  double Elapsed() const;
  // Writes the status line of now from the latest reports.
  void PrintStatus();
  // Reports, once, the wall-clock time of the first captured audio block.
  void ReportAudioStart();
  bool audioStartReported() const { return capture_reported_.load(); }
  // The event of a host call made with --at, with its wall-clock time.
  void ReportTimedCall(const std::string& call);
  // Writes one line as it stands (text mode) or {"type":"message",...}.
  void PrintMessage(const std::string& text);
  // The closing line: call time (from the enter to the start of the leave),
  // the call's CPU time over that span and per call-second (and per
  // call-second over the settled call, when it was measured), the whole
  // process's CPU time, log errors, mean concealment and the sound card's
  // own gaps.
  void PrintSummary(double call_seconds, double call_cpu_seconds, double process_cpu_seconds,
                    std::optional<double> settled_cpu_per_s);
  uint64_t logErrors() const { return log_errors_.load(); }

 private:
  class AudioTap;
  class LogTap;
  // Audio thread: keeps the time of the first captured block only.
  void OnCapturedBlock();
  // Library log: error lines go to standard error and are counted.
  void OnLogLine(const std::string& log, int64_t level);
  void Event(const std::string& name, const std::string& text, const std::string& json_fields);
  void WriteLine(const std::string& line);

  const bool json_;
  const uint32_t room_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> first_capture_unix_ms_{0};
  std::atomic<bool> capture_reported_{false};
  std::atomic<uint64_t> log_errors_{0};

  mutable std::mutex mutex_;
  std::string state_ = "entering";
  EnterState enter_state_ = EnterState::kPending;
  int64_t enter_code_ = 0;
  std::string enter_message_;
  bool exited_ = false;
  std::set<std::string> users_;
  std::shared_ptr<kivo::api::KIVOStatistics> stats_;
  std::optional<int64_t> quality_;
  std::optional<uint64_t> mic_level_;
  std::optional<int64_t> speaker_level_;
  std::optional<double> conceal_;  // of the latest statistics
  double conceal_sum_ = 0;
  uint32_t conceal_samples_ = 0;
  // The card's counters at the last status line (main thread only).
  kivo::platform::VirtualAudioStats status_card_;

  std::mutex print_mutex_;
  std::shared_ptr<kivo::api::KIVOAudioFrameDelegate> audio_tap_;
  std::shared_ptr<kivo::api::KIVOLogDelegate> log_tap_;
};

// CPU seconds (user and system) of this process so far.
double ProcessCpuSeconds();

// JSON string literal of `text` (quotes included), control bytes escaped.
std::string JsonQuote(const std::string& text);

}  // namespace kivocall
