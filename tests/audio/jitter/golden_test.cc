// Golden vectors: fixed speech through concealment, merge, normal output and
// time stretching under fixed loss masks must give bit-identical output from
// run to run and against the stored hashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/jitter/accelerate.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/normal.h"
#include "audio/jitter/post_decode_vad.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"
#include "support/test_signals.h"

namespace zvmorvik {
namespace {

// Found from the kit's data folder (tests/support/data): __FILE__ may be
// relative to the build folder, and ctest runs tests from another one.
const std::filesystem::path kDataDir =
    std::filesystem::path(kivo::test::TestDataPath("x")).parent_path().parent_path().parent_path() / "audio" /
    "jitter" / "data";
constexpr int kFs = 16000;
// 160 samples at 16 kHz make the 10 ms of one pass, so this value and kFs have to change together.
constexpr size_t kFrame = 160;

// Walks the RIFF chunks until it meets "data" and copies its bytes as 16-bit samples. The format
// chunk is not looked at, so the file must already be mono 16-bit at kFs. A missing file or one
// without a data chunk gives an empty vector, which the size assertion in the test catches.
std::vector<int16_t> ReadWav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  size_t pos = 12;  // after "RIFF" size "WAVE"
  while (pos + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, &bytes[pos + 4], 4);
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // A size field larger than the rest of the file is cut to the bytes present, and an odd last
      // byte is dropped.
      const size_t n = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), &bytes[pos + 8], n * 2);
      break;
    }
    // Chunks are padded to an even length that the size field does not count: a chunk of 5 bytes
    // moves pos by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return samples;
}

uint64_t Fnv1a(const std::vector<int16_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (int16_t s : v) {
    for (int b = 0; b < 2; ++b) {
      // Feeds the low byte first by shifting, so the hash does not depend on the byte order of the
      // host: -2 is 0xFFFE and goes in as 0xFE, then 0xFF.
      h ^= static_cast<uint8_t>(static_cast<uint16_t>(s) >> (8 * b));
      h *= 1099511628211ull;
    }
  }
  return h;
}

// A small read path: 10 ms per pass; lost frames are concealed, the first
// frame after a loss is merged, others pass through normal output.
std::vector<int16_t> RunLossScenario(const std::vector<int16_t>& speech, int loss_every, int burst) {
  SyncBuffer sync(1, 8640 * 2);
  BackgroundNoise bgn(1);
  RandomVector random;
  random.Reset();
  Expand expand(&bgn, &sync, &random, kFs, 1);
  Merge merge(kFs, 1, &expand, &sync);
  Normal normal(kFs, &bgn, &expand);
  PostDecodeVad vad;
  vad.Enable();
  AudioMultiVector algorithm(1);
  // 16384 is a gain of 1.0 in Q14. Merge and normal share this one value, so a gain left by one
  // call carries over to the next.
  int16_t mute[1] = {16384};
  Modes last_mode = kModeNormal;
  std::vector<int16_t> played;
  NetEQAudioFrame frame;
  const size_t frames = speech.size() / kFrame;
  for (size_t k = 0; k < frames; ++k) {
    std::vector<int16_t> decoded(speech.begin() + static_cast<long>(k * kFrame),
                                 speech.begin() + static_cast<long>((k + 1) * kFrame));
    // The first 11 frames always arrive, which gives concealment some history. With loss_every 12
    // and burst 3, frames 12, 13 and 14 are lost, then 24 to 26. With 10 and 1 the first loss is
    // frame 20, because frame 10 is still protected.
    const bool lost = k > 10 && static_cast<int>(k % static_cast<size_t>(loss_every)) < burst;
    algorithm.Clear();
    if (lost) {
      expand.Process(&algorithm);
      sync.PushBack(algorithm);
      last_mode = kModeExpand;
    } else if (last_mode == kModeExpand) {
      merge.Process(decoded.data(), decoded.size(), mute, &algorithm);
      sync.PushBack(algorithm);
      // Reset comes after the merge, which holds a pointer to this same Expand; the next loss then
      // starts a new concealment.
      expand.Reset();
      last_mode = kModeMerge;
    } else {
      vad.Update(decoded.data(), decoded.size(), kSpeech, false, kFs);
      // last_mode is normal or merge here, never expand, since that case took the branch above.
      normal.Process(decoded.data(), decoded.size(), last_mode, mute, &algorithm);
      sync.PushBack(algorithm);
      // Runs after the push because the noise estimate reads the sync buffer, and after vad.Update
      // so that the decision belongs to this frame.
      bgn.Update(sync, vad);
      last_mode = kModeNormal;
    }
    // A pass can add fewer than 160 new samples, so concealment fills up the rest. Setting
    // last_mode to expand sends the next received frame through merge, even though no packet was
    // lost.
    while (sync.FutureLength() < kFrame) {
      algorithm.Clear();
      expand.Process(&algorithm);
      sync.PushBack(algorithm);
      last_mode = kModeExpand;
    }
    frame.muted_ = true;
    sync.GetNextAudioInterleaved(kFrame, &frame);
    played.insert(played.end(), frame.data_, frame.data_ + frame.samples_per_channel_);
  }
  return played;
}

// Every 30 ms block through accelerate (alternating fast mode) and
// preemptive expand.
std::vector<int16_t> RunStretchScenario(const std::vector<int16_t>& speech) {
  BackgroundNoise bgn(1);
  Accelerate accelerate(kFs, 1, bgn);
  PreemptiveExpand preemptive(kFs, 1, bgn, 10);
  std::vector<int16_t> out;
  AudioMultiVector result(1);
  const size_t block = 3 * kFrame;
  for (size_t b = 0; (b + 1) * block <= speech.size(); ++b) {
    const int16_t* in = &speech[b * block];
    size_t change = 0;
    result.Clear();
    // Blocks cycle through three cases: 0 is normal accelerate, 1 is fast accelerate, 2 is
    // preemptive expand. The 48000 samples give 100 blocks of 480.
    if (b % 3 == 2) {
      preemptive.Process(in, block, 80, &result, &change);
    } else {
      accelerate.Process(in, block, b % 3 == 1, &result, &change);
    }
    std::vector<int16_t> samples(result.Size());
    result.ReadInterleaved(result.Size(), samples.data());
    out.insert(out.end(), samples.begin(), samples.end());
    // Storing the reported length change with the samples makes the hash cover it too.
    out.push_back(static_cast<int16_t>(change));
  }
  return out;
}

// A missing file gives an empty map, so the name lookup in the test fails instead of passing with
// nothing compared.
std::map<std::string, std::string> ReadGolden() {
  std::map<std::string, std::string> golden;
  std::ifstream f(kDataDir / "jitter_dsp_golden.txt");
  std::string name, value;
  while (f >> name >> value) golden[name] = value;
  return golden;
}

std::string Describe(const std::vector<int16_t>& v) {
  std::ostringstream s;
  // The size is written before std::hex takes effect and stays decimal. The text has no spaces, so
  // ReadGolden reads it back as one token.
  s << v.size() << ":" << std::hex << Fnv1a(v);
  return s.str();
}

TEST(JitterDspGolden, BitIdenticalRunToRunAndAgainstStoredHashes) {
  const auto speech = ReadWav(kDataDir / "speech_16k.wav");
  ASSERT_EQ(speech.size(), 48000u);
  std::map<std::string, std::vector<int16_t>> outputs = {
      {"loss_10pct_single", RunLossScenario(speech, 10, 1)},
      {"loss_bursts_of_3", RunLossScenario(speech, 12, 3)},
      {"loss_long_burst", RunLossScenario(speech, 60, 25)},
      {"stretch", RunStretchScenario(speech)},
  };
  // Run to run.
  EXPECT_EQ(outputs["loss_bursts_of_3"], RunLossScenario(speech, 12, 3));
  EXPECT_EQ(outputs["stretch"], RunStretchScenario(speech));
  for (const auto& [name, v] : outputs) {
    // Each pass plays exactly one frame, so 300 passes return 48000 samples. Stretching changes
    // the length and is left out.
    if (name != "stretch") {
      EXPECT_EQ(v.size(), speech.size()) << name;
    }
  }

  // Writes the file from the current output and skips the comparison; the run-to-run checks above
  // have already been made.
  if (std::getenv("KIVO_REGENERATE_GOLDEN") != nullptr) {
    std::ofstream f(kDataDir / "jitter_dsp_golden.txt");
    for (const auto& [name, v] : outputs) f << name << " " << Describe(v) << "\n";
    GTEST_SKIP() << "golden hashes regenerated";
  }
  const auto golden = ReadGolden();
  for (const auto& [name, v] : outputs) {
    ASSERT_TRUE(golden.count(name)) << name;
    EXPECT_EQ(Describe(v), golden.at(name)) << name;
  }
}

}  // namespace
}  // namespace zvmorvik
