#include "audio/processing/audio_3a_processor_adsp.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <mutex>

#include "audio/engine/audio_frame_ring_buffer.h"
#include "audio/engine/silk_resampler.h"
#include "base/log/zvc_log.h"
#include "base/thread/zvc_mutex.h"
#include "base/time/zvc_time.h"
#include "dsp/voip/ulma_voip.h"

namespace zvmorvik::audio {
namespace {

constexpr const char* kTag = "AudioEngine:Device";
// A capture call of this many ms or more counts as slow; this many slow calls
// in a row mark the processor overloaded.
constexpr uint64_t kSlowBlockMs = 35;
constexpr int64_t kSlowBlocksToOverload = 10;
// Played audio is taken from the first captured block on: a call's first
// words echo as much as its later ones, and the canceller needs the far end
// to remove them. Played audio that comes before that block (or before the
// engine opens at the capture's rate) waits for it, the newest kRenderLeadMs
// of it: its echo is in the first captured blocks, and dropping it left that
// echo with nothing to cancel it by and the canceller's first blocks without
// a far end (first 0.5 s of echo 18.5 dB down at 16 kHz against 32 dB for the
// canceller fed from the first block).
constexpr int64_t kWarmupMs = 20;
constexpr int64_t kRenderLeadMs = 40;
constexpr int64_t kResetDifferenceMs = 100;
constexpr int64_t kDifferenceLogMs = 29999;
constexpr uint64_t kStatePrintMs = 30000;

// The engine commands used here.
enum : int32_t {
  kCmdLeakEchoMode = 5,
  kCmdAec = 15,
  kCmdNs = 16,
  kCmdAgc = 17,
  kCmdNsSceneMode = 20,
  kCmdNsPolicy = 21,
  kCmdRnnMode = 22,
  kCmdRnnLevel = 23,
  kCmdLeakEchoDescription = 34,
  kCmdLeakEchoWeights = 35,
  kCmdLeakEchoTable = 36,
  kCmdAecMode = 42,
  kCmdAgcInitGain = 43,
  kCmdAgcMaxGain = 44,
  kCmdGru32k = 46,
  kCmdGru16k = 48,
  kCmdNsLevel = 70,
  kQueryAec = 201,
  kQueryAgc = 202,
  kQueryNs = 203,
  kQueryLeakEchoRnn = 307,
  kQueryGruMode = 322,
};

bool AcceptedCaptureRate(int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000 || rate == 96000;
}

// The class-wide model folder and its mutex, made at load time.
// Never destroyed: the audio threads may still run while the process exits.
ZVCMutex& modle_file_paths_mutex = *new ZVCMutex;
std::string& ModelsDir() {
  static auto* dir = new std::string;  // never destroyed
  return *dir;
}

}  // namespace

Audio3aProcessorAdsp::Audio3aProcessorAdsp() = default;

Audio3aProcessorAdsp::~Audio3aProcessorAdsp() {
  if (engine_ != nullptr) MORVIK_ulma_voip_close(engine_);
  engine_ = nullptr;
}

void Audio3aProcessorAdsp::SetModelsFiles(const std::string& dir, const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += " " + name;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s recv model files , base dir[%s], file name[%s]", kTag,
          dir.c_str(), listed.c_str());
  if (dir.empty()) return;
  std::lock_guard<ZVCMutex> lock(modle_file_paths_mutex);
  ModelsDir() = dir;
}

void Audio3aProcessorAdsp::ResetModelsFilesForTesting() {
  std::lock_guard<ZVCMutex> lock(modle_file_paths_mutex);
  ModelsDir().clear();
}

int32_t Audio3aProcessorAdsp::GetSuitableAecLevelForLoad(int32_t level, bool overloaded) {
  return std::min(level, overloaded ? 100 : 120);
}

int32_t Audio3aProcessorAdsp::GetSuitableAnsLevelForLoad(int32_t level, bool overloaded) {
  return std::min(level, overloaded ? 100 : 120);
}

int32_t Audio3aProcessorAdsp::Command(int32_t id, int32_t value) { return MORVIK_ulma_voip_ctrl(engine_, id, &value); }

int32_t Audio3aProcessorAdsp::CommandFloat(int32_t id, float value) {
  return MORVIK_ulma_voip_ctrl(engine_, id, &value);
}

void Audio3aProcessorAdsp::SetConfig(Audio3aConfig config) {
  const int32_t aec = GetSuitableAecLevelForLoad(config.aec_level, overloaded_);
  if (aec != aec_level_) {
    ApplyAecLevel(aec);
    aec_level_ = aec;
  }
  const int32_t ans = GetSuitableAnsLevelForLoad(config.ans_level, overloaded_);
  if (ans != ans_level_) {
    ApplyAnsLevel(ans);
    ans_level_ = ans;
  }
  if (config.agc_level != agc_level_) {
    ApplyAgcLevel(config.agc_level);
    agc_level_ = config.agc_level;
  }
}

void Audio3aProcessorAdsp::Print3aLevelApplyingLog(const char* function, int32_t level) {
  if (level == 0) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s disable adsp %s", kTag, function);
  } else {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s enable adsp %s to level %d", kTag, function, level);
  }
}

void Audio3aProcessorAdsp::ApplyAecLevel(int32_t level) {
  if (engine_ == nullptr) return;
  if (level != 0 && level != 30 && level != 60 && level != 100 && level != 120) return;
  Command(kCmdAec, level != 0 ? 1 : 0);
  if (model_files_applied_) Command(kCmdLeakEchoMode, level == 120 ? 1 : 0);
  if (level != 0) Command(kCmdAecMode, level == 30 ? 4 : level == 60 ? 3 : 1);
  Print3aLevelApplyingLog("AEC", !model_files_applied_ && level > 100 ? 100 : level);
  if (level == 0) ResetAecParams();
}

void Audio3aProcessorAdsp::ApplyAnsLevel(int32_t level) {
  if (engine_ == nullptr) return;
  struct Row {
    int32_t level, policy, scene;
  };
  static constexpr Row kRows[] = {{20, -2, 4}, {40, -1, 3}, {60, 1, 2}, {80, 2, 1}, {100, 3, 0}, {120, 3, 0}};
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (r.level == level) row = &r;
  if (level != 0 && row == nullptr) return;
  Command(kCmdNs, level != 0 ? 1 : 0);
  if (row != nullptr) {
    Command(kCmdNsPolicy, row->policy);
    Command(kCmdNsSceneMode, row->scene);
  }
  if (level == 100) CommandFloat(kCmdNsLevel, -70.0f);
  if (model_files_applied_) {
    Command(kCmdRnnMode, level == 120 ? 6 : 0);
    if (level == 120) CommandFloat(kCmdRnnLevel, -70.0f);
    Print3aLevelApplyingLog("ANS", level);
  } else {
    Print3aLevelApplyingLog("ANS", std::min(level, 100));
  }
}

void Audio3aProcessorAdsp::ApplyAgcLevel(int32_t level) {
  if (engine_ == nullptr || (level != 0 && level != 100)) return;
  Command(kCmdAgc, level == 100 ? 1 : 0);
  if (level == 100) {
    CommandFloat(kCmdAgcMaxGain, 9.0f);
    CommandFloat(kCmdAgcInitGain, 4.0f);
  }
  Print3aLevelApplyingLog("AGC", level);
}

bool Audio3aProcessorAdsp::InitAdspIfNeeded() {
  if (engine_ != nullptr) return true;
  engine_ = MORVIK_ulma_voip_open(process_sample_rate_, 1);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s init adsp with version %s", kTag, MORVIK_ulma_get_version());
  if (engine_ == nullptr) return false;
  Command(kCmdAec, 0);
  Command(kCmdNs, 0);
  Command(kCmdAgc, 0);
  if (aec_level_ != 0) ApplyAecLevel(aec_level_);
  if (ans_level_ != 0) ApplyAnsLevel(ans_level_);
  if (agc_level_ != 0) ApplyAgcLevel(agc_level_);
  return true;
}

void Audio3aProcessorAdsp::UninitAdsp() {
  if (engine_ != nullptr) MORVIK_ulma_voip_close(engine_);
  engine_ = nullptr;
  model_files_applied_ = false;
  Reset();
}

void Audio3aProcessorAdsp::ApplyModelsFilesIfNeeded() {
  if (model_files_applied_ || engine_ == nullptr) return;
  {
    std::lock_guard<ZVCMutex> lock(modle_file_paths_mutex);
    const std::string& dir = ModelsDir();
    if (dir.empty()) return;
    const struct {
      int32_t id;
      const char* name;
    } files[] = {{kCmdLeakEchoDescription, "chimera_20ms_leakecho.json.en"},
                 {kCmdLeakEchoWeights, "chimera_20ms_leakecho_int8.bin"},
                 {kCmdLeakEchoTable, "chimera_20ms_leakecho_table.json"},
                 {kCmdGru32k, "gru_32k.bin"},
                 {kCmdGru16k, "gru_16k.bin"}};
    for (const auto& f : files) {
      std::string path = dir + f.name;
      MORVIK_ulma_voip_ctrl(engine_, f.id, path.data());
    }
  }
  model_files_applied_ = true;
  // The neural stages start only now.
  if (aec_level_ == 120) ApplyAecLevel(aec_level_);
  if (ans_level_ == 120) ApplyAnsLevel(ans_level_);
}

void Audio3aProcessorAdsp::ProcessCapturedData(void* data, int32_t length_bytes, int32_t sample_rate,
                                               int32_t channels) {
  if (data == nullptr || length_bytes == 0 || channels != 1 || !AcceptedCaptureRate(sample_rate)) return;
  if (aec_level_ == 0 && ans_level_ == 0 && agc_level_ == 0) return;
  // 20 ms by the integer test: 16-bit mono is rate / 25 bytes.
  if (static_cast<int64_t>(length_bytes) * 5 / (sample_rate / 100) != 20) return;
  if (sample_rate != process_sample_rate_) {
    // The first open has nothing to close, and the played audio waiting for
    // it must stay.
    if (process_sample_rate_ != 0) UninitAdsp();
    process_sample_rate_ = sample_rate;
  }
  InitAdspIfNeeded();
  ApplyModelsFilesIfNeeded();
  if (captured_ms_ < kWarmupMs) GivePlayedFrames();
  ProcessCapturedDataInternal(static_cast<int16_t*>(data), length_bytes / 2);
  HandleAecProcessedDatasInvalidDifference();
  RegularlyPrint3aStateInAdsp();
}

void Audio3aProcessorAdsp::ProcessCapturedDataInternal(int16_t* samples, int32_t count) {
  const uint64_t start = zvf_gettickcount();
  MORVIK_ulma_voip_process_capture(engine_, samples, static_cast<int16_t>(count));
  if (zvf_gettickcount() - start >= kSlowBlockMs) {
    const int64_t before = slow_blocks_;
    slow_blocks_ += 1;
    if (before >= kSlowBlocksToOverload - 1 && !overloaded_) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s adsp process is overlaod!", kTag);
      overloaded_ = true;
      aec_level_ = std::min(aec_level_, 100);
      if (aec_level_ != 0) ApplyAecLevel(aec_level_);
      ans_level_ = std::min(ans_level_, 100);
      if (ans_level_ != 0) ApplyAnsLevel(ans_level_);
    }
  } else {
    slow_blocks_ = 0;
  }
  if (aec_level_ != 0) {
    captured_ms_ += 20;
    if (captured_ms_ >= kWarmupMs) captured_ms_after_warmup_ += 20;
  }
}

void Audio3aProcessorAdsp::HandleAecProcessedDatasInvalidDifference() {
  // Until played audio arrives (after a reset too) there is nothing to keep
  // in step: capture with no playout must not reset the canceller.
  if (aec_level_ == 0 || captured_ms_ < kWarmupMs || played_ms_ == 0) return;
  const int64_t difference = std::llabs(captured_ms_after_warmup_ - played_ms_);
  difference_log_timer_ += 20;
  if (difference_log_timer_ > kDifferenceLogMs || difference >= kResetDifferenceMs) {
    difference_log_timer_ = 0;
    LogProcessedDifference(difference);
    if (difference >= kResetDifferenceMs) Reset();
  }
}

void Audio3aProcessorAdsp::RegularlyPrint3aStateInAdsp() {
  const uint64_t now = zvf_gettickcount();
  if (now - static_cast<uint64_t>(last_state_print_ms_) <= kStatePrintMs) return;
  int32_t values[5] = {0, 0, 0, 0, 0};
  const int32_t ids[5] = {kQueryAec, kQueryLeakEchoRnn, kQueryNs, kQueryGruMode, kQueryAgc};
  for (int i = 0; i < 5; ++i) MORVIK_ulma_voip_ctrl(engine_, ids[i], &values[i]);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s in adsp, real state : ec %d, %d; ns %d, %d; agc %d", kTag,
          values[0], values[1], values[2], values[3], values[4]);
  last_state_print_ms_ = static_cast<int64_t>(now);
}

void Audio3aProcessorAdsp::ProcessPlayedData(const void* data, int32_t length_bytes, int32_t sample_rate,
                                             int32_t channels) {
  if (data == nullptr || length_bytes <= 0 || sample_rate <= 0 || channels <= 0) return;
  if (aec_level_ == 0) return;
  ResetIfPlayoutReturnsOutOfStep();
  if (!played_ring_) played_ring_ = std::make_unique<AudioFrameRingBuffer>();
  // The ring copies the bytes; the frame only borrows them for the write.
  AudioFrame block(static_cast<uint8_t*>(const_cast<void*>(data)), length_bytes);
  block.sample_rate = static_cast<uint32_t>(sample_rate);
  block.channels = static_cast<uint32_t>(channels);
  block.bits_per_sample = 16;
  played_ring_->Write(block);
  if (process_sample_rate_ == 0 || engine_ == nullptr || captured_ms_ < kWarmupMs) {
    // No capture yet: only the newest audio waits for the first block.
    while (played_ring_->GetReadableFrameNumberMS(20) > kRenderLeadMs / 20) played_ring_->ReadMS(20);
    return;
  }
  GivePlayedFrames();
}

void Audio3aProcessorAdsp::ResetIfPlayoutReturnsOutOfStep() {
  // The playout comes back after a shortfall that reset the canceller
  // (nothing played since): the capture has run on by 100 ms or more, so
  // the reset is due again. Done after this frame's capture it would drop
  // this frame from the restarted canceller's reference while its echo is
  // still to come, and the first echo it heard would line up one frame
  // short (the early placement 20 ms off, the first syllable's echo passing
  // 10 dB down). Done before the frame, it starts as a call does.
  if (played_ms_ != 0 || captured_ms_ < kWarmupMs || captured_ms_after_warmup_ < kResetDifferenceMs) return;
  LogProcessedDifference(captured_ms_after_warmup_);
  Reset();
}

void Audio3aProcessorAdsp::LogProcessedDifference(int64_t difference) {
  zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
          "%s AEC processed datas info[capture:%" PRId64 " ms, play:%" PRId64 " ms, diff:%" PRId64 " ms]", kTag,
          captured_ms_after_warmup_, played_ms_, difference);
}

void Audio3aProcessorAdsp::GivePlayedFrames() {
  if (!played_ring_ || engine_ == nullptr) return;
  while (played_ring_->GetReadableFrameNumberMS(20) > 0) {
    AudioFrame frame = played_ring_->ReadMS(20);
    if (frame.data == nullptr || frame.length < 1) break;
    if (played_ms_ < captured_ms_after_warmup_ + kRenderLeadMs) {
      played_ms_ += 20;
      GiveRenderFrame(&frame);
    }
  }
}

void Audio3aProcessorAdsp::GiveRenderFrame(AudioFrame* frame) {
  const AudioFrame* out = frame;
  if (static_cast<int32_t>(frame->sample_rate) != process_sample_rate_ || frame->channels != 1) {
    // One resampler for the stream: its filter state carries across blocks,
    // and re-configuring with an unchanged format does nothing.
    if (!played_resampler_) played_resampler_ = std::make_unique<SilkResampler>();
    played_resampler_->Config(static_cast<int>(frame->sample_rate), static_cast<int>(frame->channels),
                              process_sample_rate_, 1);
    render_frame_.length = 0;
    played_resampler_->Resample(frame, &render_frame_);
    out = &render_frame_;
  }
  const uint32_t bits = out->bits_per_sample * out->channels;
  const int32_t count = bits < 8 ? 0 : out->length / static_cast<int32_t>(bits / 8);
  MORVIK_ulma_voip_process_render(engine_, reinterpret_cast<const int16_t*>(out->data), static_cast<int16_t>(count));
}

void Audio3aProcessorAdsp::Reset() {
  if (engine_ != nullptr) {
    MORVIK_ulma_voip_aec_reset(engine_);
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s adsp is reset!", kTag);
  }
  ResetAecParams();
}

void Audio3aProcessorAdsp::ResetAecParams() {
  captured_ms_ = 0;
  captured_ms_after_warmup_ = 0;
  played_ms_ = 0;
  played_ring_.reset();
  played_resampler_.reset();
}

}  // namespace zvmorvik::audio
