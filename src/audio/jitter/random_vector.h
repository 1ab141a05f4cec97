// Cyclic reader of a fixed table of Q13 noise values, the excitation of
// concealment and comfort noise. Owned by one jitter buffer; not thread-safe.
#ifndef KIVO_AUDIO_JITTER_RANDOM_VECTOR_H_
#define KIVO_AUDIO_JITTER_RANDOM_VECTOR_H_

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  static const int16_t kRandomTable[kRandomTableSize];

  RandomVector() = default;
  RandomVector(const RandomVector&) = delete;
  RandomVector& operator=(const RandomVector&) = delete;

  // Seed 777, increment 1.
  void Reset();
  // For each sample: seed += increment; output = table[seed mod 256].
  void Generate(size_t length, int16_t* output);
  // increment = (increment + n) mod 256.
  void IncreaseSeedIncrement(int16_t increase_by);

  int16_t seed_increment() const { return seed_increment_; }
  void set_seed_increment(int16_t value) { seed_increment_ = value; }

 private:
  uint32_t seed_ = 777;
  int16_t seed_increment_ = 1;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_RANDOM_VECTOR_H_
