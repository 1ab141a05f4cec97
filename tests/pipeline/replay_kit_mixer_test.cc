// The in-app screen recording's audio: the per-source queue (byte order,
// first channel, rate filter, block times), the mixer (alignment, waiting
// for app audio, mixing, stamping, silence while paused, the gap after a
// resume, the app audio's arrival gap) and the controller's silence sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/time/zvc_clock.h"
#include "pipeline/zv_audio_buffer_queue.h"
#include "pipeline/zv_replay_kit_mixer.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"

namespace zvmorvik {
namespace {

using kivo::platform::CMTime;
using kivo::platform::CMTimeAdd;
using kivo::platform::CMTimeCompare;
using kivo::platform::CMTimeMake;
using kivo::platform::DispatchQueue;

// Pushes made-up PCM through the recording's audio path and compares the samples and times that
// come out. The queue cuts one source into blocks of 1024 samples, the mixer joins microphone
// buffers (type 3) and app buffers (type 2) on one output time line, and the controller starts and
// stops the mixer's silence. The mixer gives no output until its start time is set. Time comes
// from a fake clock installed for the whole process, and the tests move it forward while flushing
// the queue that runs the timers. Both fixtures reset the shared tick of the last app buffer, so
// that one test does not see another's audio.
std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The halved size drops an odd last byte, so the copy does not read past the input.
std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Describes packed, interleaved 16-bit PCM, where one packet is one frame: stereo gives 4 bytes
// for both. The samples must already be interleaved, and bigEndian just sets the flag, so the
// caller has to swap the bytes itself.
ZVSampleBuffer Buffer(const std::vector<int16_t>& samples, CMTime time, double rate = 44100, uint32_t channels = 1,
                      bool bigEndian = false) {
  ZVAudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | (bigEndian ? kAudioFormatFlagIsBigEndian : 0);
  d.mBytesPerPacket = 2 * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 2 * channels;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 16;
  ZVSampleBuffer b;
  b.description = d;
  b.bytes = Bytes(samples);
  b.presentationTime = time;
  return b;
}

// 1024 samples (one 2048-byte block) of a tone, starting at sample `from`.
std::vector<int16_t> ToneBlock(double hz, double amplitude, size_t from, size_t samples = 1024) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    // The phase is counted from sample `from`, so blocks made with from = 0, 1024, 2048 and so on
    // join into one unbroken sine. The cast cuts the fraction off toward zero.
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(from + i) / 44100.0));
  }
  return out;
}

CMTime Ms(int64_t ms) { return CMTimeMake(ms, 1000); }
// Time is counted in bytes of mono 16-bit audio at 44100 Hz, 88200 a second, so block edges are
// exact instead of rounded to milliseconds. Block 1 starts at 2048/88200 s, about 23.22 ms.
CMTime BlockTime(int64_t block) { return CMTimeMake(block * 2048, kReplayKitBytesTimescale); }

// ---- Queue ----

TEST(AudioBufferQueueTest, OtherRatesAreDroppedWithoutMovingTime) {
  ZVAudioBufferQueue queue(ZVReplayKitMixer::OutputDescription());
  // At the right rate these 2048 samples would make two blocks, so an empty queue shows that the
  // buffer was refused.
  queue.push(Buffer(std::vector<int16_t>(2048, 5), Ms(100), 48000));
  EXPECT_EQ(0u, queue.count());
  queue.push(Buffer(std::vector<int16_t>(1024, 6), Ms(300)));
  ASSERT_EQ(1u, queue.count());
  auto block = queue.pop();
  // The block carries 300 ms, so the refused buffer at 100 ms left neither samples nor a time
  // behind.
  EXPECT_EQ(0, CMTimeCompare(Ms(300), block->time()));
  EXPECT_EQ(std::vector<int16_t>(1024, 6), Samples(block->data()));
}

TEST(AudioBufferQueueTest, KeepsTheFirstChannelInNativeOrder) {
  struct Case {
    const char* name;
    uint32_t channels;
    bool bigEndian;
  };
  for (const Case& c : {Case{"stereo", 2, false}, Case{"three channels", 3, false}, Case{"big-endian stereo", 2, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> left = ToneBlock(440, 12000, 0);
    std::vector<int16_t> interleaved;
    for (size_t i = 0; i < left.size(); ++i) {
      // The other channels hold small constants, -8 and then -9, so averaging the channels or
      // picking the wrong one would not give back the tone.
      for (uint32_t ch = 0; ch < c.channels; ++ch) interleaved.push_back(ch == 0 ? left[i] : static_cast<int16_t>(-7 - ch));
    }
    if (c.bigEndian) {
      // The swap goes through uint16_t so that the right shift brings in zeros instead of the sign
      // bit: 0x1234 becomes 0x3412.
      for (int16_t& s : interleaved) s = static_cast<int16_t>((static_cast<uint16_t>(s) >> 8) | (static_cast<uint16_t>(s) << 8));
    }
    ZVAudioBufferQueue queue(ZVReplayKitMixer::OutputDescription());
    queue.push(Buffer(interleaved, Ms(0), 44100, c.channels, c.bigEndian));
    ASSERT_EQ(1u, queue.count());
    EXPECT_EQ(left, Samples(queue.pop()->data()));
  }
}

TEST(AudioBufferQueueTest, ABlockTakesTheTimeOfTheLastPieceItTouches) {
  ZVAudioBufferQueue queue(ZVReplayKitMixer::OutputDescription());
  queue.push(Buffer(std::vector<int16_t>(512, 1), Ms(1000)));
  queue.push(Buffer(std::vector<int16_t>(512, 2), Ms(2000)));
  // 512 samples are 1024 bytes, half a block, so the queue counts a block once the second piece
  // completes it.
  ASSERT_EQ(1u, queue.count());
  EXPECT_EQ(0, CMTimeCompare(Ms(2000), queue.pop()->time()));
  // A piece split over two blocks: the second block is stamped with the
  // next piece, the last it touches.
  queue.push(Buffer(std::vector<int16_t>(1536, 3), Ms(3000)));
  queue.push(Buffer(std::vector<int16_t>(512, 4), Ms(5000)));
  ASSERT_EQ(2u, queue.count());
  EXPECT_EQ(0, CMTimeCompare(Ms(3000), queue.pop()->time()));
  EXPECT_EQ(0, CMTimeCompare(Ms(5000), queue.pop()->time()));
  // One piece of three blocks: each block moves 2048/88200 s on.
  queue.push(Buffer(std::vector<int16_t>(3072, 5), Ms(6000)));
  ASSERT_EQ(3u, queue.count());
  for (int64_t b = 0; b < 3; ++b) {
    // Nothing was left over from the earlier pieces, so the first block has the buffer's own time
    // and the third is 2 * 23.22 = 46.44 ms later.
    EXPECT_EQ(0, CMTimeCompare(CMTimeAdd(Ms(6000), BlockTime(b)), queue.pop()->time())) << b;
  }
}

// ---- Mixer ----

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the mixer is made, so that the mixer does not start from a real
    // time and then see the fake one.
    SetClockSourceForTesting(&clock_);
    ZVReplayKitMixer::ResetLastAppTickForTesting();
    mixer_ = std::make_shared<ZVReplayKitMixer>(timerQueue_);
  }
  void TearDown() override {
    // clock_ belongs to the fixture, so the global source must let go of it before the fixture is
    // destroyed. The mixer and its timer queue are shut down before that.
    mixer_.reset();
    timerQueue_->Stop();
    SetClockSourceForTesting(nullptr);
  }
  void Advance(int64_t ms) {
    // Steps of 1 ms with a flush after each let a timer run close to its due time. One large jump
    // could merge several firings or run them late.
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      timerQueue_->Flush();
    }
  }

  FakeClock clock_;
  std::shared_ptr<DispatchQueue> timerQueue_ = DispatchQueue::Create("MixerTimer");
  std::shared_ptr<ZVReplayKitMixer> mixer_;
};

TEST_F(MixerTest, NothingBeforeTheStartTimeThenMicrophoneBlocksPassUnchangedOnAGaplessTimeLine) {
  // This block is lost rather than kept for later: the samples compared at the end start with the
  // first block sent after the start time was set.
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(ToneBlock(440, 8000, 0), Ms(10)), 3));
  mixer_->setStartTime(Ms(500));
  mixer_->setStartTime(Ms(900));  // only the first counts
  std::vector<int16_t> heard;
  for (int b = 0; b < 20; ++b) {
    // Input times jump about; the output line does not.
    auto out = mixer_->newSampleByMix(Buffer(ToneBlock(440, 8000, 1024 * b), Ms(10 + 37 * b * b)), 3);
    ASSERT_TRUE(out) << b;
    EXPECT_EQ(0, CMTimeCompare(CMTimeAdd(Ms(500), BlockTime(b)), out->presentationTime)) << b;
    const auto s = Samples(*out->bytes);
    heard.insert(heard.end(), s.begin(), s.end());
  }
  std::vector<int16_t> sent;
  for (int b = 0; b < 20; ++b) {
    const auto s = ToneBlock(440, 8000, 1024 * b);
    sent.insert(sent.end(), s.begin(), s.end());
  }
  EXPECT_EQ(sent, heard);
}

TEST_F(MixerTest, AppAudioAloneDropsBlocksBeforeTheStart) {
  mixer_->setStartTime(Ms(1000));
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 1), Ms(900)), 2));
  // A block exactly at the start time is kept, so the limit is inclusive.
  auto out = mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 2), Ms(1000)), 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::vector<int16_t>(1024, 2), Samples(*out->bytes));
}

TEST_F(MixerTest, MicrophoneAndAppAreMixedAtFullAndHalfLevel) {
  mixer_->setStartTime(Ms(0));
  // The microphone is running; then app audio comes and waits for it.
  ASSERT_TRUE(mixer_->newSampleByMix(Buffer(ToneBlock(440, 12000, 0), BlockTime(0)), 3));
  // 4096 samples make four app blocks, at the times of blocks 1 to 4. They stay queued until
  // microphone blocks with the same times arrive in the loop below.
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(ToneBlock(1000, 12000, 0, 4096), BlockTime(1)), 2));
  std::vector<int16_t> heard;
  for (int b = 0; b < 4; ++b) {
    auto out = mixer_->newSampleByMix(Buffer(ToneBlock(440, 12000, 1024 * (b + 1)), BlockTime(b + 1)), 3);
    ASSERT_TRUE(out) << b;
    const auto s = Samples(*out->bytes);
    heard.insert(heard.end(), s.begin(), s.end());
  }
  // The first microphone block has already gone out by itself, so the mixed part of the tone
  // starts at sample 1024.
  const auto mic = ToneBlock(440, 12000, 1024, 4096);
  const auto app = ToneBlock(1000, 12000, 0, 4096);
  for (size_t i = 0; i < heard.size(); ++i) {
    // The microphone counts in full and the app by half. The highest possible sum is 12000 + 6000
    // = 18000, so clamping plays no part here.
    ASSERT_EQ(static_cast<int16_t>(mic[i] + 0.5 * app[i]), heard[i]) << i;
  }
  // What a listener hears: the microphone's tone is the stronger one.
  EXPECT_NEAR(440.0, kivo::test::DominantFrequency(heard.data(), heard.size(), 44100), 15.0);
}

TEST_F(MixerTest, SamplesAreClampedAndTruncatedTowardZero) {
  struct Case {
    int16_t mic, app, out;
  };
  // The sums are 30000 + 5000 = 35000 and its negative, both past the 16-bit limits, then -3 + 0.5
  // = -2.5, 3 - 0.5 = 2.5 and 100 + 25.5 = 125.5. Rounding down would turn -2.5 into -3, so the
  // third case shows the cut toward zero.
  for (const Case& c : {Case{30000, 10000, 32767}, Case{-30000, -10000, -32768}, Case{-3, 1, -2}, Case{3, -1, 2},
                        Case{100, 51, 125}}) {
    std::vector<int16_t> m(4, c.mic), a(4, c.app);
    MyAudioBuffer main(Bytes(m).data(), 8, Ms(0));
    MyAudioBuffer second(Bytes(a).data(), 8, Ms(0));
    // The result is written into the first buffer; the length of 8 bytes covers the four samples.
    ZVReplayKitMixer::mixAudioInternal(&main, &second);
    EXPECT_EQ(std::vector<int16_t>(4, c.out), Samples(main.data())) << c.mic << " + " << c.app;
  }
}

TEST_F(MixerTest, MissingAppAudioHoldsUpTo49MicrophoneBlocks) {
  mixer_->setStartTime(Ms(0));
  // With no microphone heard yet this block passes alone, and from then on the mixer expects app
  // audio.
  EXPECT_TRUE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 9), Ms(0)), 2));  // app seen
  for (int b = 0; b < 49; ++b) {
    EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 1), BlockTime(b)), 3)) << b;
  }
  // The 50th block ends the wait, and the held blocks come out together in one buffer of 102400
  // bytes, about 1.16 s of sound.
  auto out = mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 1), BlockTime(49)), 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(50u * 2048u, out->bytes->size());
}

TEST_F(MixerTest, AppTimeGoingBackEmptiesTheAppQueueUntilItPassesTheLastAccepted) {
  mixer_->setStartTime(Ms(0));
  // The microphone leads, so app blocks stay queued behind it.
  ASSERT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(512, 5), Ms(1000)), 2));
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(512, 5), Ms(900)), 2));   // back: all dropped
  // The refused 900 did not become the new limit, so a time must still be later than 1000. Were
  // this piece accepted, the one at 1100 would complete a block and the next check would fail.
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(512, 5), Ms(1000)), 2));  // equal: dropped
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(512, 6), Ms(1100)), 2));  // half a block
  auto out = mixer_->newSampleByMix(Buffer(std::vector<int16_t>(512, 6), Ms(1200)), 2);
  ASSERT_TRUE(out);
  // Only the two later halves made a block: none of the 5s survived.
  EXPECT_EQ(std::vector<int16_t>(1024, 6), Samples(*out->bytes));
}

TEST_F(MixerTest, PausedSendsSilenceEvery1024SamplesAndDropsInput) {
  mixer_->setStartTime(Ms(0));
  std::vector<ZVSampleBuffer> silence;
  std::mutex mutex;
  auto sink = [&](const ZVSampleBuffer& b) {
    // The sink runs on the timer queue while the test thread reads the list, so both take the
    // lock.
    std::lock_guard<std::mutex> lock(mutex);
    silence.push_back(b);
  };
  mixer_->pause(sink);
  mixer_->pause(sink);  // a second pause leaves one timer
  // The first silent block is due at once, so it is sent before the clock moves.
  timerQueue_->Flush();
  EXPECT_FALSE(mixer_->newSampleByMix(Buffer(std::vector<int16_t>(1024, 3), Ms(0)), 3));
  Advance(1000);
  mixer_->resume();
  Advance(200);  // nothing after resume
  std::lock_guard<std::mutex> lock(mutex);
  // Firings at k x 23.219954 ms for k = 0..43 within the second.
  ASSERT_EQ(44u, silence.size());
  for (size_t i = 0; i < silence.size(); ++i) {
    EXPECT_EQ(std::vector<uint8_t>(2048, 0), *silence[i].bytes) << i;
    // Silence moves the same gapless time line on by one block each time, so sound after a resume
    // can continue from there.
    EXPECT_EQ(0, CMTimeCompare(BlockTime(static_cast<int64_t>(i)), silence[i].presentationTime)) << i;
  }
}

TEST_F(MixerTest, TheGapAfterAResumeIsFilledWithWholeBlocksOfSilence) {
  mixer_->setStartTime(Ms(0));
  mixer_->pause([](const ZVSampleBuffer&) {});
  timerQueue_->Flush();  // one silent block: the line is at 2048 bytes
  mixer_->resume();
  EXPECT_FALSE(mixer_->isPaused());
  // The next block comes 100 ms after the line: 8820 bytes, 8192 filled.
  const CMTime next = CMTimeAdd(BlockTime(1), Ms(100));
  // Just whole blocks are filled: 8820 / 2048 gives 4, and the other 628 bytes are left out, so
  // the tone starts about 7 ms earlier than its own time.
  auto out = mixer_->newSampleByMix(Buffer(ToneBlock(440, 8000, 0), next), 3);
  ASSERT_TRUE(out);
  ASSERT_EQ(8192u + 2048u, out->bytes->size());
  // The buffer is stamped with the end of the line so far, where the silence begins, not with the
  // time of the input.
  EXPECT_EQ(0, CMTimeCompare(BlockTime(1), out->presentationTime));
  const auto s = Samples(*out->bytes);
  EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 4096, [](int16_t v) { return v == 0; }));
  EXPECT_EQ(ToneBlock(440, 8000, 0), std::vector<int16_t>(s.begin() + 4096, s.end()));
  // Only the first gap is filled.
  auto later = mixer_->newSampleByMix(Buffer(ToneBlock(440, 8000, 0), CMTimeAdd(next, Ms(500))), 3);
  ASSERT_TRUE(later);
  EXPECT_EQ(2048u, later->bytes->size());
}

TEST_F(MixerTest, DeltaTimeFollowsAppGapsBetween201And999Ms) {
  mixer_->setStartTime(Ms(0));
  int64_t t = 0;
  // The gap is measured on the clock, when buffers arrive, not from their presentation times.
  // Those just grow by 1 ms so that the buffers are not refused for going back.
  auto app = [&](int64_t gapMs) {
    Advance(gapMs);
    t += 1;
    mixer_->newSampleByMix(Buffer(std::vector<int16_t>(16, 1), Ms(t)), 2);
  };
  app(0);
  // A gap of 200 ms is still too short and one of 1000 ms already too long, so both leave the
  // value at 0.
  app(200);
  EXPECT_EQ(0, mixer_->deltaTime());
  app(1000);
  EXPECT_EQ(0, mixer_->deltaTime());
  app(500);
  EXPECT_EQ(500, mixer_->deltaTime());
  app(540);  // within 50 ms of the value: kept
  EXPECT_EQ(500, mixer_->deltaTime());
  // 560 is 60 ms from the stored 500, more than the 50 that are ignored, so it replaces the value.
  // The 540 before it was 40 away.
  app(560);
  EXPECT_EQ(560, mixer_->deltaTime());
  // Setting 3000 reads back as 0, while -2999 is kept, sign included.
  mixer_->setDeltaTime(3000);
  EXPECT_EQ(0, mixer_->deltaTime());
  mixer_->setDeltaTime(-2999);
  EXPECT_EQ(-2999, mixer_->deltaTime());
}

// ---- The controller's in-app path ----

class InAppAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audio engine is a singleton, so it is reset both before and after a test to keep its
    // state from passing to the next one.
    audio::AudioEngine::GetInstance()->ResetForTesting();
    SetClockSourceForTesting(&clock_);
    ZVReplayKitMixer::ResetLastAppTickForTesting();
    controller_ = ZVCCaptureAndEnc::initWithStreamType(2);
    controller_->setCustomPCMReceiverForTesting([this](AudioFrame* f) {
      // Received blocks are copied under the lock, because Blocks() may read the list from another
      // thread.
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.emplace_back(f->data, f->data + f->length);
    });
  }
  void TearDown() override {
    // The pending silence start is cancelled before the controller goes. The flush then runs what
    // is still on the main queue while the fake clock is in place.
    controller_->cancelSendMutedAudioSampleBuffer();
    controller_.reset();
    DispatchQueue::Main().Flush();
    SetClockSourceForTesting(nullptr);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void Advance(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      // The silence start is timed on the main queue here, so that queue is flushed after each
      // step.
      DispatchQueue::Main().Flush();
    }
  }
  size_t Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }

  FakeClock clock_;
  std::shared_ptr<ZVCCaptureAndEnc> controller_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> blocks_;
};

TEST_F(InAppAudioTest, OneSecondWithoutBuffersStartsTheSilenceAndTheNextBufferStopsIt) {
  controller_->setEnableCustomAudioCapture(true);
  controller_->startCustomCapture();
  EXPECT_TRUE(controller_->hasCapture());
  // Without a start time the mixer would give nothing for the first buffer, and the block count
  // below would stay at 0.
  controller_->setReplayKitStartTime(Ms(0));
  controller_->sendAudioSampleBuffer(Buffer(ToneBlock(440, 8000, 0), Ms(0)), ZVReplayKitMixer::kMicAudioType);
  DispatchQueue::Main().Flush();
  EXPECT_EQ(1u, Blocks());
  // The limit is checked from both sides: 999 ms after the last buffer the mixer still runs, and
  // one more millisecond pauses it.
  Advance(999);
  EXPECT_FALSE(controller_->replayKitMixer()->isPaused());
  Advance(1);
  EXPECT_TRUE(controller_->replayKitMixer()->isPaused());
  // A new buffer resumes the mixer and starts the one-second wait again.
  controller_->sendAudioSampleBuffer(Buffer(ToneBlock(440, 8000, 1024), BlockTime(1)),
                                     ZVReplayKitMixer::kMicAudioType);
  DispatchQueue::Main().Flush();
  EXPECT_FALSE(controller_->replayKitMixer()->isPaused());
  // Stopping custom capture ends a pending silence start.
  Advance(500);
  // Half of the new wait has passed. The 1000 ms that follow go beyond its end, so a start that
  // had not been cancelled would show as a paused mixer.
  controller_->stopCustomCapture();
  Advance(1000);
  EXPECT_FALSE(controller_->replayKitMixer()->isPaused());
}

TEST_F(InAppAudioTest, CustomAudioMuteSwitchesTheMixerOrTheCapture) {
  controller_->setEnableCustomAudioCapture(true);
  controller_->setReplayKitStartTime(Ms(0));
  // With custom audio capture enabled, muting pauses the mixer, and the capture need not have been
  // started.
  controller_->setCustomAudioMuted(true);
  EXPECT_TRUE(controller_->replayKitMixer()->isPaused());
  controller_->setCustomAudioMuted(false);
  EXPECT_FALSE(controller_->replayKitMixer()->isPaused());

  // With custom audio capture off, the same call acts on the capture instead: muting removes it
  // and marks the controller as paused, and unmuting brings it back. Pushing and capture are
  // started first so that there is something to remove.
  controller_->setEnableCustomAudioCapture(false);
  controller_->startPush();
  controller_->startCustomCapture();
  controller_->setCustomAudioMuted(true);
  EXPECT_FALSE(controller_->hasCapture());
  EXPECT_TRUE(controller_->isPaused());
  controller_->setCustomAudioMuted(false);
  EXPECT_TRUE(controller_->hasCapture());
  EXPECT_FALSE(controller_->isPaused());
}

}  // namespace
}  // namespace zvmorvik
