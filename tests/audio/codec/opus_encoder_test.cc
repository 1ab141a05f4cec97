/*
 * Checks how encoder parameters turn into libopus settings and how an open encoder behaves as they
 * change. OpusOptionsManager maps rate, channels, mode and FEC to an option set; OpusEncoderSW
 * applies it in Open, then takes one frame of PCM per call and returns one packet. Setters act on
 * the running encoder, so the tests read values back through the libopus handle or judge the
 * packets. The last test feeds speech through encoder and decoder and compares the byte rate and
 * the sound before and after a bitrate change.
 */
#include "audio/codec/opus_encoder_sw.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdio>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/codec/opus_options_manager.h"
#include "audio/engine/audio_frame.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

// The fixed 51200 bit/s makes packet sizes easy to foresee: at 20 ms it is 128 bytes. Bits per
// sample keep their default, which Open accepts.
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
  // In the expected columns -1 means that the option is left unset. The rows show FEC overriding
  // the music mode: 16 kHz mono in mode 1 with FEC gets the same options as mode 0 without it. The
  // stereo rows get the audio application, even in mode 2, which gives VOIP for mono.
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
    // These three do not depend on the row: constant bitrate, complexity 1 and an unset reserved
    // field.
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
  // The returned options are dropped, since the table above already holds this case; here only the
  // log line counts.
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
  // One variable receives each reading in turn, so every get must be followed by its check before
  // the next one.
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
  // Counted in bytes of PCM: 20 ms at 16 kHz is 320 samples, or 640 bytes.
  EXPECT_EQ(640, enc.GetFrameLength());
  enc.Close();
  // Close gives up the libopus encoder, so the handle fetched above is not used past this point.
  EXPECT_EQ(nullptr, enc.GetOpusEncoder());
}

TEST(OpusEncoderSWTest, OpenFailures) {
  {
    OpusEncoderSW enc;  // mode 3 leaves the application unset
    EXPECT_EQ(kAudioEncoderCodecFailed, enc.Open(Params(48000, 1, 3, false)));
    EXPECT_EQ(nullptr, enc.GetOpusEncoder());
    AudioFrame pcm(1920);
    // The frame has exactly the right size for 20 ms, so the error can only come from the encoder
    // not being open.
    pcm.length = 1920;
    AudioFrame out;
    EXPECT_EQ(kAudioEncoderNotOpened, enc.EncodeOneFrame(pcm, out));
  }
  {
    OpusEncoderSW enc;
    AudioEncoderParams p = Params(48000, 1, 0, false);
    // The other parameters are valid, which pins the error to the sample width.
    p.bits_per_sample = 8;
    EXPECT_EQ(kAudioEncoderInvalidBits, enc.Open(p));
  }
  {
    OpusEncoderSW enc;
    // Opus has no 30 ms frame; the neighbouring lengths are 20 and 40 ms.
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
  // One sample short of a frame: 1918 bytes instead of 1920. Input is neither padded nor collected
  // over several calls.
  AudioFrame short_frame(reinterpret_cast<uint8_t*>(tone.data()), 1918);
  EXPECT_EQ(kAudioEncoderInvalidInput, enc.EncodeOneFrame(short_frame, out));
  AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 1920);
  frame.sample_rate = 48000;
  frame.channels = 1;
  // An arbitrary number, set to see that it travels from the input frame to the packet.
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
  // Room for 120 ms at 48 kHz, the longest duration a packet can have.
  int16_t pcm[5760];
  EXPECT_EQ(960, opus_decode(dec, out.data, out.length, pcm, 5760, 0));
  opus_decoder_destroy(dec);
}

TEST(OpusEncoderSWTest, FrameLengthsAndInbandFec) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, true)));
  EXPECT_TRUE(enc.GetParam().inband_fec);
  // A refused length keeps the old 20 ms but still switches in-band FEC off.
  EXPECT_EQ(kAudioEncoderInvalidFrameLength, enc.SetFrameLength(30));
  EXPECT_FALSE(enc.GetParam().inband_fec);
  EXPECT_EQ(20, enc.GetParam().frame_len_ms);

  OpusEncoderSW enc40;
  ASSERT_EQ(0, enc40.Open(Params(48000, 1, 0, true)));
  // An accepted length other than 20 ms switches FEC off as well; 40 ms of mono is 48 * 40 * 2 =
  // 3840 bytes.
  EXPECT_EQ(0, enc40.SetFrameLength(40));
  EXPECT_FALSE(enc40.GetParam().inband_fec);
  EXPECT_EQ(3840, enc40.GetFrameLength());
  EXPECT_EQ(0, enc40.SetFrameLength(60));
  EXPECT_EQ(5760, enc40.GetFrameLength());
  int duration = 0;
  opus_encoder_ctl(enc40.GetOpusEncoder(), OPUS_GET_EXPERT_FRAME_DURATION(&duration));
  // The new length has reached the running libopus encoder without a reopen.
  EXPECT_EQ(OPUS_FRAMESIZE_60_MS, duration);
  auto tone = kivo::test::Tone(48000, 1, 2880);
  // One 60 ms frame: 2880 samples, 5760 bytes. It comes out as a single packet of the same
  // duration.
  AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 5760);
  AudioFrame out;
  ASSERT_EQ(0, enc40.EncodeOneFrame(frame, out));
  EXPECT_EQ(2880, opus_packet_get_nb_samples(out.data, out.length, 48000));
}

TEST(OpusEncoderSWTest, InbandFecRatioRules) {
  OpusEncoderSW plain;
  // The open state is checked first: a valid ratio is refused too while there is no encoder.
  EXPECT_EQ(kAudioEncoderNotOpened, plain.SetInbandFECRatio(100));
  ASSERT_EQ(0, plain.Open(Params(48000, 1, 0, false)));
  EXPECT_EQ(0, plain.SetInbandFECRatio(50));  // FEC off: ignored

  OpusEncoderSW fec;
  ASSERT_EQ(0, fec.Open(Params(16000, 1, 0, true)));
  // The same 50 that was ignored without FEC is an error with it.
  EXPECT_EQ(kAudioEncoderInvalidFecRatio, fec.SetInbandFECRatio(50));
  // The ratio is 100 for each earlier frame a packet carries, so these stand for none, one and
  // two.
  for (int ratio : {0, 100, 200}) EXPECT_EQ(0, fec.SetInbandFECRatio(ratio));
}

TEST(OpusEncoderSWTest, InbandFecPacketsUseTheFecForm) {
  OpusEncoderSW enc;
  ASSERT_EQ(0, enc.Open(Params(48000, 1, 0, true)));
  ASSERT_EQ(0, enc.SetInbandFECRatio(100));
  AudioFrame out;
  for (int i = 0; i < 3; ++i) {
    // The tone goes on from where the last frame ended: offsets 0, 960 and 1920.
    auto tone = kivo::test::Tone(48000, 1, 960, 440.0, 8000.0, i * 960);
    AudioFrame frame(reinterpret_cast<uint8_t*>(tone.data()), 1920);
    ASSERT_EQ(0, enc.EncodeOneFrame(frame, out));
    // Three header bytes, namely the marker and two lengths, and at least one byte of the main
    // packet.
    ASSERT_GE(out.length, 4);
    EXPECT_EQ(253, out.data[0]);
    // At ratio 100 the first length remains 0, since only the frame just before is carried.
    EXPECT_EQ(0, out.data[1]);
    // Byte 2 is the length of the previous frame's copy. The first packet has no previous frame,
    // so its length is 0.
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
  // libopus answers with the rate it picks itself, so the test can only say that the old setting
  // is gone.
  opus_encoder_ctl(enc.GetOpusEncoder(), OPUS_GET_BITRATE(&value));
  EXPECT_NE(51200, value);
  // The parameters keep the 0 as it was asked for, not the rate libopus picks.
  EXPECT_EQ(0, enc.GetParam().bitrate);
}

// A running encoder follows each new bitrate within the next frames, up and
// down, and a reopen at another format takes the bitrate it is opened with:
// bytes per second on speech after the change, and what the listener hears
// gets better or worse with it (SNR after alignment of the decoded speech).
// With in-band FEC on, the redundant copy adds its own small rate on top.
TEST(OpusEncoderSWTest, EveryBitrateChangeReachesTheEncodedSpeech) {
  struct Case {
    const char* name;
    int rate, channels;
    bool fec;
    int from, to;
    bool reopen;  // Close and Open at (rate, channels) instead of SetBitrate
    int reopenRate, reopenChannels;
  };
  // The last two fields count only in the rows that reopen, and are 0 elsewhere.
  const Case cases[] = {
      {"48 kHz mono raised", 48000, 1, false, 24000, 64000, false, 0, 0},
      {"48 kHz mono lowered", 48000, 1, false, 64000, 16000, false, 0, 0},
      {"16 kHz mono raised", 16000, 1, false, 16384, 32000, false, 0, 0},
      {"48 kHz stereo lowered", 48000, 2, false, 131072, 65536, false, 0, 0},
      {"48 kHz mono with FEC raised", 48000, 1, true, 24000, 64000, false, 0, 0},
      {"48 kHz mono with FEC lowered", 48000, 1, true, 64000, 24000, false, 0, 0},
      {"reopened at 16 kHz", 48000, 1, false, 51200, 24000, true, 16000, 1},
      {"reopened in stereo", 16000, 1, false, 16384, 96000, true, 48000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpusEncoderSW enc;
    AudioEncoderParams p = Params(c.rate, c.channels, c.channels == 2 ? 1 : 0, c.fec);
    p.bitrate = c.from;
    ASSERT_EQ(0, enc.Open(p));
    if (c.fec) {
      // Each packet then carries one redundant copy, which the allowance called extra further down
      // is meant for.
      ASSERT_EQ(0, enc.SetInbandFECRatio(100));
    }
    // Bytes per second and SNR of the decoded speech over `seconds` of
    // speech from `offset` seconds on, at the encoder's present format.
    auto measure = [&](double offsetSeconds, double seconds, double* snrDb) {
      // Read on each call rather than once, because a reopen changes the rate and channels between
      // two measurements.
      const AudioEncoderParams now = enc.GetParam();
      const auto mono = kivo::test::LoadSpeech(now.sample_rate);
      // A fiftieth of a second, or 20 ms: 960 samples at 48 kHz, 320 at 16 kHz.
      const size_t frame = static_cast<size_t>(now.sample_rate / 50);
      const size_t first = static_cast<size_t>(offsetSeconds * now.sample_rate);
      const size_t frames = static_cast<size_t>(seconds * 50);
      int error = 0;
      ::OpusDecoder* dec = opus_decoder_create(now.sample_rate, now.channels, &error);
      kivo::test::Pcm ref, heard;
      size_t bytes = 0;
      for (size_t f = 0; f < frames; ++f) {
        std::vector<int16_t> in(frame * static_cast<size_t>(now.channels));
        for (size_t i = 0; i < frame; ++i) {
          // The index wraps round at the end of the recording, so the offsets may exceed its
          // length. All channels get the same sample.
          for (int ch = 0; ch < now.channels; ++ch) in[i * now.channels + ch] = mono[(first + f * frame + i) % mono.size()];
          // The first channel is enough as reference, since the others are equal to it and only
          // the first is taken from the decoder.
          ref.push_back(in[i * now.channels]);
        }
        AudioFrame frameIn(reinterpret_cast<uint8_t*>(in.data()), static_cast<int>(in.size() * 2));
        AudioFrame out;
        EXPECT_EQ(0, enc.EncodeOneFrame(frameIn, out));
        bytes += static_cast<size_t>(out.length);
        std::vector<int16_t> pcm(frame * 2 * static_cast<size_t>(now.channels));
        // The FEC form is not a plain Opus packet: what is heard is judged
        // on the plain cases.
        const int n = now.inband_fec ? 0 : opus_decode(dec, out.data, out.length, pcm.data(), static_cast<int>(frame), 0);
        // With FEC, or after a decode error, n is not positive and nothing is added; if nothing at
        // all was heard the SNR is reported as 0.
        for (int i = 0; i < n; ++i) heard.push_back(pcm[static_cast<size_t>(i) * now.channels]);
      }
      opus_decoder_destroy(dec);
      *snrDb = heard.empty() ? 0 : kivo::test::SnrAfterAlignmentDb(ref, heard, now.sample_rate / 50);
      // For example, 100 packets of 128 bytes in 2 seconds give 12800 * 8 / 2 = 51200 bit/s.
      return static_cast<double>(bytes) * 8.0 / seconds;
    };
    double snrBefore = 0, snrAfter = 0;
    const double before = measure(0.0, 2.0, &snrBefore);
    if (c.reopen) {
      enc.Close();
      // The reopened encoder runs without FEC.
      AudioEncoderParams q = Params(c.reopenRate, c.reopenChannels, c.reopenChannels == 2 ? 1 : 0, false);
      q.bitrate = c.to;
      ASSERT_EQ(0, enc.Open(q));
    } else {
      ASSERT_EQ(0, enc.SetBitrate(c.to));
    }
    // The first frames after the change are left out of the figure.
    double unused = 0;
    // These ten frames must still go through the encoder, so that it settles and the speech
    // continues at 2.2 s without a gap.
    measure(2.0, 0.2, &unused);
    const double after = measure(2.2, 3.0, &snrAfter);
    std::printf("%-30s %6d -> %6.0f bit/s (SNR %.1f dB), then %6d -> %6.0f bit/s (SNR %.1f dB)\n", c.name, c.from,
                before, snrBefore, c.to, after, snrAfter);
    // The FEC copy is a second encoder at 10 kbit/s.
    const double extra = c.fec ? 12000 : 0;
    // Without FEC the band is 5 % either way. With FEC it widens upwards only: for 24000 it is
    // 30000 plus or minus 7200, that is 5 % below 24000 up to 5 % above plus 12000. The copy's
    // 10000 and three header bytes at 50 packets a second (1200) fit into that.
    EXPECT_NEAR(before, c.from + extra / 2, c.from * 0.05 + extra / 2);
    EXPECT_NEAR(after, c.to + extra / 2, c.to * 0.05 + extra / 2);
    // FEC cases have no decoded sound to compare, and a reopen compares two different formats, so
    // both are judged by rate alone.
    if (!c.fec && !c.reopen) {
      // A listener hears the change: more bits, cleaner speech, and fewer,
      // rougher.
      if (c.to > c.from) {
        EXPECT_GT(snrAfter, snrBefore + 0.5);
      }
      if (c.to < c.from) {
        EXPECT_LT(snrAfter, snrBefore - 1.0);
      }
    }
  }
}

}  // namespace
}  // namespace zvmorvik::audio
