/*
 * Records what the 3A code asks of its processor and strategy, and collects log lines and events,
 * so tests can check them afterwards. The factory takes plain function addresses, so the doubles
 * it creates reach their shared state through Recorder3a::Get(). A test clears the recorder,
 * installs the factory, runs audio and then reads the calls back; closing the gate in between
 * holds a processor inside SetConfig. Each recorder has its own mutex, because lines and calls may
 * arrive from other threads, and hands out copies or counts.
 */
#include "recording_3a.h"

#include <cstdint>
#include <cstring>

#include "audio/engine/audio_event.h"
#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "base/log/zvc_log.h"
#include "dsp/base/adsp_log.h"

namespace kivo::test {

using zvmorvik::audio::Audio3aConfig;
using zvmorvik::audio::Audio3aStrategyFactors;
using zvmorvik::audio::Audio3aStrategyInterface;
using zvmorvik::audio::AudioPreProcessorInterface;

// Allocated once and never deleted, so a processor destroyed while the program is ending can still
// record its "destroy".
Recorder3a& Recorder3a::Get() {
  static Recorder3a* recorder = new Recorder3a();
  return *recorder;
}

// Also opens the gate and wakes waiters, so a worker held by an earlier test is let go. Its
// "config" call may then be added to the list just cleared.
void Recorder3a::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  gate_closed_ = false;
  next_id = 0;
  extension_value = 0;
  strategy_sets_extension = false;
  cv_.notify_all();
}

void Recorder3a::Add(Recorded3aCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<Recorded3aCall> Recorder3a::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Filters the copy from Calls(), which takes the mutex itself; taking it here as well would
// deadlock.
std::vector<Recorded3aCall> Recorder3a::Calls(const std::string& what) {
  std::vector<Recorded3aCall> out;
  for (auto& call : Calls()) {
    if (call.what == what) out.push_back(call);
  }
  return out;
}

int Recorder3a::Count(const std::string& what) { return static_cast<int>(Calls(what).size()); }

void Recorder3a::CloseGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_closed_ = true;
}

void Recorder3a::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_closed_ = false;
  cv_.notify_all();
}

// Returns at once while the gate is open. The wait releases the mutex, so other threads can still
// add calls while one is held, and the condition covers spurious wake-ups. Only Open or Clear ends
// the wait.
void Recorder3a::PassGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !gate_closed_; });
}

namespace {

class RecordingProcessor : public AudioPreProcessorInterface {
 public:
  // The increment comes first, so ids start at 1 after each Clear, and 0 stays the value of a call
  // that names no processor.
  RecordingProcessor() : id_(++Recorder3a::Get().next_id) { Recorder3a::Get().Add({"create", id_, {}, 0, 0, 0}); }
  ~RecordingProcessor() override { Recorder3a::Get().Add({"destroy", id_, {}, 0, 0, 0}); }
  void SetConfig(Audio3aConfig config) override {
    // The gate comes before the recording, so a held call is not in the list yet; "config" appears
    // only after Open.
    Recorder3a::Get().PassGate();
    Recorder3a::Get().Add({"config", id_, config, 0, 0, 0});
  }
  void Reset() override { Recorder3a::Get().Add({"reset", id_, {}, 0, 0, 0}); }
  void ProcessCapturedData(void* data, int32_t length, int32_t rate, int32_t channels) override {
    auto* samples = static_cast<int16_t*>(data);
    // The length is in bytes and each sample takes two, so 320 bytes are 160 samples. Halving is
    // done in place and rounds toward zero: 1001 becomes 500 and -3 becomes -1.
    for (int i = 0; i < length / 2; ++i) samples[i] = static_cast<int16_t>(samples[i] / 2);
    Recorder3a::Get().Add({"capture", id_, {}, length, rate, channels});
  }
  void ProcessPlayedData(const void*, int32_t length, int32_t rate, int32_t channels) override {
    Recorder3a::Get().Add({"played", id_, {}, length, rate, channels});
  }

 private:
  int id_;
};

class RecordingStrategy : public Audio3aStrategyInterface {
 public:
  Audio3aConfig GetConfig(Audio3aStrategyFactors) override {
    Audio3aConfig config;
    config.aec_level = 100;
    config.ans_level = 100;
    // The config carries only a pointer, so the value lives in the strategy and must outlast the
    // returned config. Each call overwrites it, which also changes what an earlier config points
    // at.
    value_ = Recorder3a::Get().extension_value.load();
    if (Recorder3a::Get().strategy_sets_extension) config.extension = &value_;
    return config;
  }

 private:
  int32_t value_ = 0;
};

AudioPreProcessorInterface* CreateProcessor() { return new RecordingProcessor(); }
void DestroyProcessor(AudioPreProcessorInterface* p) { delete p; }
Audio3aStrategyInterface* CreateStrategy() { return new RecordingStrategy(); }
void DestroyStrategy(Audio3aStrategyInterface* s) { delete s; }

// The factory takes its functions as 64-bit integers; going through intptr_t keeps the whole
// address.
int64_t Address(void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

std::mutex g_log_mutex;
// Null while no LogCapture lives; the hook then drops the line.
std::vector<std::string>* g_log_lines = nullptr;

void LogHook(ZVELogLevel, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log_lines != nullptr) g_log_lines->push_back(message);
}

}  // namespace

ScopedRecordingFactory::ScopedRecordingFactory() {
  zvmorvik::audio::Audio3aProcessingFactoryManager::GetInstance()->SetCustomFactory(
      Address(reinterpret_cast<void*>(&CreateProcessor)), Address(reinterpret_cast<void*>(&DestroyProcessor)),
      Address(reinterpret_cast<void*>(&CreateStrategy)), Address(reinterpret_cast<void*>(&DestroyStrategy)));
}

ScopedRecordingFactory::~ScopedRecordingFactory() {
  zvmorvik::audio::Audio3aProcessingFactoryManager::GetInstance()->SetCustomFactory(0, 0, 0, 0);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The list exists before the hook is set, so the first line already finds it. List and hook are
  // shared, so only one capture may live at a time.
  g_log_lines = new std::vector<std::string>();
  zvf_log_set_hooker(&LogHook);
}

LogCapture::~LogCapture() {
  // The hook is removed first, outside the lock. A hook call already under way either finishes
  // before the delete or sees the null pointer and drops its line.
  zvf_log_set_hooker(nullptr);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  delete g_log_lines;
  g_log_lines = nullptr;
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log_lines != nullptr ? *g_log_lines : std::vector<std::string>{};
}

bool LogCapture::Contains(const std::string& text) { return CountContaining(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one.
int LogCapture::CountContaining(const std::string& text) {
  int n = 0;
  for (auto& line : Lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

namespace {
std::mutex g_dsp_mutex;
std::vector<std::string> g_dsp_lines;
int32_t CollectDspLine(int32_t, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_dsp_mutex);
  g_dsp_lines.emplace_back(message != nullptr ? message : "");
  return 0;
}
}  // namespace

DspLines::DspLines() {
  {
    // The inner block releases the mutex before the callback is installed, so a line logged during
    // that call could be stored without blocking.
    std::lock_guard<std::mutex> lock(g_dsp_mutex);
    g_dsp_lines.clear();
  }
  MORVIK_ulma_set_log_callback(&CollectDspLine);
}

DspLines::~DspLines() { MORVIK_ulma_set_log_callback(nullptr); }

int DspLines::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_dsp_mutex);
  int n = 0;
  for (const std::string& l : g_dsp_lines) n += l.find(text) != std::string::npos;
  return n;
}

std::shared_ptr<EventRecorder> EventRecorder::Register() {
  auto recorder = std::make_shared<EventRecorder>();
  zvmorvik::audio::AudioEventDispatcher::GetInstance()->AddCallback(recorder);
  return recorder;
}

void EventRecorder::OnEvent(const std::string&, int code, const std::string& msg, const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.emplace_back(code, msg);
}

std::vector<std::pair<int, std::string>> EventRecorder::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace kivo::test
