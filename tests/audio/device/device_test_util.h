// Fixtures of the audio device tests: a reset virtual card and session,
// and a recorder of audio events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device/hardware_manager_ios.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/device/zvc_audio_session.h"
#include "audio/engine/audio_event.h"
#include "base/event/zvc_event_recorder.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"

namespace zvmorvik::audio::test {

struct EventCall {
  std::string kind;
  int code;
  std::string msg;
};

class EventLog : public basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string& msg, const std::string&) override {
    Add("event", code, msg);
  }
  void OnWarning(const std::string&, int code, const std::string& msg, const std::string&) override {
    Add("warning", code, msg);
  }
  void OnError(const std::string&, int code, const std::string& msg, const std::string&) override {
    Add("error", code, msg);
  }
  std::vector<EventCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<EventCall> WithCode(int code) {
    std::vector<EventCall> out;
    for (auto& c : Calls())
      if (c.code == code) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Add(const char* kind, int code, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({kind, code, msg});
  }
  std::mutex mutex_;
  std::vector<EventCall> calls_;
};

class RecorderLog : public ZVIEventRecorderDelegate {
 public:
  void onEventMsg(ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.push_back(msg);
  }
  std::vector<ZVCEventMsg> Msgs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return msgs_;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVCEventMsg> msgs_;
};

inline constexpr char kRecorderUser[] = "18446744073709551615";

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    events = std::make_shared<EventLog>();
    AudioEventDispatcher::GetInstance()->AddCallback(events);
    recorder = std::make_shared<RecorderLog>();
    ZVCEventRecorder::getInstance()->addEventListener(kRecorderUser, recorder);
  }
  void TearDown() override {
    AudioEventDispatcher::GetInstance()->RemoveCallback(events);
    ZVCEventRecorder::getInstance()->removeEventListener(kRecorderUser, recorder);
    Reset();
  }
  // Also drops the process-wide device a test may have made through the
  // interface (two devices on the one virtual session would each answer
  // its notices) and forgets the process-wide time of the last forced
  // restart (every test's fake clock starts at the same time, so a restart
  // in one test would make the next test's restart "too fast").
  static void Reset() {
    ZVCAudioDeviceAppleImpl::ReleaseSharedInstanceForTesting();
    HardwareManagerIOS::last_force_restart_time = 0;
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    kivo::platform::VirtualAudioSession::sharedInstance().ResetForTesting();
    ZVCAudioSession::sharedInstance().setDelegate({});
  }
  kivo::platform::VirtualAudioHardware& card() { return kivo::platform::VirtualAudioHardware::Instance(); }
  kivo::platform::VirtualAudioSession& session() { return kivo::platform::VirtualAudioSession::sharedInstance(); }

  std::shared_ptr<EventLog> events;
  std::shared_ptr<RecorderLog> recorder;
};

}  // namespace zvmorvik::audio::test
