/*
 * Checks an audio track that queues 16-bit PCM frames in a byte ring and hands them back in
 * whatever rate, channel count and length the reader requests. Tests write frames at known stamps,
 * pull them out through the Read helper or UnsafeReadData, and compare byte counts, samples and
 * timestamps. Two kinds of time are followed separately: the delivered stamp, which runs on
 * smoothly, and the capture time, which follows the bytes. The log tests also replace the process
 * clock and count warning messages. The last larger test runs a writer and a reader on separate
 * threads.
 */
#include "audio/engine/audio_track.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/engine/pcm_frame_util.h"
#include "base/log/log_capture.h"
#include "base/time/zvc_clock.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::FormatFrame;
using kivo::test::PcmFrame;
using kivo::test::PcmSamples;
using kivo::test::SineSamples;

// Reads one frame in `format`; returns {bytes, timestamp, samples}.
struct Delivered {
  int bytes = 0;
  uint32_t timestamp = 0;
  std::vector<int16_t> samples;
};

// The samples are copied out inside the callback, so the result does not depend on the frame after
// ReadData returns. When the track has too little audio the callback is not run, and the defaults
// stay: 0 bytes, stamp 0, no samples.
Delivered Read(AudioTrackBase& track, const AudioFrame& format) {
  Delivered d;
  d.bytes = track.ReadData(&format, [&](AudioFrame* f) {
    d.timestamp = f->timestamp_ms;
    d.samples = PcmSamples(*f);
  });
  return d;
}

// A 10 ms write holds 480 samples, or 960 bytes, while a 20 ms read needs 1920 bytes at the
// track's own rate. Reads after an odd number of writes therefore return 0 and take nothing, and
// the next read gets both halves as 320 samples at 16 kHz, or 640 bytes.
TEST(AudioTrackBaseTest, TenMsWritesReadAsTwentyMsAtSixteenKilohertz) {
  AudioTrackBase track(51200);
  const AudioFrame format = FormatFrame(16000, 1, 20);
  std::vector<uint32_t> stamps;
  for (int i = 0; i < 10; ++i) {
    // The last SineSamples argument moves the phase on by 480 samples per write, so the tone runs
    // on without a break between frames.
    AudioFrame w = PcmFrame(SineSamples(480, 8000, 440, 48000, i * 480), 48000, 1, 1000 + 10 * i);
    ASSERT_EQ(track.WriteData(&w), 960);
    const Delivered d = Read(track, format);
    if (i % 2 == 0) {
      EXPECT_EQ(d.bytes, 0) << i;
    } else {
      ASSERT_EQ(d.bytes, 640) << i;
      EXPECT_EQ(d.samples.size(), 320u);
      stamps.push_back(d.timestamp);
    }
  }
  // A read that spans two writes carries the stamp of the earlier one: writes at 1000 and 1010
  // come out as 1000.
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 1020, 1040, 1060, 1080}));
  // The position counts bytes taken from the ring, not bytes delivered: 10 writes of 960 make
  // 9600, although the reader received 5 × 640 = 3200.
  EXPECT_EQ(track.GetTotalReadedDataPos(), 9600);
}

// The ring holds one format at a time. The 16 kHz write throws away the 1920 queued bytes at 48
// kHz, and the stamp restarts at 9000 instead of going on from 500.
TEST(AudioTrackBaseTest, NewFormatDiscardsQueuedAudioAndRestartsTimestamps) {
  AudioTrackBase track(51200);
  AudioFrame a = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1, 500);
  track.WriteData(&a);
  EXPECT_EQ(track.AvailableReadSize(), 1920);
  AudioFrame b = PcmFrame(std::vector<int16_t>(320, 2), 16000, 1, 9000);
  EXPECT_EQ(track.WriteData(&b), 640);
  EXPECT_EQ(track.AvailableReadSize(), 640);
  // 640 bytes are 320 samples, which is 20 ms at the new 16 kHz rate; at the old rate they would
  // count as under 7 ms.
  EXPECT_EQ(track.AvailableReadDurationInMs(), 20);
  const Delivered d = Read(track, FormatFrame(16000, 1, 20));
  EXPECT_EQ(d.bytes, 640);
  EXPECT_EQ(d.timestamp, 9000u);
  EXPECT_EQ(d.samples, std::vector<int16_t>(320, 2));
}

// Adds a hand-driven clock to the log capture, so that warning intervals can be stepped to the
// exact millisecond.
class AudioTrackLogTest : public kivo::test::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    SetClockSourceForTesting(&clock_);
    InstallHook();
  }
  // The clock source points at a member of this fixture, so it has to be taken out before the
  // fixture is destroyed.
  void TearDown() override {
    SetClockSourceForTesting(nullptr);
    LogCapture::TearDown();
  }
  // Matches by substring, so "dropped" counts warnings of whatever size, while a text with the
  // number in it pins the amount.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& h : hooks()) n += h.message.find(text) != std::string::npos;
    return n;
  }
  FakeClock clock_;
};

// A 4000-byte ring takes two frames of 1920 bytes and has no room for a third. Dropped bytes are
// added up silently and reported by a later write that succeeds, provided more than 1000 ms have
// passed since the last warning.
TEST_F(AudioTrackLogTest, FullTrackDropsWholeFramesAndWarnsAtMostOncePerInterval) {
  AudioTrackBase track(4000);
  AudioFrame frame = PcmFrame(std::vector<int16_t>(960, 3), 48000, 1);
  EXPECT_EQ(track.WriteData(&frame), 1920);
  EXPECT_EQ(track.WriteData(&frame), 1920);
  EXPECT_EQ(track.WriteData(&frame), 0);  // 160 bytes free: nothing of it goes in
  EXPECT_EQ(track.AvailableReadSize(), 3840);
  EXPECT_EQ(Count("dropped"), 0);

  // Reading one frame frees 1920 bytes, so the next write succeeds and reports the one frame lost
  // before it.
  EXPECT_EQ(Read(track, FormatFrame(48000, 1, 20)).bytes, 1920);
  EXPECT_EQ(track.WriteData(&frame), 1920);
  EXPECT_EQ(Count("dropped 1920 audio data."), 1);

  EXPECT_EQ(track.WriteData(&frame), 0);
  Read(track, FormatFrame(48000, 1, 20));
  clock_.AdvanceMs(1000);
  EXPECT_EQ(track.WriteData(&frame), 1920);
  EXPECT_EQ(Count("dropped"), 1);  // 1000 ms is not enough
  // The ring is full again, so this loss joins the 1920 bytes still unreported, which gives the
  // 3840 in the final warning.
  EXPECT_EQ(track.WriteData(&frame), 0);
  Read(track, FormatFrame(48000, 1, 20));
  // Brings the time since the first warning to 1001 ms, just past the interval.
  clock_.AdvanceMs(1);
  EXPECT_EQ(track.WriteData(&frame), 1920);
  EXPECT_EQ(Count("dropped 3840 audio data."), 1);
}

// After stamps 1000 and 1020 the track expects 1040. A stamp 150 ms off is still ignored and 1040
// is delivered; at 151 ms the track takes over the input stamp, 1191.
TEST_F(AudioTrackLogTest, TimestampJumpsBeyondToleranceReanchor) {
  struct Case {
    uint32_t jump;
    uint32_t expected_third;
  } cases[] = {{150, 1040}, {151, 1040 + 151}};
  for (const auto& c : cases) {
    AudioTrackBase track(51200);
    track.SetTimestampLoggingEnabled(true);
    const uint32_t written[] = {1000, 1020, 1040 + c.jump};
    std::vector<uint32_t> got;
    for (uint32_t ts : written) {
      AudioFrame w = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1, ts);
      track.WriteData(&w);
      got.push_back(Read(track, FormatFrame(48000, 1, 20)).timestamp);
    }
    EXPECT_EQ(got[0], 1000u);
    EXPECT_EQ(got[1], 1020u);
    EXPECT_EQ(got[2], c.expected_third) << c.jump;
  }
  // The log covers both passes of the loop, so a count of 1 also shows that the 150 ms jump reset
  // nothing.
  EXPECT_EQ(Count("reset timestamp, calc: 1040, input: 1191"), 1);
}

// The stamp 500 lies far beyond the tolerance around 1040, yet the reader must not see time run
// backwards. It gets the last delivered stamp plus two, 1020 + 2 = 1022.
TEST(AudioTrackBaseTest, DeliveredTimestampsAlwaysRiseByAtLeastTwo) {
  AudioTrackBase track(51200);
  std::vector<uint32_t> got;
  for (uint32_t ts : {1000u, 1020u, 500u}) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1, ts);
    track.WriteData(&w);
    got.push_back(Read(track, FormatFrame(48000, 1, 20)).timestamp);
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{1000, 1020, 1022}));
}

// Volume is a percentage applied to the samples, so 20000 at 50 reads as 10000. The level meter
// sees samples after the volume but before the speaker mute, and MuteAudio silences both output
// and meter.
TEST(AudioTrackBaseTest, VolumeMeterAndMute) {
  AudioTrackBase track(51200);
  track.SetVolume(50);
  EXPECT_EQ(track.GetVolume(), 50);
  // Values above 150 are cut to 150 rather than refused.
  track.SetVolume(400);
  EXPECT_EQ(track.GetVolume(), 150);
  track.SetVolume(50);
  for (int i = 0; i < 3; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, 20000), 48000, 1);
    track.WriteData(&w);
    const Delivered d = Read(track, FormatFrame(48000, 1, 20));
    EXPECT_EQ(d.samples[0], 10000);
  }
  // 60 ms at peak 10000 after volume: level 60.
  EXPECT_EQ(track.GetVolumeLevel(), 60);
  // Asking for the level also restarts it, so a second call with no read in between gives 0.
  EXPECT_EQ(track.GetVolumeLevel(), 0);

  track.MuteAudioInSpeaker(true);
  for (int i = 0; i < 3; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, 20000), 48000, 1);
    track.WriteData(&w);
    EXPECT_EQ(Read(track, FormatFrame(48000, 1, 20)).samples[5], 0);
  }
  EXPECT_GT(track.GetVolumeLevel(), 0);  // metered before the mute
  track.MuteAudioInSpeaker(false);
  track.MuteAudio(true);
  for (int i = 0; i < 3; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, 20000), 48000, 1);
    track.WriteData(&w);
    EXPECT_EQ(Read(track, FormatFrame(48000, 1, 20)).samples[5], 0);
  }
  EXPECT_EQ(track.GetVolumeLevel(), 0);  // muted: 0, and the level was reset
  track.MuteAudio(false);
  // Unmuting brings back no level from the audio read while muted.
  EXPECT_EQ(track.GetVolumeLevel(), 0);
  EXPECT_GE(track.GetMaxEnergyPer2Seconds(), 0);
}

// Malformed frames give -1, while a well-formed frame with no samples gives 0. Neither may disturb
// the audio already queued, which is why the 1920 bytes are checked again after each round.
TEST(AudioTrackBaseTest, BadFramesNeitherCrashNorProduceOutput) {
  AudioTrackBase track(51200);
  AudioFrame good = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1);
  ASSERT_EQ(track.WriteData(&good), 1920);

  AudioFrame no_rate = PcmFrame(std::vector<int16_t>(960, 1), 0, 1);
  AudioFrame three = PcmFrame(std::vector<int16_t>(960, 1), 48000, 3);
  AudioFrame empty = PcmFrame({}, 48000, 1);
  AudioFrame float_bits = PcmFrame(std::vector<int16_t>(960, 1), 48000, 1);
  // Changed after the frame is built, since PcmFrame fills it from 16-bit samples.
  float_bits.bits_per_sample = 32;
  EXPECT_EQ(track.WriteData(&no_rate), -1);
  EXPECT_EQ(track.WriteData(&three), -1);
  EXPECT_EQ(track.WriteData(&empty), 0);
  EXPECT_EQ(track.WriteData(&float_bits), -1);
  EXPECT_EQ(track.WriteData(nullptr), -1);
  EXPECT_EQ(track.AvailableReadSize(), 1920);  // the queued audio survived

  // Zero rate, three channels and zero duration each make a request that cannot be served: the
  // result is 0, the callback is not run and nothing is consumed.
  for (const AudioFrame& format : {FormatFrame(0, 1, 20), FormatFrame(48000, 3, 20), FormatFrame(48000, 1, 0)}) {
    bool called = false;
    EXPECT_EQ(track.ReadData(&format, [&](AudioFrame*) { called = true; }), 0);
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(track.ReadData(nullptr, nullptr), 0);
  EXPECT_EQ(track.AvailableReadSize(), 1920);

  // A track of capacity 0 has nowhere to put audio: writing is an error, while reading, the size
  // queries and resizing report 0.
  AudioTrackBase no_ring(0);
  EXPECT_EQ(no_ring.WriteData(&good), -1);
  EXPECT_EQ(Read(no_ring, FormatFrame(48000, 1, 20)).bytes, 0);
  EXPECT_EQ(no_ring.AvailableReadSize(), 0);
  EXPECT_EQ(no_ring.AvailableWriteSize(), 0);
  EXPECT_EQ(no_ring.AvailableReadDurationInMs(), 0);
  EXPECT_EQ(no_ring.AdjustBufferSize(100), 0);
}

// A request given in output bytes is converted to the track's format. An odd count would split a
// 16-bit sample and turn later reads into noise, so it is rounded down to whole samples.
TEST(AudioTrackBaseTest, RequestBytesAreScaledAndRoundedToWholeSampleFrames) {
  AudioTrackBase track(51200);
  AudioFrame w = PcmFrame(SineSamples(2205, 8000, 300, 11025), 11025, 1);
  track.WriteData(&w);
  AudioFrame format = FormatFrame(48000, 2, 20);
  format.use_request_bytes = 1;
  format.request_bytes = 3840;  // 11025 × 3840 / 96000 = 441 bytes: rounded to 440
  // Even without a callback the read consumes its bytes, which moves the position to 440.
  track.ReadData(&format, nullptr);
  EXPECT_EQ(track.GetTotalReadedDataPos(), 440);
  // Every later read stays sample-aligned: the next samples read back intact.
  AudioFrame same = FormatFrame(11025, 1, 20);
  // With this flag the byte count wins over the duration: 10 bytes are delivered although 20 ms at
  // this rate would be about 440.
  same.use_request_bytes = 1;
  same.request_bytes = 10;
  const Delivered d = Read(track, same);
  ASSERT_EQ(d.bytes, 10);
  const auto expected = SineSamples(2205, 8000, 300, 11025);
  // The first read took 440 bytes, or 220 samples, so these five are samples 220 to 224.
  EXPECT_EQ(d.samples, std::vector<int16_t>(expected.begin() + 220, expected.begin() + 225));
}

// UnsafeReadData lends a pointer to the track's bytes when the formats match and fills a buffer
// owned by the frame when it has to convert. The four frames hold the constants 1 to 4, so a
// sample's value tells which frame was read.
TEST(AudioTrackBaseTest, UnsafeReadBorrowsWithoutConversionAndConvertsOtherwise) {
  AudioTrackBase track(51200);
  for (int i = 0; i < 4; ++i) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(960, static_cast<int16_t>(i + 1)), 48000, 1, 100 + 20 * i);
    track.WriteData(&w);
  }
  AudioFrame out = FormatFrame(48000, 1, 20);
  EXPECT_EQ(track.UnsafeReadData(&out), 1920);
  EXPECT_FALSE(out.owns_data);
  EXPECT_EQ(out.timestamp_ms, 100u);
  EXPECT_EQ(PcmSamples(out)[0], 1);

  AudioFrame converted = FormatFrame(16000, 2, 20);
  // 20 ms at 16 kHz are 320 samples per channel; two channels of two bytes each make 1280.
  EXPECT_EQ(track.UnsafeReadData(&converted), 1280);
  EXPECT_EQ(converted.sample_rate, 16000u);
  EXPECT_EQ(converted.channels, 2u);
  EXPECT_EQ(converted.frame_len_ms, 20u);

  // A frame that borrowed the track's bytes gets its own buffer when the
  // next read converts: the ring is never written through it.
  out.sample_rate = 16000;
  EXPECT_EQ(track.UnsafeReadData(&out), 640);
  EXPECT_TRUE(out.owns_data);
  AudioFrame last = FormatFrame(48000, 1, 20);
  EXPECT_EQ(track.UnsafeReadData(&last), 1920);
  // The fourth frame still reads as 4, so neither conversion wrote into the queued audio.
  EXPECT_EQ(PcmSamples(last)[100], 4);
}

// Positions are offsets in the ring, while the total counts bytes read since the last reset. After
// 1920 bytes are written and read, two more writes reach byte 5760, which is offset 760 in a ring
// of 5000.
TEST(AudioTrackBaseTest, RingPositionsMovesAndResizes) {
  AudioTrackBase track(5000);
  AudioFrame a = PcmFrame(SineSamples(960, 5000, 300, 48000), 48000, 1);
  track.WriteData(&a);
  Read(track, FormatFrame(48000, 1, 20));
  AudioFrame b = PcmFrame(SineSamples(960, 5000, 300, 48000, 960), 48000, 1);
  AudioFrame c = PcmFrame(SineSamples(960, 5000, 300, 48000, 1920), 48000, 1);
  track.WriteData(&b);
  track.WriteData(&c);  // wraps past the end of the 5000-byte ring
  EXPECT_EQ(track.GetReadPos(), 1920);
  EXPECT_EQ(track.GetWritePos(), 5760 - 5000);
  // Rewinding works here because the bytes before the read position are still intact: the wrapped
  // write reached offset 760, and the read position goes back to 920.
  EXPECT_EQ(track.MoveReadPos(-1000), -1000);
  EXPECT_EQ(track.GetTotalReadedDataPos(), 920);
  EXPECT_EQ(track.MoveReadPos(1000), 1000);
  // Clears the counter alone: the read position and the 3840 queued bytes stay as they are.
  track.ResetTotalReadedDataPos();
  EXPECT_EQ(track.GetTotalReadedDataPos(), 0);

  // Growing keeps the wrapped bytes in order.
  EXPECT_EQ(track.AdjustBufferSize(20000), 20000);
  EXPECT_EQ(track.AvailableReadSize(), 3840);
  EXPECT_EQ(track.AvailableWriteSize(), 20000 - 3840);
  AudioFrame two = FormatFrame(48000, 1, 40);
  // One 40 ms read spans both queued frames, so a seam in the wrong place after the resize would
  // show in the sine.
  const Delivered d = Read(track, two);
  EXPECT_EQ(d.samples, SineSamples(1920, 5000, 300, 48000, 960));

  track.Clear();
  EXPECT_EQ(track.AvailableReadSize(), 0);
  EXPECT_EQ(track.GetTotalReadedDataPos(), 0);
}

// The first sample's capture time of each read, from written frames of
// irregular sizes whose stamps leave gaps: exact for every read, at the
// track's rate and converted, while the delivered stamp only counts on.
TEST(AudioTrackBaseTest, LastReadCaptureIsTheFirstSamplesCaptureTime) {
  // One written frame: its length in samples and the stamp of its first sample in milliseconds.
  struct Block {
    int samples;
    uint32_t stamp;
  };
  // 48 kHz mono; gaps of 0, 7, 31 and 160 ms and a stamp 5 ms too early.
  const std::vector<Block> blocks = {{441, 1000},  {960, 1009},  {300, 1036}, {1200, 1050}, {480, 1100},
                                     {2000, 1300}, {137, 1342},  {960, 1339}, {1700, 1400}, {523, 1500}};
  struct Case {
    const char* name;
    uint32_t read_rate;
    bool unsafe;
  };
  const Case cases[] = {{"48 kHz", 48000, false}, {"16 kHz", 16000, false}, {"48 kHz borrowed", 48000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrackBase track(51200);
    double unused = 0;
    EXPECT_FALSE(track.LastReadCaptureMs(&unused));  // nothing read yet
    // Index in the whole stream at which each block begins, used below to find the block a read
    // starts in.
    std::vector<int> starts;
    int total = 0;
    for (const Block& b : blocks) {
      AudioFrame w = PcmFrame(SineSamples(b.samples, 3000, 500, 48000, total), 48000, 1, b.stamp);
      ASSERT_EQ(track.WriteData(&w), 2 * b.samples);
      starts.push_back(total);
      total += b.samples;
    }
    // Stream index of the next read's first sample. It advances by 960 for the 16 kHz case too,
    // because 20 ms take 960 samples from the 48 kHz track.
    int first = 0, reads = 0, off_by_more_than_1ms = 0;
    while (true) {
      AudioFrame request = FormatFrame(c.read_rate, 1, 20);
      uint32_t delivered = 0;
      if (c.unsafe) {
        if (track.UnsafeReadData(&request) < 1) break;
        delivered = request.timestamp_ms;
      } else {
        const Delivered d = Read(track, request);
        if (d.bytes < 1) break;
        delivered = d.timestamp;
      }
      // Finds the last block that starts at or before the read. The second read starts at sample
      // 960, inside block 1, which began at 441, so 1009 + 519 / 48 = 1019.8125 ms is expected.
      size_t k = 0;
      while (k + 1 < starts.size() && starts[k + 1] <= first) ++k;
      const double expected = blocks[k].stamp + (first - starts[k]) / 48.0;
      double got = 0;
      ASSERT_TRUE(track.LastReadCaptureMs(&got)) << "read " << reads;
      EXPECT_NEAR(got, expected, 1e-9) << "read " << reads;
      if (std::abs(delivered - expected) > 1) ++off_by_more_than_1ms;
      first += 960;
      ++reads;
    }
    // The blocks hold 8701 samples, so there are 9 full reads, and the 61 samples left are too few
    // for another.
    EXPECT_EQ(reads, total / 960);
    EXPECT_GT(off_by_more_than_1ms, 0);  // what the delivered stamps alone would have said
  }
}

// A caller-given capture time, stereo, and stamps that wrap past 2^32 ms.
TEST(AudioTrackBaseTest, CaptureTimeGivenByTheWriterWrapsWithTheStamps) {
  AudioTrackBase track(51200);
  AudioFrame w = PcmFrame(std::vector<int16_t>(3840, 100), 48000, 2, 7);  // 40 ms of stereo
  // The capture time passed here counts, not the frame's own stamp of 7.
  ASSERT_EQ(track.WriteDataCapturedAt(&w, 4294967285.5), 7680);
  // Stamps wrap at 4294967296, so 4294967285.5 plus 20 ms comes out as 9.5.
  const double expected[] = {4294967285.5, 4294967295.5, 9.5, 19.5};
  for (double e : expected) {
    ASSERT_EQ(Read(track, FormatFrame(48000, 2, 10)).bytes, 1920);
    double got = -1;
    ASSERT_TRUE(track.LastReadCaptureMs(&got));
    // Doubles just below 2^32 lie about 4.8e-7 apart, so a tolerance of 1e-9 would amount to exact
    // equality.
    EXPECT_NEAR(got, e, 1e-6);
  }
}

// Skips, rewinds, resizes and clears keep the capture times in step with
// the bytes, or say they are unknown.
TEST(AudioTrackBaseTest, CaptureTimesFollowSkipsRewindsResizesAndClears) {
  // At 48 kHz mono these requests take 960, 480 and 96 bytes, which the byte positions below are
  // built on.
  const AudioFrame ten = FormatFrame(48000, 1, 10), five = FormatFrame(48000, 1, 5), one = FormatFrame(48000, 1, 1);
  // Turns an unknown capture time into -1, which none of the stamps used here can produce.
  const auto capture = [](AudioTrackBase& t) {
    double ms = -1;
    return t.LastReadCaptureMs(&ms) ? ms : -1.0;
  };
  const auto write = [](AudioTrackBase& t, int samples, uint32_t stamp) {
    AudioFrame w = PcmFrame(std::vector<int16_t>(samples, 1), 48000, 1, stamp);
    return t.WriteData(&w);
  };
  {
    AudioTrackBase track(51200);
    write(track, 480, 100);
    write(track, 480, 200);
    write(track, 960, 300);
    EXPECT_EQ(track.MoveReadPos(240), 240);  // 2.5 ms skipped
    ASSERT_GT(Read(track, five).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 102.5);
    // Covers bytes 720 to 1200. It crosses the end of the first frame at byte 960, after which the
    // track no longer remembers that frame.
    ASSERT_GT(Read(track, five).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 107.5);
    // Back to the start of a frame still remembered: known.
    EXPECT_EQ(track.MoveReadPos(-240), -240);
    ASSERT_GT(Read(track, one).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 200);
    // Back into one already forgotten: unknown rather than wrong.
    EXPECT_EQ(track.MoveReadPos(-960), -960);
    // The rewind went from byte 1056 to byte 96, inside the frame stamped 100.
    ASSERT_GT(Read(track, one).bytes, 0);
    EXPECT_EQ(capture(track), -1.0);
    track.Clear();
    EXPECT_EQ(capture(track), -1.0);
    write(track, 480, 900);
    ASSERT_GT(Read(track, one).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 900);
  }
  {
    // Shrinking drops the newest bytes and with them the tail of a frame:
    // the next write's capture time starts where the kept bytes end.
    AudioTrackBase track(51200);
    write(track, 480, 100);
    write(track, 480, 200);
    write(track, 480, 300);
    // Of 2880 queued bytes the oldest 1500 stay: the whole first frame and 540 bytes of the
    // second.
    ASSERT_EQ(track.AdjustBufferSize(1500), 1500);
    EXPECT_EQ(track.AvailableReadSize(), 1500);
    ASSERT_GT(Read(track, ten).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 100);
    ASSERT_GT(Read(track, five).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 200);
    ASSERT_EQ(write(track, 480, 400), 960);
    // Starts at byte 1440, which is 480 bytes or 5 ms into the second frame. It takes that frame's
    // last 60 bytes and 36 of the new one, so the following read starts 36 / 96 ms after 400.
    ASSERT_GT(Read(track, one).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 205);
    ASSERT_GT(Read(track, five).bytes, 0);
    EXPECT_DOUBLE_EQ(capture(track), 400 + 36 / 96.0);
  }
}

// One thread writes while another reads and polls the meter: every sample
// arrives once and in order.
TEST(AudioTrackBaseTest, ConcurrentWriterAndReaderKeepTheStream) {
  AudioTrackBase track(51200);
  constexpr int kFrames = 400;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<int16_t> samples(480);
      // A sample's value follows from its place in the stream, so a lost, repeated or swapped
      // block shows up. The modulus keeps values within 16 bits.
      for (int k = 0; k < 480; ++k) samples[k] = static_cast<int16_t>((i * 480 + k) % 30000);
      // The ring has room for 53 of these 400 frames, so the writer can find it full. A return of
      // 0 means nothing was taken, and the whole frame is offered again.
      AudioFrame w = PcmFrame(samples, 48000, 1, static_cast<uint32_t>(10 * i));
      while (track.WriteData(&w) == 0) std::this_thread::yield();
    }
  });
  std::vector<int16_t> got;
  const AudioFrame format = FormatFrame(48000, 1, 10);
  // Ends the reading loop if samples go missing, so the test can fail on the size instead of
  // reading forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < kFrames * 480u && std::chrono::steady_clock::now() < deadline) {
    const Delivered d = Read(track, format);
    if (d.bytes == 0) {
      std::this_thread::yield();
      continue;
    }
    got.insert(got.end(), d.samples.begin(), d.samples.end());
    // The results are not checked: the calls are there to run the meter while the other thread
    // writes.
    track.GetVolumeLevel();
    track.GetMaxEnergyPer2Seconds();
  }
  // Must come before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that was not joined ends the program.
  writer.join();
  ASSERT_EQ(got.size(), kFrames * 480u);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], static_cast<int16_t>(k % 30000)) << k;
}

// Ids go up by one per track and wrap from 9999 to 0. The check holds as long as no other track is
// created between these two.
TEST(AudioTrackBaseTest, TrackIdsCountEveryTrack) {
  AudioTrackBase a(10);
  AudioTrackBase b(10);
  EXPECT_EQ(b.audio_track_id_, (a.audio_track_id_ + 1) % 10000);
}

}  // namespace
}  // namespace zvmorvik::audio
