// The playout preprocessor (10 ms pulls, surplus kept, width conversion,
// format change) and the single-writer single-reader byte ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "audio/processing/audio_play_preprocessor.h"
#include "audio/processing/ring_buffer.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Pcm;

// Plays a signal in the pieces asked for and records each request.
class PlayingDelegate : public AudioPlayPreprocessedDelegate {
 public:
  // Takes interleaved samples: for a stereo signal, left and right must already alternate.
  explicit PlayingDelegate(Pcm signal) : signal_(std::move(signal)) {}
  // Fills exactly the length asked for and never changes it, so a caller sees a full frame every
  // time. The position carries over between requests, which lets a test compare the output with
  // the start of the signal. Once the signal runs out, the rest is zeros.
  void onGetDataToPlayPreprocess(AudioFrame* frame) override {
    requests.push_back({frame->sample_rate, frame->channels, frame->length});
    const size_t n = static_cast<size_t>(frame->length) / 2;
    auto* out = reinterpret_cast<int16_t*>(frame->data);
    for (size_t i = 0; i < n; ++i) out[i] = position_ < signal_.size() ? signal_[position_++] : 0;
  }
  struct Request {
    uint32_t rate;
    uint32_t channels;
    int32_t bytes;
  };
  std::vector<Request> requests;

 private:
  Pcm signal_;
  size_t position_ = 0;
};

// `samples` counts per channel, so 512 mono 16-bit samples make 1024 bytes and 480 stereo 32-bit
// ones make 3840. The length is set to the full capacity because it is what states how much the
// device wants.
AudioFrame DeviceFrame(int rate, int channels, int bits, int samples) {
  AudioFrame frame(samples * channels * bits / 8);
  frame.length = frame.capacity;
  frame.sample_rate = static_cast<uint32_t>(rate);
  frame.channels = static_cast<uint32_t>(channels);
  frame.bits_per_sample = static_cast<uint32_t>(bits);
  return frame;
}

// Copies the samples out, so the result survives when a test assigns a new frame to the same
// variable. Valid only for 16-bit frames; the count covers all channels together.
Pcm Samples(const AudioFrame& frame) {
  const auto* s = reinterpret_cast<const int16_t*>(frame.data);
  return Pcm(s, s + frame.length / 2);
}

TEST(AudioPlayPreprocessor, PullsWhole10msPiecesAndKeepsTheSurplus) {
  const Pcm speech = kivo::test::LoadSpeech(48000);
  auto delegate = std::make_shared<PlayingDelegate>(speech);
  AudioPlayPreprocessor pre(delegate, 0);
  Pcm played;
  AudioFrame frame = DeviceFrame(48000, 1, 16, 512);
  pre.getData(&frame);
  // The device wants 1024 bytes and one 10 ms piece at 48 kHz mono is 480 samples, 960 bytes, so
  // it takes two pieces.
  ASSERT_EQ(delegate->requests.size(), 2u);
  EXPECT_EQ(delegate->requests[0].bytes, 960);
  EXPECT_EQ(delegate->requests[0].rate, 48000u);
  // Two pieces give 1920 bytes; 1920 - 1024 leaves 896 for the next call.
  EXPECT_EQ(pre.readableBytes(), 896);
  auto got = Samples(frame);
  played.insert(played.end(), got.begin(), got.end());

  frame = DeviceFrame(48000, 1, 16, 512);
  pre.getData(&frame);
  EXPECT_EQ(delegate->requests.size(), 3u);
  // The 896 kept bytes fall short of 1024, so one more piece is pulled and 832 bytes remain.
  EXPECT_EQ(pre.readableBytes(), 896 + 960 - 1024);
  got = Samples(frame);
  played.insert(played.end(), got.begin(), got.end());
  // Many more periods: the device hears the delegate's speech unbroken.
  for (int i = 0; i < 200; ++i) {
    frame = DeviceFrame(48000, 1, 16, 512);
    pre.getData(&frame);
    got = Samples(frame);
    played.insert(played.end(), got.begin(), got.end());
  }
  ASSERT_EQ(played.size(), 202u * 512u);
  // The loaded speech must hold at least 202 * 512 = 103424 samples, about 2.2 s at 48 kHz, as the
  // comparison reads that many from it.
  EXPECT_EQ(std::memcmp(played.data(), speech.data(), played.size() * 2), 0);
  for (const auto& r : delegate->requests) EXPECT_EQ(r.bytes, 960);
}

// The delegate is still asked for 16-bit audio when the device frame is 32 bits wide; the widening
// happens after the pull.
TEST(AudioPlayPreprocessor, ThirtyTwoBitDeviceFramesGetFloats) {
  const Pcm tone = kivo::test::MakeTone(48000, 1000, 0.1, -6, 2);
  auto delegate = std::make_shared<PlayingDelegate>(tone);
  AudioPlayPreprocessor pre(delegate, 0);
  AudioFrame frame = DeviceFrame(48000, 2, 32, 480);
  pre.getData(&frame);
  ASSERT_EQ(delegate->requests.size(), 1u);
  EXPECT_EQ(delegate->requests[0].channels, 2u);
  // 480 samples * 2 channels * 2 bytes, half of the device frame's 3840 bytes.
  EXPECT_EQ(delegate->requests[0].bytes, 1920);
  const auto* f = reinterpret_cast<const float*>(frame.data);
  // Dividing by 32768 maps the 16-bit range to [-1, 1). The loop runs over 960 values because both
  // channels are interleaved.
  for (int i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(f[i], tone[i] / 32768.0f) << i;
}

TEST(AudioPlayPreprocessor, RateChangeDropsBufferedAudio) {
  const Pcm speech = kivo::test::LoadSpeech(48000);
  auto delegate = std::make_shared<PlayingDelegate>(speech);
  AudioPlayPreprocessor pre(delegate, 0);
  AudioFrame frame = DeviceFrame(48000, 1, 16, 512);
  pre.getData(&frame);
  ASSERT_EQ(pre.readableBytes(), 896);
  frame = DeviceFrame(16000, 1, 16, 160);
  pre.getData(&frame);
  // The 448 leftover 48 kHz samples are gone: the 16 kHz frame is exactly
  // the one new 10 ms piece.
  ASSERT_EQ(delegate->requests.size(), 3u);
  EXPECT_EQ(delegate->requests[2].rate, 16000u);
  EXPECT_EQ(delegate->requests[2].bytes, 320);
  EXPECT_EQ(pre.readableBytes(), 0);
  const Pcm got = Samples(frame);
  // The delegate ignores the rate and simply plays on, and the first two pulls used 2 * 480
  // samples, so the third piece starts at sample 960. The offset counts samples, the 320 counts
  // bytes.
  EXPECT_EQ(std::memcmp(got.data(), speech.data() + 960, 320), 0);
  EXPECT_EQ(pre.getDataDescription().sample_rate, 16000);
}

TEST(AudioPlayPreprocessor, NoDelegateOrNoDataLeavesTheFrame) {
  AudioFrame frame = DeviceFrame(48000, 1, 16, 480);
  // A nonzero pattern, so that filling the frame with silence would also be noticed at the end.
  std::memset(frame.data, 0x5a, static_cast<size_t>(frame.length));
  {
    AudioPlayPreprocessor pre(std::weak_ptr<AudioPlayPreprocessedDelegate>(), 0);
    pre.getData(&frame);
  }
  {
    // A delegate that yields nothing.
    class Silent : public AudioPlayPreprocessedDelegate {
     public:
      void onGetDataToPlayPreprocess(AudioFrame* f) override { f->length = 0; }
    };
    auto silent = std::make_shared<Silent>();
    AudioPlayPreprocessor pre(silent, 0);
    pre.getData(&frame);
    AudioFrame empty;
    pre.getData(&empty);
    pre.getData(nullptr);
  }
  for (int i = 0; i < frame.length; ++i) ASSERT_EQ(frame.data[i], 0x5a);
}

// With 1 as the second argument there is no 10 ms piece and no surplus: the single request has the
// device's own size, 256 samples or 512 bytes, instead of 960.
TEST(AudioPlayPreprocessor, LowLatencyHandsTheDeviceFrameStraightToTheDelegate) {
  const Pcm tone = kivo::test::MakeTone(48000, 500, 0.1, -6, 1);
  auto delegate = std::make_shared<PlayingDelegate>(tone);
  AudioPlayPreprocessor pre(delegate, 1);
  AudioFrame frame = DeviceFrame(48000, 1, 16, 256);
  pre.getData(&frame);
  ASSERT_EQ(delegate->requests.size(), 1u);
  EXPECT_EQ(delegate->requests[0].bytes, 512);
  EXPECT_EQ(std::memcmp(frame.data, tone.data(), 512), 0);
}

// ---- RingBuffer ----

TEST(RingBuffer, PartialWriteEmptyReadAndRefusedArguments) {
  RingBuffer ring(16);
  uint8_t bytes[16] = {};
  EXPECT_EQ(ring.ReadData(bytes, 4), 0);
  EXPECT_EQ(ring.WriteData(bytes, 12), 12);
  // Only 16 - 12 = 4 bytes still fit, so the write is cut short and reports what it took.
  EXPECT_EQ(ring.WriteData(bytes, 10), 4);
  EXPECT_EQ(ring.WriteData(bytes, 1), 0);
  EXPECT_EQ(ring.WriteData(nullptr, 1), 0);
  EXPECT_EQ(ring.ReadData(bytes, 0), 0);
  // All 16 bytes are usable; no slot is held back to tell full from empty.
  EXPECT_EQ(ring.GetReadAvailable(), 16);
}

TEST(RingBuffer, FullAfterSixteenSingleWritesAndReadsBackInOrderAcrossTheWrap) {
  RingBuffer ring(16);
  uint8_t scratch[8];
  // Move both indices to the middle so the next 16 bytes wrap.
  for (int i = 0; i < 8; ++i) scratch[i] = 0;
  ASSERT_EQ(ring.WriteData(scratch, 8), 8);
  ASSERT_EQ(ring.ReadData(scratch, 8), 8);
  for (uint8_t i = 0; i < 16; ++i) ASSERT_EQ(ring.WriteData(&i, 1), 1);
  EXPECT_EQ(PaUtil_GetRingBufferWriteAvailable(&ring.header()), 0);
  // 8 + 16 = 24: the index runs past the buffer size instead of wrapping at 16, so a full ring
  // (indices 16 apart) differs from an empty one (indices equal).
  EXPECT_EQ(ring.header().write_index.load(), 24);
  uint8_t out[16];
  ASSERT_EQ(ring.ReadData(out, 16), 16);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i);

  // The same without the offset: an index wrapped at 16 would be back at 0 here, equal to the read
  // index, and the full ring would look empty.
  RingBuffer fresh(16);
  for (uint8_t i = 0; i < 16; ++i) fresh.WriteData(&i, 1);
  EXPECT_EQ(fresh.header().write_index.load(), 16);
  EXPECT_EQ(PaUtil_GetRingBufferWriteAvailable(&fresh.header()), 0);
}

TEST(RingBuffer, SizeThatIsNotAPowerOfTwoIsUnusable) {
  for (int size : {0, 3, 100, 16383}) {
    RingBuffer ring(size);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(ring.usable()) << size;
    EXPECT_EQ(ring.WriteData(bytes, 8), 0) << size;
    EXPECT_EQ(ring.ReadData(bytes, 8), 0) << size;
    EXPECT_EQ(ring.GetReadAvailable(), 0) << size;
  }
  PaUtilRingHeader header;
  EXPECT_EQ(PaUtil_InitializeRingBuffer(&header, 1, 12, nullptr), -1);
  EXPECT_EQ(MORVIK_CreateBuffer(0, 4), nullptr);
  // 16384 is 2^14, one above the refused 16383.
  EXPECT_TRUE(RingBuffer(16384).usable());
}

TEST(RingBuffer, WriterAndReaderThreadsSeeEveryByteInOrder) {
  RingBuffer ring(16384);
  constexpr int kTransfers = 1000000;
  // Fixed seeds here and in the reader repeat the same transfer sizes on each run; only the thread
  // timing varies.
  std::mt19937 sizes_rng(7);
  std::vector<uint8_t> sizes(kTransfers);
  int64_t total = 0;
  for (auto& n : sizes) {
    // Sizes run from 1 to 64, the length of the chunk arrays on both sides. They are drawn before
    // the writer starts so that the reader knows the total at which to stop.
    n = static_cast<uint8_t>(1 + sizes_rng() % 64);
    total += n;
  }
  std::thread writer([&] {
    uint8_t chunk[64];
    uint8_t next = 0;
    for (int t = 0; t < kTransfers; ++t) {
      const int n = sizes[t];
      // Byte k of the whole stream is k modulo 256, so the reader can check order without sharing
      // any data with the writer.
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(next + i);
      int done = 0;
      // A nearly full ring takes only part of a chunk, so the rest is offered again from where the
      // last write ended.
      while (done < n) {
        const int w = ring.WriteData(chunk + done, n - done);
        if (w == 0) std::this_thread::yield();
        done += w;
      }
      next = static_cast<uint8_t>(next + n);
    }
  });
  int64_t mismatches = 0;
  int64_t got = 0;
  std::mt19937 rng(11);
  uint8_t chunk[64];
  uint8_t expect = 0;
  while (got < total) {
    const int r = ring.ReadData(chunk, 1 + static_cast<int>(rng() % 64));
    if (r == 0) std::this_thread::yield();
    for (int i = 0; i < r; ++i) {
      // Counted rather than asserted, since a fatal assertion would return before the join and
      // destroy a running thread, which terminates the program. `expect` advances on a mismatch
      // too.
      if (chunk[i] != expect++) ++mismatches;
    }
    got += r;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(got, total);
  EXPECT_EQ(ring.GetReadAvailable(), 0);
}

}  // namespace
}  // namespace zvmorvik::audio
