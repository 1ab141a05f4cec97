#include "audio/codec/opus_encoder_sw.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio/codec/codec_test_util.h"
#include "audio/codec/opus_options_manager.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

AudioEncoderParams Params(int rate, int channels, int mode, bool fec, int frame_ms = 20) {
  AudioEncoderParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.encode_mode = mode;
  p.inband_fec = fec;
  p.frame_len_ms = frame_ms;
  p.bitrate = 51200;
  return p;
}

TEST(OpusOptionsManagerTest, TableOfSettings) {
  struct Case {
    int rate, channels, mode;
    bool fec;
    int signal, application, max_bandwidth, force_channels;
  };
  const Case cases[] = {
      {16000, 1, 1, false, OPUS_SIGNAL_MUSIC, OPUS_APPLICATION_AUDIO, OPUS_BANDWIDTH_FULLBAND, 1},
      {48000, 2, 0, false, OPUS_SIGNAL_MUSIC, OPUS_APPLICATION_AUDIO, OPUS_BANDWIDTH_FULLBAND, -1},
      {48000, 2, 2, false, OPUS_SIGNAL_VOICE, OPUS_APPLICATION_AUDIO, OPUS_BANDWIDTH_SUPERWIDEBAND,
       -1},
      {48000, 1, 2, false, OPUS_SIGNAL_VOICE, OPUS_APPLICATION_VOIP, OPUS_BANDWIDTH_SUPERWIDEBAND,
       1},
      {48000, 1, 0, false, -1, OPUS_APPLICATION_VOIP, OPUS_BANDWIDTH_SUPERWIDEBAND, 1},
      {16000, 2, 0, false, -1, OPUS_APPLICATION_AUDIO, -1, 2},
      {16000, 1, 0, false, -1, OPUS_APPLICATION_VOIP, -1, 1},
      {48000, 1, 0, true, -1, OPUS_APPLICATION_VOIP, OPUS_BANDWIDTH_SUPERWIDEBAND, 1},
      {16000, 1, 1, true, -1, OPUS_APPLICATION_VOIP, -1, 1},
      {48000, 1, 3, false, -1, -1, -1, 1},
  };
  for (const auto& c : cases) {
    const auto o = OpusOptionsManager::ConfigEncodeOptions(Params(c.rate, c.channels, c.mode, c.fec));
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels << " mode " << c.mode
                                    << " fec " << c.fec);
    EXPECT_EQ(0, o.vbr);
    EXPECT_EQ(1, o.complexity);
    EXPECT_EQ(-1, o.reserved);
    EXPECT_EQ(c.signal, o.signal);
    EXPECT_EQ(c.application, o.application);
    EXPECT_EQ(c.max_bandwidth, o.max_bandwidth);
    EXPECT_EQ(c.force_channels, o.force_channels);
  }
}

TEST(OpusOptionsManagerTest, StereoVoipBecomesAudioWithAWarning) {
  kivo::test::CodecLogCapture log;
  OpusOptionsManager::ConfigEncodeOptions(Params(48000, 2, 2, false));
  const auto lines = log.Find("set opus_application_type with OPUS_APPLICATION_AUDIO while channels == 2");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kLevelWarn, lines[0].level);
}

TEST(OpusEncoderSWTest, OpenAppliesOptionsToTheMainEncoder) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(16000, 1, 1, false)));
  ::OpusEncoder* opus = enc.GetOpusEncoder();
  ASSERT_NE(nullptr, opus);
  int value = 0;
  opus_encoder_ctl(opus, OPUS_GET_SIGNAL(&value));
  EXPECT_EQ(OPUS_SIGNAL_MUSIC, value);
  opus_encoder_ctl(opus, OPUS_GET_VBR(&value));
  EXPECT_EQ(0, value);
  opus_encoder_ctl(opus, OPUS_GET_COMPLEXITY(&value));
  EXPECT_EQ(1, value);
  opus_encoder_ctl(opus, OPUS_GET_FORCE_CHANNELS(&value));
  EXPECT_EQ(1, value);
  opus_encoder_ctl(opus, OPUS_GET_MAX_BANDWIDTH(&value));
  EXPECT_EQ(OPUS_BANDWIDTH_FULLBAND, value);
  opus_encoder_ctl(opus, OPUS_GET_BITRATE(&value));
  EXPECT_EQ(51200, value);
  opus_encoder_ctl(opus, OPUS_GET_EXPERT_FRAME_DURATION(&value));
  EXPECT_EQ(OPUS_FRAMESIZE_20_MS, value);
  opus_encoder_ctl(opus, OPUS_GET_APPLICATION(&value));
  EXPECT_EQ(OPUS_APPLICATION_AUDIO, value);
  EXPECT_EQ(640, enc.GetFrameLength());
  enc.Close();
  EXPECT_EQ(nullptr, enc.GetOpusEncoder());
}

TEST(OpusEncoderSWTest, OpenFailures) {
  {
    OpusEncoderSW enc;  // mode 3 leaves the application unset
    EXPECT_EQ(kAudioEncoderCodecFailed, enc.Open(Params(48000, 1, 3, false)));
    EXPECT_EQ(nullptr, enc.GetOpusEncoder());
    AudioFrame pcm(1920);
    pcm.length = 1920;
    AudioFrame out;
    EXPECT_EQ(kAudioEncoderNotOpened, enc.EncodeOneFrame(pcm, out));
  }
  {
    OpusEncoderSW enc;
    AudioEncoderParams p = Params(48000, 1, 0, false);
    p.bits_per_sample = 8;
    EXPECT_EQ(kAudioEncoderInvalidBits, enc.Open(p));
  }
  {
    OpusEncoderSW enc;
    EXPECT_EQ(kAudioEncoderInvalidFrameLength, enc.Open(Params(48000, 1, 0, false, 30)));
    EXPECT_EQ(nullptr, enc.GetOpusEncoder());
  }
}

TEST(OpusEncoderSWTest, TakesExactlyOneFrameOfInput) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, false)));
  EXPECT_EQ(1920, enc.GetFrameLength());
  auto tone = kivo::test::Tone(48000, 1, 960);
  AudioFrame out;
  AudioFrame short_frame(reinterpret_cast<uint8_t*>(tone.data()), 1918);
  EXPECT_EQ(kAudioEncoderInvalidInput, enc.EncodeOneFrame(short_frame, out));
  AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 1920);
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.seq = 5;
  ASSERT_EQ(0, enc.EncodeOneFrame(frame, out));
  EXPECT_GT(out.length, 10);
  EXPECT_FALSE(out.owns_data);
  EXPECT_EQ(48000u, out.sample_rate);
  EXPECT_EQ(5, out.seq);
  // Constant bitrate: 51200 bit/s over 20 ms is 128 bytes.
  EXPECT_EQ(128, out.length);
  // A plain Opus packet (not the 40 ms FEC form) that the library decodes.
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  int16_t pcm[5760];
  EXPECT_EQ(960, opus_decode(dec, out.data, out.length, pcm, 5760, 0));
  opus_decoder_destroy(dec);
}

TEST(OpusEncoderSWTest, FrameLengthsAndInbandFec) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, true)));
  EXPECT_TRUE(enc.GetParam().inband_fec);
  EXPECT_EQ(kAudioEncoderInvalidFrameLength, enc.SetFrameLength(30));
  EXPECT_FALSE(enc.GetParam().inband_fec);
  EXPECT_EQ(20, enc.GetParam().frame_len_ms);

  OpusEncoderSW enc40;
  ASSERT_EQ(0, enc40.Open(Params(48000, 1, 0, true)));
  EXPECT_EQ(0, enc40.SetFrameLength(40));
  EXPECT_FALSE(enc40.GetParam().inband_fec);
  EXPECT_EQ(3840, enc40.GetFrameLength());
  EXPECT_EQ(0, enc40.SetFrameLength(60));
  EXPECT_EQ(5760, enc40.GetFrameLength());
  int duration = 0;
  opus_encoder_ctl(enc40.GetOpusEncoder(), OPUS_GET_EXPERT_FRAME_DURATION(&duration));
  EXPECT_EQ(OPUS_FRAMESIZE_60_MS, duration);
  auto tone = kivo::test::Tone(48000, 1, 2880);
  AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 5760);
  AudioFrame out;
  ASSERT_EQ(0, enc40.EncodeOneFrame(frame, out));
  EXPECT_EQ(2880, opus_packet_get_nb_samples(out.data, out.length, 48000));
}

TEST(OpusEncoderSWTest, InbandFecRatioRules) {
  OpusEncoderSW plain;
  EXPECT_EQ(kAudioEncoderNotOpened, plain.SetInbandFECRatio(100));
  ASSERT_EQ(0, plain.Open(Params(48000, 1, 0, false)));
  EXPECT_EQ(0, plain.SetInbandFECRatio(50));  // FEC off: ignored

  OpusEncoderSW fec;
  ASSERT_EQ(0, fec.Open(Params(16000, 1, 0, true)));
  EXPECT_EQ(kAudioEncoderInvalidFecRatio, fec.SetInbandFECRatio(50));
  for (int ratio : {0, 100, 200}) EXPECT_EQ(0, fec.SetInbandFECRatio(ratio));
}

TEST(OpusEncoderSWTest, InbandFecPacketsUseTheFecForm) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, true)));
  ASSERT_EQ(0, enc.SetInbandFECRatio(100));
  AudioFrame out;
  for (int i = 0; i < 3; ++i) {
    auto tone = kivo::test::Tone(48000, 1, 960, 440.0, 8000.0, i * 960);
    AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 1920);
    ASSERT_EQ(0, enc.EncodeOneFrame(frame, out));
    ASSERT_GE(out.length, 4);
    EXPECT_EQ(253, out.data[0]);
    EXPECT_EQ(0, out.data[1]);
    if (i == 0) {
      EXPECT_EQ(0, out.data[2]);
    } else {
      EXPECT_GT(out.data[2], 0);
    }
  }
}

TEST(OpusEncoderSWTest, BitrateBelowOneIsAuto) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, false)));
  EXPECT_EQ(0, enc.SetBitrate(0));
  int value = 0;
  opus_encoder_ctl(enc.GetOpusEncoder(), OPUS_GET_BITRATE(&value));
  EXPECT_NE(51200, value);
  EXPECT_EQ(0, enc.GetParam().bitrate);
}

}  // namespace
}  // namespace zvmorvik::audio
