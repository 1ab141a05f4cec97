/*
 * Tests the rules the encoder base class applies around its subclasses, and the factories that
 * pick a codec class by format number. FakeEncoder stands in for a real codec: it counts the calls
 * that get through and returns whatever result a test has set. Most tests open it, change
 * something and then compare three views: the returned code, the parameters the base kept and the
 * calls the subclass saw. Frame length is also published in a process-wide status record, so the
 * lifetime of an encoder shows up there too.
 */
#include "audio/codec/audio_encoder_base.h"

#include <gtest/gtest.h>

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/audio_codec_factory.h"
#include "audio/codec/ffmpeg_aac_decoder.h"
#include "audio/codec/opus_decoder.h"
#include "audio/codec/opus_encoder_sw.h"
#include "audio/codec/zvc_hw_aac_decoder.h"
#include "audio/engine/audio_frame.h"
#include "audio/codec/codec_test_util.h"
#include "base/status/zvc_status_recorder.h"
#include "telemetry/online_log.h"

namespace zvmorvik::audio {
namespace {

// Records what the base asks of its subclass.
class FakeEncoder : public AudioEncoderBase {
 public:
  int open_calls = 0, close_calls = 0, bitrate_calls = 0, frame_calls = 0;
  // Results for the hooks to return; setting one makes the fake subclass refuse that step.
  int open_result = 0, bitrate_result = 0, frame_result = 0;
  uint8_t out_bytes[4] = {1, 2, 3, 4};

  // Shows what the base kept after its own checks, which can differ from what the test asked for.
  bool fec() const { return params_.inband_fec; }

 protected:
  int OpenInternal(const AudioEncoderParams&) override {
    ++open_calls;
    return open_result;
  }
  void CloseInternal() override { ++close_calls; }
  int EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) override {
    out.CopyInfo(&in);
    // The bytes belong to the encoder object, so an output frame is only good while that encoder
    // exists.
    out.SetBuffer(out_bytes, 4, false);
    return 0;
  }
  int SetBitrateInternal(int) override {
    ++bitrate_calls;
    return bitrate_result;
  }
  int SetFrameLengthInternal(int) override {
    ++frame_calls;
    return frame_result;
  }
  int SetInbandFECRatioInternal(int) override { return 0; }
  // 20 ms of 48 kHz mono is 960 samples, or 1920 bytes, the size of the frames the tests feed in.
  int GetFrameLengthInternal() override { return 1920; }
};

AudioEncoderParams Params(int rate, int channels, bool fec, int frame_ms = 20) {
  AudioEncoderParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.inband_fec = fec;
  p.frame_len_ms = frame_ms;
  return p;
}

// Reads the shared record and not an encoder, so it still works after the encoder is gone. The
// tests expect 0 when no frame length is in force.
long long LocalStatus(int key) {
  return ZVCStatusRecorder::sharedInstance()->getIntValue(kZVCStatusLocalID, key);
}

TEST(AudioEncoderBaseTest, OpenTwiceIsRefusedAndCloseAllowsAnotherOpen) {
  FakeEncoder enc;
  EXPECT_EQ(0, enc.Open(Params(48000, 1, false)));
  EXPECT_EQ(kAudioEncoderAlreadyOpened, enc.Open(Params(48000, 1, false)));
  EXPECT_EQ(1, enc.open_calls);
  enc.Close();
  EXPECT_EQ(1, enc.close_calls);
  enc.Close();  // not opened: no second CloseInternal
  EXPECT_EQ(1, enc.close_calls);
  EXPECT_EQ(0, enc.Open(Params(48000, 1, false)));
}

TEST(AudioEncoderBaseTest, OpenChecksParametersInOrder) {
  struct Case {
    AudioEncoderParams params;
    int expected;
  };
  AudioEncoderParams bad_bits = Params(48000, 1, false);
  bad_bits.bits_per_sample = 0;
  // Some rows break several rules at once, and the code returned tells which check comes first.
  // The first row has a bad rate, channel count and frame length, and the rate is reported; the
  // second mends the rate, and the channels are reported.
  const Case cases[] = {
      {Params(0, 0, false, 0), kAudioEncoderInvalidSampleRate},
      {Params(48000, 0, false, 0), kAudioEncoderInvalidChannels},
      {bad_bits, kAudioEncoderInvalidBits},
      {Params(48000, 1, false, 0), kAudioEncoderInvalidFrameLength},
  };
  for (const auto& c : cases) {
    FakeEncoder enc;
    EXPECT_EQ(c.expected, enc.Open(c.params));
    // The checks run before the subclass is asked, and a refused Open leaves the encoder closed.
    EXPECT_EQ(0, enc.open_calls);
    EXPECT_FALSE(enc.IsOpened());
  }
}

TEST(AudioEncoderBaseTest, InbandFecKeptOnlyForMono16kOr48k) {
  struct Case {
    int rate, channels;
    bool kept;
  };
  const Case cases[] = {{48000, 1, true}, {16000, 1, true}, {44100, 1, false},
                        {48000, 2, false}, {32000, 1, false}};
  for (const auto& c : cases) {
    // The online log is shared, so it is emptied to make the single line expected below this
    // encoder's own.
    morvik::monitor::ClearOnlineLogForTesting();
    FakeEncoder enc;
    enc.Open(Params(c.rate, c.channels, true));
    // FEC is asked for in each row and dropped without an error when the format does not allow it:
    // 48000 Hz mono keeps it, 48000 Hz stereo does not. The log line below shows the value kept,
    // not the one requested.
    EXPECT_EQ(c.kept, enc.fec()) << c.rate << "/" << c.channels;
    const auto lines = morvik::monitor::OnlineLogLinesForTesting();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].level);
    EXPECT_EQ("AudioEncoderBase", lines[0].extra_message);
    EXPECT_EQ("AudioEncoder Open. sample_rate:" + std::to_string(c.rate) +
                  " channels:" + std::to_string(c.channels) +
                  " inbandfec_enabled:" + (c.kept ? "1" : "0"),
              lines[0].message);
  }
}

TEST(AudioEncoderBaseTest, FailedOpenInternalStaysOpenedWithoutFrameLengthStatus) {
  FakeEncoder enc;
  enc.open_result = kAudioEncoderCodecFailed;
  EXPECT_EQ(kAudioEncoderCodecFailed, enc.Open(Params(48000, 1, false)));
  // A failure inside the subclass does not undo the opened state, so a second Open is turned away
  // as already opened. A caller has to Close before trying again.
  EXPECT_TRUE(enc.IsOpened());
  EXPECT_EQ(0, LocalStatus(kStatusEncoderFrameLenMs));
  EXPECT_EQ(kAudioEncoderAlreadyOpened, enc.Open(Params(48000, 1, false)));
}

TEST(AudioEncoderBaseTest, FrameLengthStatusFollowsOpenChangesAndDestruction) {
  {
    FakeEncoder enc;
    EXPECT_EQ(0, LocalStatus(kStatusEncoderFrameLenMs));
    enc.Open(Params(48000, 1, false, 20));
    EXPECT_EQ(20, LocalStatus(kStatusEncoderFrameLenMs));
    EXPECT_EQ(0, enc.SetFrameLength(40));
    EXPECT_EQ(40, LocalStatus(kStatusEncoderFrameLenMs));
    // The subclass now refuses the change to 30. Both the kept parameter and the published status
    // must stay at 40, because they are updated only after it agrees.
    enc.frame_result = kAudioEncoderInvalidFrameLength;
    EXPECT_EQ(kAudioEncoderInvalidFrameLength, enc.SetFrameLength(30));
    EXPECT_EQ(40, enc.GetParam().frame_len_ms);
    EXPECT_EQ(40, LocalStatus(kStatusEncoderFrameLenMs));
  }
  // A holder of the record keeps it readable after the encoder is gone.
  ZVCStatusModule holder;
  // With the record held here, the 0 read after the block means the value was reset when the
  // encoder went away, not that the record had vanished.
  holder.setID(kLocalAudioStatusId);
  {
    FakeEncoder enc;
    enc.Open(Params(48000, 1, false, 20));
  }
  EXPECT_EQ(0, LocalStatus(kStatusEncoderFrameLenMs));
}

TEST(AudioEncoderBaseTest, EncodeBeforeOpenIsRefusedAtDebugLevel) {
  kivo::test::CodecLogCapture log;
  FakeEncoder enc;
  AudioFrame pcm(1920);
  // The constructor argument only sizes the buffer; without a length the frame would count as
  // empty.
  pcm.length = 1920;
  AudioFrame out;
  EXPECT_EQ(kAudioEncoderNotOpened, enc.EncodeOneFrame(pcm, out));
  const auto lines = log.Find("AudioEncoder::EncodeOneFrame: not yet opened");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kLevelDebug, lines[0].level);
}

TEST(AudioEncoderBaseTest, EncodeRefusesEmptyInputAndCopiesSeq) {
  FakeEncoder enc;
  enc.Open(Params(48000, 1, false));
  AudioFrame empty;
  AudioFrame out;
  // A frame with a sequence number but no data is still refused as empty.
  empty.seq = 9;
  EXPECT_EQ(kAudioEncoderInvalidInput, enc.EncodeOneFrame(empty, out));
  AudioFrame pcm(1920);
  pcm.length = 1920;
  pcm.seq = 77;
  EXPECT_EQ(0, enc.EncodeOneFrame(pcm, out));
  EXPECT_EQ(77, out.seq);
  EXPECT_EQ(4, out.length);
}

TEST(AudioEncoderBaseTest, ReconfigReportsRateChangeButAppliesBitrate) {
  FakeEncoder enc;
  EXPECT_EQ(kAudioEncoderNotOpened, enc.Reconfig(Params(48000, 1, false)));
  enc.Open(Params(48000, 1, false));
  AudioEncoderParams p = Params(16000, 1, false);
  p.bitrate = 32000;
  // A rate cannot change while the encoder is open, and the code says so, yet the new bitrate is
  // applied all the same. An error from Reconfig therefore does not mean that nothing changed.
  EXPECT_EQ(kAudioEncoderInvalidSampleRate, enc.Reconfig(p));
  EXPECT_EQ(1, enc.bitrate_calls);
  EXPECT_EQ(32000, enc.GetParam().bitrate);
  EXPECT_EQ(48000, enc.GetParam().sample_rate);

  // Later findings overwrite earlier ones; a refused frame length stays.
  p = Params(48000, 2, false, 60);
  // The bitrate repeats the current value, leaving two differences: channels from 1 to 2 and frame
  // length from 20 to 60. The channel finding comes first and the refused frame length replaces it
  // as the result.
  p.bitrate = 32000;
  enc.frame_result = kAudioEncoderInvalidFrameLength;
  EXPECT_EQ(kAudioEncoderInvalidFrameLength, enc.Reconfig(p));
  EXPECT_EQ(20, enc.GetParam().frame_len_ms);
  EXPECT_EQ(1, enc.GetParam().channels);
}

TEST(AudioEncoderBaseTest, SameValuesDoNotReachTheSubclass) {
  FakeEncoder enc;
  EXPECT_EQ(kAudioEncoderNotOpened, enc.SetFrameLength(40));
  EXPECT_EQ(kAudioEncoderNotOpened, enc.SetBitrate(1000));
  enc.Open(Params(48000, 1, false, 20));
  EXPECT_EQ(0, enc.SetFrameLength(20));
  EXPECT_EQ(0, enc.frame_calls);
  // Asking for the bitrate already in use succeeds without a call to the subclass, so the counter
  // stays at zero.
  EXPECT_EQ(0, enc.SetBitrate(enc.GetParam().bitrate));
  EXPECT_EQ(0, enc.bitrate_calls);
  enc.bitrate_result = kAudioEncoderNotOpened;
  EXPECT_EQ(kAudioEncoderNotOpened, enc.SetBitrate(1000));
  // Params sets no bitrate, so this is the default; the refused 1000 must not replace it.
  EXPECT_EQ(71680, enc.GetParam().bitrate);
}

TEST(AudioCodecFactoryTest, MakesTheClassOfEachFormat) {
  EXPECT_NE(nullptr, dynamic_cast<OpusEncoderSW*>(AudioEncoderFactory::CreateEncoder(11).get()));
  EXPECT_NE(nullptr, dynamic_cast<AACEncoderHW*>(AudioEncoderFactory::CreateEncoder(10).get()));
  // An unknown number gives null rather than a default class. Format 2 also has no encoder,
  // although the decoder factory below accepts it.
  EXPECT_EQ(nullptr, AudioEncoderFactory::CreateEncoder(99));
  EXPECT_EQ(nullptr, AudioEncoderFactory::CreateEncoder(2));

  auto opus = AudioDecoderFactory::CreateAudioDecoder(11, false);
  ASSERT_NE(nullptr, dynamic_cast<OpusDecoder*>(opus.get()));
  // The type number tells the decoders apart without a cast: 3 for Opus, 1 for hardware AAC and 2
  // for the FFmpeg one.
  EXPECT_EQ(3, opus->GetDecoderType());
  auto hw = AudioDecoderFactory::CreateAudioDecoder(10, true);
  ASSERT_NE(nullptr, dynamic_cast<ZVCHWAACDecoder*>(hw.get()));
  EXPECT_EQ(1, hw->GetDecoderType());
  auto sw = AudioDecoderFactory::CreateAudioDecoder(10, false);
  ASSERT_NE(nullptr, dynamic_cast<FFmpegAACDecoder*>(sw.get()));
  EXPECT_EQ(2, sw->GetDecoderType());
  // The hardware flag matters for format 10 only in these cases: format 2 gets the FFmpeg decoder
  // even when hardware is requested.
  EXPECT_NE(nullptr, dynamic_cast<FFmpegAACDecoder*>(
                         AudioDecoderFactory::CreateAudioDecoder(2, true).get()));
  EXPECT_EQ(nullptr, AudioDecoderFactory::CreateAudioDecoder(99, false));
}

}  // namespace
}  // namespace zvmorvik::audio
