/*
 * Checks two layers of Opus decoding with packets that libopus encodes on the spot: the
 * frame-based OpusDecoder and the ZVWebRtcOpus_ functions with their instance struct. In the class
 * tests a tone becomes a packet, the packet becomes an AudioFrame with a rate and channel count,
 * and DoDecode fills a second frame whose byte length is compared with the duration. The lower
 * tests also read and write instance fields, because the last decoded duration and the DTX flag
 * steer what later calls without data return.
 */
#include "audio/codec/opus_decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <random>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/codec/opus_fec_40ms.h"
#include "audio/codec/zv_webrtc_opus.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain Opus packet of `ms` (20..120) at 48 kHz.
Bytes PlainPacket(int channels, int ms, int rate = 48000) {
  int error = 0;
  ::OpusEncoder* enc = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
  // Samples are counted per channel, as opus_encode expects: 20 ms at 48000 Hz is 48 * 20 = 960,
  // at 16000 Hz 320. The tone holds this number times the channels.
  const int samples = rate / 1000 * ms;
  auto pcm = kivo::test::Tone(rate, channels, samples);
  Bytes out(4000);
  const int n = opus_encode(enc, pcm.data(), samples, out.data(), 4000);
  opus_encoder_destroy(enc);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The frame is built from the vector's raw pointer, so callers keep the vector alive and unresized
// while the frame is in use.
AudioFrame Packet(Bytes& bytes, int rate, int channels) {
  AudioFrame f(bytes.data(), static_cast<int>(bytes.size()));
  f.sample_rate = static_cast<uint32_t>(rate);
  f.channels = static_cast<uint32_t>(channels);
  return f;
}

TEST(OpusDecoderTest, DecodesPlainAndFecPacketsIntoItsOwnBuffer) {
  OpusDecoder dec;
  AudioFrame frame0;
  // An empty frame is enough for Init; the format comes later with the packets.
  EXPECT_TRUE(dec.Init(frame0));
  Bytes plain = PlainPacket(1, 20);
  AudioFrame in = Packet(plain, 48000, 1);
  AudioFrame out;
  ASSERT_TRUE(dec.DoDecode(in, out, kDecodePlain));
  // Length counts bytes: 960 mono samples of two bytes each.
  EXPECT_EQ(1920, out.length);
  EXPECT_FALSE(out.owns_data);
  EXPECT_EQ(48000u, out.sample_rate);
  EXPECT_EQ(1u, out.channels);
  EXPECT_EQ(48000u, dec.GetOutSampleRate());
  // Packet() sets no frame length, and the decoder reports 0 here although 960 samples came out.
  EXPECT_EQ(0u, dec.GetInFrameLenInSamples());

  // The same bytes wrapped as a 40 ms FEC packet decode with type 0.
  Bytes wrapped = {253, 0, 0};
  // Both part lengths in the header are 0, so the main packet starts at byte 3 and yields the same
  // 1920 bytes as before.
  wrapped.insert(wrapped.end(), plain.begin(), plain.end());
  AudioFrame fec_in = Packet(wrapped, 48000, 1);
  ASSERT_TRUE(dec.DoDecode(fec_in, out, kDecodeInbandMain));
  EXPECT_EQ(1920, out.length);
  // Type 0 on a plain packet reads it as a malformed FEC packet.
  EXPECT_FALSE(dec.DoDecode(in, out, kDecodeInbandMain));
}

TEST(OpusDecoderTest, LongPacketsFitTheBuffer) {
  // 60 and 120 ms packets are legal Opus: the whole packet is decoded.
  for (int ms : {40, 60, 120}) {
    for (int channels : {1, 2}) {
      // A new decoder for each combination keeps the format and last duration of one case out of
      // the concealment length of the next.
      OpusDecoder dec;
      Bytes packet = PlainPacket(channels, ms);
      AudioFrame in = Packet(packet, 48000, channels);
      AudioFrame out;
      ASSERT_TRUE(dec.DoDecode(in, out, kDecodePlain)) << ms;
      // The largest case, 120 ms in stereo, gives 48 * 120 * 2 * 2 = 23040 bytes.
      EXPECT_EQ(48 * ms * channels * 2, out.length);
      // Concealment after a long packet conceals at most 120 ms.
      AudioFrame empty;
      // The empty frame repeats the packet's format, since a changed format would recreate the
      // decoder and lose the duration that concealment goes by.
      empty.sample_rate = 48000;
      empty.channels = static_cast<uint32_t>(channels);
      ASSERT_TRUE(dec.DoDecode(empty, out, kDecodeConceal));
      // Concealment lasts as long as the packet before it: after 60 ms mono it gives 5760 bytes,
      // not the 1920 of a 20 ms frame.
      EXPECT_EQ(48 * ms * channels * 2, out.length);
    }
  }
}

TEST(OpusDecoderTest, RateChangeRecreatesTheDecoder) {
  // Capturing starts before the first decode, because the creation messages of both decoders are
  // counted below.
  kivo::test::CodecLogCapture log;
  OpusDecoder dec;
  Bytes p48 = PlainPacket(1, 20, 48000);
  Bytes p16 = PlainPacket(1, 20, 16000);
  AudioFrame out;
  AudioFrame in48 = Packet(p48, 48000, 1);
  ASSERT_TRUE(dec.DoDecode(in48, out, kDecodePlain));
  AudioFrame in16 = Packet(p16, 16000, 1);
  ASSERT_TRUE(dec.DoDecode(in16, out, kDecodePlain));
  EXPECT_EQ(640, out.length);
  EXPECT_EQ(16000u, out.sample_rate);
  EXPECT_EQ(16000u, dec.GetInSampleRate());
  const auto changed = log.Find("OpusDecoder param changed");
  // The first packet sets the format without counting as a change, so two creations go with one
  // change message.
  ASSERT_EQ(1u, changed.size());
  EXPECT_EQ(kLevelInfo, changed[0].level);
  EXPECT_EQ(2u, log.Find("create OpusDecoder success").size());
}

TEST(OpusDecoderTest, InvalidFormatFailsCreation) {
  kivo::test::CodecLogCapture log;
  OpusDecoder dec;
  Bytes p = PlainPacket(1, 20);
  // The packet itself is valid 48 kHz Opus. The failure comes from the frame's 44100 Hz, a rate
  // libopus does not support.
  AudioFrame in = Packet(p, 44100, 1);
  AudioFrame out;
  EXPECT_FALSE(dec.DoDecode(in, out, kDecodePlain));
  // Counted before the next decode, because the capture keeps adding lines.
  EXPECT_EQ(1u, log.Find("create OpusDecoder failed").size());
  AudioFrame in3 = Packet(p, 48000, 3);
  EXPECT_FALSE(dec.DoDecode(in3, out, kDecodePlain));
}

TEST(OpusDecoderTest, RandomBytesNeverCrash) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(1234);
  OpusDecoder dec;
  AudioFrame out;
  int ok = 0;
  for (int i = 0; i < 3000; ++i) {
    // The size runs from 1 to 1500, so bytes[0] exists for the marker written below.
    Bytes bytes = kivo::test::RandomBytes(rng, 1 + rng() % 1500);
    if (i % 3 == 0) bytes[0] = 253;
    // The rate flips on each pass, which forces a format change every time; i = 0, 4, 8 and so on
    // are stereo at 16 kHz.
    AudioFrame in = Packet(bytes, (i % 2) ? 48000 : 16000, 1 + (i % 4 == 0));
    // Steps of 3 for the marker and 5 for the type share no factor, so within 15 passes the marker
    // meets each of the five types.
    const auto type = static_cast<DecodeType>(i % 5);
    if (dec.DoDecode(in, out, type)) {
      ++ok;
      // The bound is 120 ms at 48 kHz in stereo: 5760 * 2 * 2 = 23040 bytes.
      ASSERT_LE(out.length, 5760 * 2 * 2);
    }
  }
  SUCCEED() << ok << " decoded";
}

TEST(ZVWebRtcOpusTest, CreateFreeAndDtx) {
  EXPECT_EQ(-7, ZVWebRtcOpus_DecoderCreate(nullptr, 48000, 1));
  EXPECT_EQ(-1, ZVWebRtcOpus_DecoderFree(nullptr));
  WebRtcOpusDecInst* inst = nullptr;
  EXPECT_EQ(OPUS_BAD_ARG, ZVWebRtcOpus_DecoderCreate(&inst, 44100, 1));
  // A failed create leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(nullptr, inst);
  ASSERT_EQ(0, ZVWebRtcOpus_DecoderCreate(&inst, 48000, 2));
  EXPECT_EQ(2u, ZVWebRtcOpus_DecoderChannels(inst));
  // Before any packet the instance assumes 20 ms at 48 kHz, which gives a first concealment its
  // length.
  EXPECT_EQ(960, inst->last_decoded_samples);
  EXPECT_EQ(OPUS_OK, ZVWebRtcOpus_DecoderInit(inst));

  std::vector<int16_t> pcm(5760 * 2);
  int16_t type = -1;
  // A 1-byte packet (code 0, no data: a DTX frame) sets the DTX state.
  const uint8_t dtx[1] = {0xFC};
  // 0xFC is 11111 1 00 in bits: config 31 (20 ms CELT), stereo, code 0. That header alone gives
  // the 960 samples.
  EXPECT_EQ(960, ZVWebRtcOpus_Decode(inst, dtx, 1, pcm.data(), &type, kDecodePlain));
  EXPECT_EQ(2, type);
  EXPECT_EQ(1, inst->in_dtx);
  // Reset so that a value left by the previous call cannot satisfy the check.
  type = -1;
  EXPECT_EQ(960, ZVWebRtcOpus_Decode(inst, nullptr, 0, pcm.data(), &type, kDecodePlain));
  // A call without data reports the type from the remembered DTX state, so it is still 2 here and
  // becomes 0 once a normal packet has cleared in_dtx.
  EXPECT_EQ(2, type);
  Bytes normal = PlainPacket(2, 20);
  EXPECT_EQ(960, ZVWebRtcOpus_Decode(inst, normal.data(), normal.size(), pcm.data(), &type,
                                     kDecodePlain));
  EXPECT_EQ(0, type);
  EXPECT_EQ(0, inst->in_dtx);
  type = -1;
  EXPECT_EQ(960, ZVWebRtcOpus_Decode(inst, nullptr, 0, pcm.data(), &type, kDecodePlain));
  EXPECT_EQ(0, type);
  EXPECT_EQ(0, ZVWebRtcOpus_DecoderFree(inst));
}

TEST(ZVWebRtcOpusTest, PlcIsCappedAt120ms) {
  WebRtcOpusDecInst* inst = nullptr;
  ASSERT_EQ(0, ZVWebRtcOpus_DecoderCreate(&inst, 48000, 1));
  std::vector<int16_t> pcm(5760);
  EXPECT_EQ(1920, ZVWebRtcOpus_DecodePlc(inst, pcm.data(), 2));
  // Ten frames of 960 would be 9600 samples. The cap of 5760 is also exactly the size of pcm, so
  // the buffer relies on it.
  EXPECT_EQ(5760, ZVWebRtcOpus_DecodePlc(inst, pcm.data(), 10));
  // The concealed 5760 samples have not replaced the remembered duration, which is still 960.
  EXPECT_EQ(960, ZVWebRtcOpus_PlcDuration(inst));
  // Written directly, as no real packet lasts this long.
  inst->last_decoded_samples = 100000;
  EXPECT_EQ(5760, ZVWebRtcOpus_PlcDuration(inst));
  ZVWebRtcOpus_DecoderFree(inst);
}

TEST(ZVWebRtcOpusTest, DurationEstimates) {
  WebRtcOpusDecInst* inst = nullptr;
  ASSERT_EQ(0, ZVWebRtcOpus_DecoderCreate(&inst, 48000, 1));
  Bytes p20 = PlainPacket(1, 20);
  EXPECT_EQ(960, ZVWebRtcOpus_DurationEst(inst, p20.data(), p20.size()));
  Bytes p60 = PlainPacket(1, 60);
  EXPECT_EQ(2880, ZVWebRtcOpus_DurationEst(inst, p60.data(), p60.size()));
  // Code 3 with three 60 ms SILK frames (config 3): 8640 samples, too long.
  const uint8_t three60[] = {(3 << 3) | 3, 3, 0, 0, 0};
  EXPECT_EQ(0, ZVWebRtcOpus_DurationEst(inst, three60, sizeof(three60)));
  const uint8_t bad[] = {0x03};  // code 3 without its count byte
  EXPECT_EQ(0, ZVWebRtcOpus_DurationEst(inst, bad, 1));
  // Estimating does not change the instance: without data it answers with the initial 960, not the
  // 2880 of the packet estimated before.
  EXPECT_EQ(960, ZVWebRtcOpus_DurationEst(inst, nullptr, 0));
  ZVWebRtcOpus_DecoderFree(inst);
}

TEST(ZVWebRtcOpusTest, LibraryFecDetection) {
  // A SILK packet of an encoder with in-band FEC and expected loss carries
  // LBRR data after a few frames; a CELT-only packet never does.
  int error = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  // Redundancy appears only when in-band FEC is on, a loss is expected and the bitrate leaves room
  // for it, so these settings belong together.
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  Bytes out(1500);
  int with_fec = 0;
  for (int i = 0; i < 20; ++i) {
    // The offset continues the tone's phase, so the encoder sees one unbroken signal instead of a
    // jump every 20 ms.
    auto pcm = kivo::test::Tone(48000, 1, 960, 300.0, 9000.0, i * 960);
    const int n = opus_encode(enc, pcm.data(), 960, out.data(), 1500);
    ASSERT_GT(n, 0);
    if (ZVWebRtcOpus_PacketHasFec(out.data(), static_cast<size_t>(n), 48000) == 1) {
      ++with_fec;
      EXPECT_EQ(960, ZVWebRtcOpus_FecDurationEst(out.data(), static_cast<size_t>(n), 48000));
      // Decoding "from FEC" conceals the packet's frame size.
      WebRtcOpusDecInst* inst = nullptr;
      // A new decoder for each packet, so the 960 samples cannot depend on packets decoded
      // earlier.
      ASSERT_EQ(0, ZVWebRtcOpus_DecoderCreate(&inst, 48000, 1));
      std::vector<int16_t> pcm_out(5760);
      int16_t type = -1;
      EXPECT_EQ(960, ZVWebRtcOpus_DecodeFec(inst, out.data(), static_cast<size_t>(n),
                                            pcm_out.data(), &type));
      ZVWebRtcOpus_DecoderFree(inst);
    }
  }
  opus_encoder_destroy(enc);
  EXPECT_GT(with_fec, 0);
  // The first byte is 0xF8: config 31, mono, code 0. Configs from 16 up are CELT-only.
  const uint8_t celt[] = {0x80 | (31 << 3), 1, 2, 3};
  EXPECT_EQ(0, ZVWebRtcOpus_PacketHasFec(celt, sizeof(celt), 48000));
  EXPECT_EQ(0, ZVWebRtcOpus_PacketHasFec(nullptr, 0, 48000));
  EXPECT_EQ(0, ZVWebRtcOpus_PacketHasFec(celt, sizeof(celt), 0));
  Bytes plain = PlainPacket(1, 20);  // audio application, no FEC
  EXPECT_EQ(0, ZVWebRtcOpus_FecDurationEst(plain.data(), plain.size(), 48000));
  WebRtcOpusDecInst* inst = nullptr;
  ASSERT_EQ(0, ZVWebRtcOpus_DecoderCreate(&inst, 48000, 1));
  std::vector<int16_t> pcm_out(5760);
  // Without redundancy in the packet nothing is decoded and the result is 0, here also with a null
  // type pointer.
  EXPECT_EQ(0, ZVWebRtcOpus_DecodeFec(inst, plain.data(), plain.size(), pcm_out.data(), nullptr));
  ZVWebRtcOpus_DecoderFree(inst);
}

}  // namespace
}  // namespace zvmorvik::audio
