// Test doubles for the 3A glue: a processor and a strategy that record what
// they are asked (and halve captured audio so processing is audible),
// installed as the process-wide custom factory; plus log-line and audio
// event recorders. All state is process-wide because the factory holds
// plain function pointers; each fixture clears it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/processing/audio_3a_interfaces.h"
#include "base/event/event_dispatcher.h"
#include "base/time/zvc_clock.h"

namespace kivo::test {

// A test clock whose steady reading moves by `step_ms` each time it is read,
// so a processing call measured by two reads lasts exactly that long.
class SteppingClock : public zvmorvik::FakeClock {
 public:
  int64_t SteadyNs() const override {
    const int64_t step = step_ms.load();
    if (step != 0) const_cast<SteppingClock*>(this)->AdvanceMs(step);
    return FakeClock::SteadyNs();
  }
  std::atomic<int64_t> step_ms{0};
};

struct Recorded3aCall {
  std::string what;  // create, destroy, config, reset, capture, played
  int id = 0;
  zvmorvik::audio::Audio3aConfig config;
  int bytes = 0;
  int rate = 0;
  int channels = 0;
};

class Recorder3a {
 public:
  static Recorder3a& Get();

  void Clear();
  void Add(Recorded3aCall call);
  std::vector<Recorded3aCall> Calls();
  std::vector<Recorded3aCall> Calls(const std::string& what);
  int Count(const std::string& what);

  // While closed, a processor's SetConfig waits until Open (the worker of
  // the asynchronous processor is then held without holding a frame).
  void CloseGate();
  void Open();
  void PassGate();

  // The value the recording strategy's extension points at, and its levels.
  std::atomic<int32_t> extension_value{0};
  std::atomic<bool> strategy_sets_extension{false};
  std::atomic<int> next_id{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
  std::vector<Recorded3aCall> calls_;
};

// Installs the recording processor and strategy as the custom factory;
// restores the default factory when it goes.
class ScopedRecordingFactory {
 public:
  ScopedRecordingFactory();
  ~ScopedRecordingFactory();
};

// Keeps every zvf_log line made while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  bool Contains(const std::string& text);
  int CountContaining(const std::string& text);
};

// Keeps the signal-processing library's own log lines (the engine's command
// logs among them) while it lives; lines may come from any thread.
class DspLines {
 public:
  DspLines();
  ~DspLines();
  int Count(const std::string& text) const;
};

// Records audio events (code and text).
class EventRecorder : public zvmorvik::basic::EventCallback {
 public:
  static std::shared_ptr<EventRecorder> Register();
  void OnEvent(const std::string& id, int code, const std::string& msg, const std::string& params) override;
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::vector<std::pair<int, std::string>> Events();

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> events_;
};

}  // namespace kivo::test
