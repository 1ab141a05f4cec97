// Test effectors for the effect chain: each maps 16-bit samples through a
// small, non-commuting operation and may double or halve the length, so
// tests can see which effects ran, in which order, and how lengths change.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_effector_processor.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio::test {

enum class Shape { kSame, kDouble, kHalve };

struct Recipe {
  Shape shape = Shape::kSame;
  int16_t add = 0;
  int16_t mul = 1;
  bool active = true;
};

// What the effectors saw.
struct JournalRecord {
  std::vector<unsigned int> chunk_lengths;
  std::vector<float> speed_rates;
  std::vector<float> pitches;
  int destroyed = 0;
  int should_calls = 0;
};

// The shared record. Effectors write it under `mutex` from whatever thread
// drives the chain (a player's thread, say); a test reading while that
// thread runs takes a Snapshot(), the fields are read directly only once no
// other thread can touch the chain.
struct Journal : JournalRecord {
  mutable std::mutex mutex;
  JournalRecord Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return JournalRecord(*this);
  }
};

class ScriptedEffector : public AudioEffectorBase, public AudioEffectorSpeedControl {
 public:
  ScriptedEffector(Recipe recipe, _ZVESampleRate rate, _ZVEChannelsPerSample channels,
                   Journal* journal)
      : AudioEffectorBase(10, rate, channels), recipe_(recipe), journal_(journal) {}
  ~ScriptedEffector() override {
    Note([](JournalRecord& j) { ++j.destroyed; });
  }

  bool ShouldProcessEffect(const AudioFrame& frame) override {
    Note([](JournalRecord& j) { ++j.should_calls; });
    return recipe_.active && frame.length > 0;
  }

  int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) override {
    Note([length](JournalRecord& j) { j.chunk_lengths.push_back(length); });
    const unsigned int in_count = length / 2;
    CheckToExtendAudioFrame(out, length * 2);
    auto* dst = reinterpret_cast<int16_t*>(out->data + out->length);
    unsigned int written = 0;
    for (unsigned int i = 0; i < in_count; ++i) {
      int16_t s;
      memcpy(&s, data + 2 * i, 2);
      const auto v = static_cast<int16_t>(s * recipe_.mul + recipe_.add);
      if (recipe_.shape == Shape::kHalve && (i % 2) == 1) continue;
      dst[written++] = v;
      if (recipe_.shape == Shape::kDouble) dst[written++] = v;
    }
    out->length += static_cast<int32_t>(written * 2);
    return 0;
  }

  void SetSpeedRate(float speed_rate) override {
    Note([speed_rate](JournalRecord& j) { j.speed_rates.push_back(speed_rate); });
  }
  void SetPitch(float pitch) override {
    Note([pitch](JournalRecord& j) { j.pitches.push_back(pitch); });
  }

 private:
  template <typename Change>
  void Note(Change change) {
    if (journal_ == nullptr) return;
    std::lock_guard<std::mutex> lock(journal_->mutex);
    change(*journal_);
  }

  Recipe recipe_;
  Journal* journal_;
};

// A chain whose slots are filled with scripted effectors; it records every
// effector it makes. Effectors are made on the thread that drives the chain:
// a test reading `made` while that thread runs takes MadeSnapshot().
class TestProcessor : public AudioEffectorProcessor {
 public:
  struct Made {
    std::string kind;
    int type = 0;
    float speed_rate = 0;
    float pitch = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
  };

  Recipe reverb_recipe;
  Recipe changer_recipe;
  Recipe speed_recipe;
  bool factory_yields_none = false;
  Journal journal;
  std::vector<Made> made;

  // The effectors note their end in `journal`: they go while it lives.
  ~TestProcessor() override { Clear(); }

  std::vector<Made> MadeSnapshot() const {
    std::lock_guard<std::mutex> lock(made_mutex_);
    return made;
  }

 protected:
  std::unique_ptr<AudioEffectorBase> CreateReverbEffector(
      ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) override {
    Record({"reverb", type, 0, 0, rate, channels});
    return Make(reverb_recipe, rate, channels);
  }
  std::unique_ptr<AudioEffectorBase> CreateChangerEffector(
      AudioChangerType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels) override {
    Record({"changer", type, 0, 0, rate, channels});
    return Make(changer_recipe, rate, channels);
  }
  std::unique_ptr<AudioEffectorBase> CreateSpeedEffector(
      float speed_rate, float pitch, _ZVESampleRate rate,
      _ZVEChannelsPerSample channels) override {
    Record({"speed", 0, speed_rate, pitch, rate, channels});
    return Make(speed_recipe, rate, channels);
  }

 private:
  void Record(Made m) {
    std::lock_guard<std::mutex> lock(made_mutex_);
    made.push_back(std::move(m));
  }
  std::unique_ptr<AudioEffectorBase> Make(const Recipe& recipe, _ZVESampleRate rate,
                                          _ZVEChannelsPerSample channels) {
    if (factory_yields_none) return nullptr;
    return std::make_unique<ScriptedEffector>(recipe, rate, channels, &journal);
  }

  mutable std::mutex made_mutex_;
};

// A 16-bit frame of `ms` at `rate` x `channels` holding `samples` (owned).
inline AudioFrame MakePcmFrame(const std::vector<int16_t>& samples, uint32_t rate,
                               uint32_t channels, uint32_t ms) {
  AudioFrame frame(static_cast<int>(samples.size() * 2));
  frame.AppendData(reinterpret_cast<const uint8_t*>(samples.data()),
                   static_cast<int>(samples.size() * 2));
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  frame.frame_len_ms = ms;
  return frame;
}

inline std::vector<int16_t> Samples(const AudioFrame& frame) {
  std::vector<int16_t> out(frame.length > 0 ? static_cast<size_t>(frame.length) / 2 : 0);
  if (!out.empty()) memcpy(out.data(), frame.data, out.size() * 2);
  return out;
}

inline std::vector<int16_t> Ramp(int16_t first, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(first + static_cast<int>(i));
  return out;
}

}  // namespace zvmorvik::audio::test
