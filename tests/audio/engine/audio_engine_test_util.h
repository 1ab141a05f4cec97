// Fixtures of the audio engine facade tests: a device that records what the
// engine asks of it (and answers from its own flags), and a fixture that
// installs it and starts every test from a clean engine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../device/device_test_util.h"
#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_engine.h"
#include "base/status/status_bucket.h"

namespace zvmorvik::audio::test {

// Replaces the real device with one that only stores what it is told, and ties its lifetime to
// that of each test. Calls from the engine set flags and raise counters; queries such as IsPlaying
// answer from those same flags, so the engine sees a device that obeys at once. Tests may also
// write the flags to imitate outside changes, such as a headset being plugged in. The fixture
// connects device, engine and event listener in a fixed order and takes them apart after the test.
class RecordingDevice : public AudioDeviceApple {
 public:
  void SetAuidoDeviceCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) override {
    // Engine calls may come from several threads. Unlike the atomic flags, a weak pointer cannot
    // be read and replaced at the same time, so both callbacks share this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    capture_callback = callback;
  }
  void SetAudioDevicePlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    play_callback = callback;
  }
  // The flag tells the present state and the counter how often it was asked for; a repeated start
  // shows only in the counter.
  void StartCapture(int, int) override { capturing = true, ++capture_starts; }
  void StopCapture() override { capturing = false, ++capture_stops; }
  void StartPlay() override { playing = true, ++play_starts; }
  void StopPlay() override { playing = false, ++play_stops; }
  bool IsPlaying() override { return playing; }
  bool IsCapturing() override { return capturing; }
  void EnableEarMonitoring(bool enable) override { ear_monitoring = enable; }
  void ForceVoipWhenCaptureOnly(int value) override { force_voip = value; }
  void SetSoftAEC(int level) override { soft_aec = level; }
  void SetSoftAGC(int) override {}
  void SetSoftANS(int) override {}
  void SetAudioDevicePlayRoute(AudioDevicePlayRoute r) override { route = r; }
  void SetAudioDeviceVolumeType(AudioDeviceSystemVolumeType type) override { volume_type = type; }
  int GetActivePlayDeviceState() override { return play_device; }
  void SetDownStreamNumber(int n) override { down_streams = n; }
  void Clean() override {}
  void EnableLowLatencyMode(bool) override {}
  std::unique_ptr<basic::StatusBucket> GetStatus(unsigned) override {
    auto bucket = std::make_unique<basic::StatusBucket>();
    bucket->SetBoolStatus("18446744073709551615", 10404, true);
    return bucket;
  }
  std::shared_ptr<AudioDevicePlayCallback> PlayCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives null when no callback was set or its owner is gone.
    return play_callback.lock();
  }

  std::atomic<bool> capturing{false}, playing{false}, ear_monitoring{false};
  std::atomic<int> capture_starts{0}, capture_stops{0}, play_starts{0}, play_stops{0};
  // A start value of -1 means that the engine has not set the value yet, which keeps it apart from
  // a real 0.
  std::atomic<int> force_voip{-1}, soft_aec{0}, play_device{kDeviceSpeakerPhone}, down_streams{-1};
  std::atomic<int> route{-1}, volume_type{-1};

 private:
  std::mutex mutex_;
  std::weak_ptr<AudioDeviceCapCallback> capture_callback;
  std::weak_ptr<AudioDevicePlayCallback> play_callback;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = AudioEngine::GetInstance();
    // The device goes in before the reset, so whatever the reset asks of a device lands here. The
    // listener is added after it, so events from the reset are not counted.
    engine->SetAudioDeviceForTesting(&device);
    engine->ResetForTesting();
    events = std::make_shared<EventLog>();
    AudioEventDispatcher::GetInstance()->AddCallback(events);
  }
  void TearDown() override {
    engine->ResetForTesting();
    // The device is a member of the fixture and dies with it, while the engine lives on, so the
    // engine must let go of the pointer here.
    engine->SetAudioDeviceForTesting(nullptr);
    AudioEventDispatcher::GetInstance()->RemoveCallback(events);
  }
  size_t Count(int code) { return events->WithCode(code).size(); }

  AudioEngine* engine = nullptr;
  RecordingDevice device;
  std::shared_ptr<EventLog> events;
};

}  // namespace zvmorvik::audio::test
