/*
 * Checks the AAC path from header bits to decoded sound. The header tests compare exact bytes for
 * the two-byte configuration, the bit writer and the ADTS header. The codec tests then use the
 * real encoder as their source: EncodeTone turns a sine tone into access units, a decoder is
 * started from a header or from the frame's own format, and the output is judged by format, length
 * and RMS level. The remaining tests give the decoders missing, changed, oversized and random
 * input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/aac_header.h"
#include "audio/codec/codec_test_util.h"
#include "audio/codec/ffmpeg_aac_decoder.h"
#include "audio/codec/zvc_hw_aac_decoder.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the value as it lies in memory, because that is the form in which the header is handed to
// a decoder. On a little-endian machine 0x9011 gives the bytes 0x11, 0x90.
Bytes Stored(uint16_t value) {
  Bytes b(2);
  std::memcpy(b.data(), &value, 2);
  return b;
}

TEST(AacHeaderTest, AudioSpecificConfiguration) {
  // The fields are five bits of object type, four of rate index and four of channels, then three
  // zero bits. For 48000 Hz stereo that is 00010 0011 0010 000, or 0x11 0x90. For 16000 Hz mono
  // the index is 8, giving 00010 1000 0001 000, or 0x14 0x08.
  EXPECT_EQ((Bytes{0x11, 0x90}), Stored(get_aac_header(48000, 2)));
  EXPECT_EQ((Bytes{0x14, 0x08}), Stored(get_aac_header(16000, 1)));
  EXPECT_EQ((Bytes{0x13, 0x08}), Stored(get_aac_header(24000, 1)));
  const Bytes asc = {0x11, 0x90};
  aac_simple_header h;
  ASSERT_TRUE(get_aac_simple_header(&h, asc.data()));
  EXPECT_EQ(2, h.object_type);
  EXPECT_EQ(3, h.freq_index);
  EXPECT_EQ(2, h.channel_config);
  EXPECT_FALSE(get_aac_simple_header(&h, nullptr));
}

TEST(AacHeaderTest, BitWriter) {
  uint8_t buf[7];
  // Filled with a pattern that is not zero, so that the zeros expected after the twelve written
  // bits prove the writer cleared the buffer.
  std::memset(buf, 0xAA, sizeof(buf));
  ZVBitStreamMy* w = OpenBitStreamMy(7, buf);
  ASSERT_NE(nullptr, w);
  PutBitMy(w, 0xFFF, 12);
  EXPECT_EQ((Bytes{0xFF, 0xF0, 0, 0, 0, 0, 0}), Bytes(buf, buf + 7));
  // Closing returns the bytes used, rounded up: 12 bits make 2.
  EXPECT_EQ(2, CloseBitStreamMy(w));
  // The byte index wraps at the size; a byte is cleared when first written.
  uint8_t two[2] = {0, 0};
  w = OpenBitStreamMy(2, two);
  PutBitMy(w, 0xFFFF, 16);
  // The first 16 bits filled both bytes, so these four go back to byte 0. It is cleared and gets
  // 0001 in its upper half, giving 0x10, while byte 1 keeps 0xFF. The count on closing is 3, for
  // 20 bits, although the buffer has only two bytes.
  PutBitMy(w, 0x1, 4);
  EXPECT_EQ((Bytes{0x10, 0xFF}), Bytes(two, two + 2));
  EXPECT_EQ(3, CloseBitStreamMy(w));
  EXPECT_EQ(nullptr, OpenBitStreamMy(0, two));
}

TEST(AacHeaderTest, AdtsHeaderFixture) {
  aac_simple_header h;
  h.object_type = 1;  // written as held: profile 1 is AAC LC in ADTS
  h.freq_index = 3;
  h.channel_config = 2;
  h.frame_length = 107;
  uint8_t out[7];
  EXPECT_EQ(7, output_aac_header(out, h));
  // The length 107 is spread over three bytes as 00, 00001101 and 011. The middle part is the
  // 0x0D, and the last three bits followed by five ones make 0x7F.
  EXPECT_EQ((Bytes{0xFF, 0xF9, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}), Bytes(out, out + 7));
  // The engine's dump writer makes the same header for the same frame.
  uint8_t dump[7];
  // This writer takes the payload size and adds the seven header bytes itself, so 100 here matches
  // the frame_length of 107 above.
  zvg_get_aac_header(100, dump, 48000, 2);
  EXPECT_EQ(Bytes(dump, dump + 7), Bytes(out, out + 7));
}

AudioEncoderParams AacParams(int rate, int channels) {
  AudioEncoderParams p;
  p.sample_rate = rate;
  p.channels = channels;
  // An access unit is 1024 samples, which last 21.33 ms at 48 kHz; 21 is that in whole
  // milliseconds.
  p.frame_len_ms = 21;
  p.bitrate = 64000;
  return p;
}

// Encodes `frames` tone frames; the access units that came out.
std::vector<Bytes> EncodeTone(AACEncoderHW& enc, int rate, int channels, int frames) {
  std::vector<Bytes> units;
  for (int i = 0; i < frames; ++i) {
    // The last argument moves on by 1024 samples per frame, so the tone continues from one frame
    // to the next instead of starting over.
    auto pcm = kivo::test::Tone(rate, channels, 1024, 440.0, 8000.0, i * 1024);
    AudioFrame in(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2));
    in.sample_rate = static_cast<uint32_t>(rate);
    in.channels = static_cast<uint32_t>(channels);
    AudioFrame out;
    EXPECT_EQ(0, enc.EncodeOneFrame(in, out));
    EXPECT_EQ(static_cast<uint32_t>(rate), out.sample_rate);
    // The encoder may accept a frame and give nothing back yet. Such frames are skipped, which is
    // why callers feed 12 frames and ask for at least 9 units.
    if (out.length > 0) units.emplace_back(out.data, out.data + out.length);
  }
  return units;
}

double Rms(const uint8_t* bytes, int length) {
  const auto* s = reinterpret_cast<const int16_t*>(bytes);
  const int n = length / 2;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  // A frame without samples counts as silence, which avoids a division by zero.
  return n > 0 ? std::sqrt(sum / n) : 0.0;
}

TEST(AacEncoderTest, TakesExactlyOneAccessUnitOfPcm) {
  AACEncoderHW mono;
  ASSERT_EQ(0, mono.Open(AacParams(48000, 1)));
  // 1024 samples of two bytes each make 2048 for mono, and twice that for stereo.
  EXPECT_EQ(2048, mono.GetFrameLength());
  AACEncoderHW stereo;
  ASSERT_EQ(0, stereo.Open(AacParams(48000, 2)));
  EXPECT_EQ(4096, stereo.GetFrameLength());
  Bytes pcm(4096);
  // One sample short of a full unit; the encoder refuses it and does not pad.
  AudioFrame wrong(pcm.data(), 2046);
  AudioFrame out;
  EXPECT_EQ(kAudioEncoderInvalidInput, mono.EncodeOneFrame(wrong, out));
  EXPECT_EQ(0, mono.SetFrameLength(40));  // anything goes for AAC
  EXPECT_EQ(0, mono.SetInbandFECRatio(7));
}

TEST(AacEncoderTest, UnsupportedFormatFailsPerFrame) {
  AACEncoderHW enc;
  ASSERT_EQ(0, enc.Open(AacParams(48000, 3)));
  // 1024 samples in three channels take 6144 bytes, so the size is right and the failure can only
  // be about the format. Open accepted the same three channels, so a caller learns of it at the
  // first frame.
  Bytes pcm(6144);
  AudioFrame in(pcm.data(), 6144);
  AudioFrame out;
  EXPECT_EQ(kAudioEncoderCodecFailed, enc.EncodeOneFrame(in, out));
  EXPECT_EQ(0, out.length);
}

TEST(AacCodecTest, SoftwareDecoderWithUlmaHeadersBuildsItsOwnSequenceHeader) {
  AACEncoderHW enc;
  ASSERT_EQ(0, enc.Open(AacParams(48000, 1)));
  const auto units = EncodeTone(enc, 48000, 1, 12);
  ASSERT_GE(units.size(), 9u);

  FFmpegAACDecoder dec;
  Bytes first = units[0];
  AudioFrame frame(first.data(), static_cast<int>(first.size()));
  frame.codec_format = 10;
  // No configuration packet is sent here. The decoder has to build one from the rate and channel
  // count set on this frame.
  frame.has_ulma_header = 1;
  frame.sample_rate = 48000;
  frame.channels = 1;
  ASSERT_TRUE(dec.Init(frame));
  EXPECT_EQ(48000u, frame.sample_rate);
  EXPECT_EQ(1u, frame.channels);
  EXPECT_EQ(48000u, dec.GetInSampleRate());
  EXPECT_EQ(1u, dec.GetInChannel());
  EXPECT_TRUE(dec.Init(frame));  // once only

  double loudest = 0;
  // Taken by value because AudioFrame wants a pointer to writable bytes and the units are const.
  for (auto unit : units) {
    AudioFrame in(unit.data(), static_cast<int>(unit.size()));
    in.codec_format = 10;
    in.sample_rate = 48000;
    in.channels = 1;
    AudioFrame out;
    ASSERT_TRUE(dec.DoDecode(in, out, kDecodePlain));
    EXPECT_TRUE(out.owns_data);
    // Each unit, the first included, gives 1024 mono samples of two bytes.
    EXPECT_EQ(2048, out.length);
    EXPECT_EQ(48000u, out.sample_rate);
    EXPECT_EQ(1u, out.channels);
    loudest = std::max(loudest, Rms(out.data, out.length));
  }
  // A 8000-amplitude tone has an RMS near 5657.
  EXPECT_GT(loudest, 4000.0);
  EXPECT_LT(loudest, 7000.0);
}

TEST(AacCodecTest, HardwareDecoderOutputs48kStereo) {
  AACEncoderHW enc;
  ASSERT_EQ(0, enc.Open(AacParams(24000, 1)));
  const auto units = EncodeTone(enc, 24000, 1, 12);
  ASSERT_GE(units.size(), 9u);

  ZVCHWAACDecoder dec;
  // The count is for output samples and changes with Init: going from 24 kHz to 48 kHz turns 1024
  // samples into 2048.
  EXPECT_EQ(1024u, dec.GetInFrameLenInSamples());
  Bytes asc = Stored(get_aac_header(24000, 1));
  AudioFrame header(asc.data(), 2);
  header.codec_format = 10;
  header.data_type = 1;
  header.sample_rate = 24000;
  header.channels = 1;
  ASSERT_TRUE(dec.Init(header));
  EXPECT_EQ(2048u, dec.GetInFrameLenInSamples());
  // Init overwrites the header frame's format with the output format, so a caller that still needs
  // the stream's own 24000 Hz mono must keep it elsewhere.
  EXPECT_EQ(48000u, header.sample_rate);
  EXPECT_EQ(2u, header.channels);

  int total = 0;
  double loudest = 0;
  for (auto unit : units) {
    AudioFrame in(unit.data(), static_cast<int>(unit.size()));
    in.codec_format = 10;
    AudioFrame out;
    ASSERT_TRUE(dec.DoDecode(in, out, kDecodePlain));
    EXPECT_EQ(48000u, out.sample_rate);
    EXPECT_EQ(2u, out.channels);
    EXPECT_TRUE(out.owns_data);
    // A stereo sample pair takes four bytes, so a frame must not end in the middle of one.
    EXPECT_EQ(0, out.length % 4);
    total += out.length;
    loudest = std::max(loudest, Rms(out.data, out.length));
  }
  // 2048 stereo samples per unit, less what the resampler still holds.
  const int expected = static_cast<int>(units.size()) * 2048 * 4;
  EXPECT_GT(total, expected - 4 * 64);
  EXPECT_LE(total, expected);
  EXPECT_GT(loudest, 4000.0);
}

TEST(AacCodecTest, InitNeedsASequenceHeader) {
  kivo::test::CodecLogCapture log;
  for (int hardware = 0; hardware < 2; ++hardware) {
    std::unique_ptr<AudioDecoderInterface> dec;
    if (hardware) {
      dec = std::make_unique<ZVCHWAACDecoder>();
    } else {
      dec = std::make_unique<FFmpegAACDecoder>();
    }
    Bytes raw = {1, 2, 3, 4};
    AudioFrame frame(raw.data(), 4);
    // The same frame is tried twice: as format 11 it is none of an AAC decoder's business and Init
    // succeeds, as format 10 it lacks a header and Init fails. Each decoder logs that once, hence
    // two lines in all.
    frame.codec_format = 11;
    EXPECT_TRUE(dec->Init(frame));  // not AAC: nothing to do
    frame.codec_format = 10;
    EXPECT_FALSE(dec->Init(frame));
  }
  EXPECT_EQ(2u, log.Find("audio frame is invalid, not receive aac header!").size());
}

TEST(AacCodecTest, RepeatedHeaderWithAnotherFormatReinitialises) {
  kivo::test::CodecLogCapture log;
  FFmpegAACDecoder dec;
  Bytes h1 = Stored(get_aac_header(48000, 1));
  AudioFrame a(h1.data(), 2);
  a.codec_format = 10;
  a.data_type = 1;
  AudioFrame out;
  // A header sent through DoDecode starts the decoder without a call to Init. The output then
  // carries the format but no samples.
  ASSERT_TRUE(dec.DoDecode(a, out, kDecodePlain));
  EXPECT_EQ(48000u, out.sample_rate);
  EXPECT_EQ(1u, out.channels);
  EXPECT_EQ(0, out.length);
  Bytes h2 = Stored(get_aac_header(16000, 2));
  AudioFrame b(h2.data(), 2);
  b.codec_format = 10;
  b.data_type = 1;
  ASSERT_TRUE(dec.DoDecode(b, out, kDecodePlain));
  EXPECT_EQ(16000u, dec.GetInSampleRate());
  EXPECT_EQ(2u, dec.GetInChannel());
  // The first header is a normal start and the second a change of format, so only the second
  // writes this line.
  EXPECT_EQ(1u, log.Find("when recv repeat aac seq header , need reInit decoder").size());
}

TEST(AacCodecTest, OversizedInputIsRefused) {
  kivo::test::CodecLogCapture log;
  FFmpegAACDecoder dec;
  Bytes h = Stored(get_aac_header(48000, 1));
  AudioFrame header(h.data(), 2);
  header.codec_format = 10;
  header.data_type = 1;
  AudioFrame out;
  ASSERT_TRUE(dec.DoDecode(header, out, kDecodePlain));
  // A unit of exactly the limit is already refused, as the 40961 in the log line shows, so the
  // bound is exclusive.
  Bytes big(kFFmpegAACMaxInputBytes, 0x21);
  AudioFrame in(big.data(), kFFmpegAACMaxInputBytes);
  in.codec_format = 10;
  EXPECT_FALSE(dec.DoDecode(in, out, kDecodePlain));
  EXPECT_EQ(1u, log.Find("invalid indata len[40961]").size());
}

TEST(AacCodecTest, RandomBytesNeverCrashTheDecoders) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  FFmpegAACDecoder soft;
  ZVCHWAACDecoder hard;
  FFmpegAACDecoder mp3;
  Bytes h = Stored(get_aac_header(44100, 2));
  // Only the two AAC decoders get a valid header first, so that random bytes reach their decoding
  // step. The mp3 one starts cold.
  for (AudioDecoderInterface* dec : {static_cast<AudioDecoderInterface*>(&soft),
                                     static_cast<AudioDecoderInterface*>(&hard)}) {
    AudioFrame header(h.data(), 2);
    header.codec_format = 10;
    header.data_type = 1;
    AudioFrame out;
    ASSERT_TRUE(dec->DoDecode(header, out, kDecodePlain));
  }
  for (int i = 0; i < 1500; ++i) {
    // The length runs from 1 to 2000, so the input is never empty.
    Bytes bytes = kivo::test::RandomBytes(rng, 1 + rng() % 2000);
    for (AudioDecoderInterface* dec : {static_cast<AudioDecoderInterface*>(&soft),
                                       static_cast<AudioDecoderInterface*>(&hard),
                                       static_cast<AudioDecoderInterface*>(&mp3)}) {
      AudioFrame in(bytes.data(), static_cast<int>(bytes.size()));
      in.codec_format = dec == &mp3 ? 2 : 10;
      // True for 30 of the 1500 rounds, which sends random bytes down the header path of decoders
      // already running.
      in.data_type = (i % 50 == 0) ? 1 : 0;  // now and then a bogus header
      AudioFrame out;
      // The result is ignored on purpose, since random bytes may or may not decode. What counts is
      // surviving the call and keeping the length within the buffer.
      dec->DoDecode(in, out, kDecodePlain);
      if (out.data != nullptr) {
        ASSERT_LE(out.length, out.capacity);
      }
    }
  }
}

}  // namespace
}  // namespace zvmorvik::audio
