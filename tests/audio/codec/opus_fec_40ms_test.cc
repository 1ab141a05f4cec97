/*
 * Checks the packet form that carries low-rate copies of earlier frames beside the current one:
 * the byte 253, a length a, a bytes of the frame two back, a length b, b bytes of the previous
 * frame, then the main Opus packet. Encoder tests compare these pieces byte for byte with those of
 * separate libopus encoders fed the same frames, and decoder tests compare each mode with a plain
 * decode of the piece it names. Further tests read the FEC ratio from the header, directly and
 * through a packed ULMA packet. The speech tests lose packets on purpose and measure what the
 * copies save.
 */
#include "audio/codec/opus_fec_40ms.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdio>
#include <random>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/codec/opus_encoder_sw.h"
#include "audio/engine/audio_frame.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRate = 48000;
// 20 ms at 48 kHz, in samples per channel.
constexpr int kFrame = 960;

// Holds one combined encoder and four test frames. Encoders carry state from frame to frame, so
// each test gets its own and the order of Encode calls decides what a packet contains.
class Opus40msFecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = -1;
    ctx_ = zvc_opus_encoder_40msFEC_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_NE(nullptr, ctx_);
    EXPECT_EQ(OPUS_OK, error);
    for (int i = 0; i < 4; ++i) {
      // The pitches 300, 400, 500 and 600 Hz differ, so a copy taken from the wrong frame would
      // not match.
      frames_.push_back(kivo::test::Tone(kRate, 1, kFrame, 300.0 + 100 * i, 9000.0, i * kFrame));
    }
  }
  void TearDown() override { zvc_opus_encoder_40msFEC_destroy(ctx_); }

  Bytes Encode(const std::vector<int16_t>& pcm, int samples = kFrame) {
    Bytes out(4000);
    const int n = zvc_opus_encode_40msFEC(ctx_, pcm.data(), samples, out.data(),
                                          static_cast<int32_t>(out.size()));
    // Three bytes are header, so a valid result has at least one more for the main packet.
    EXPECT_GT(n, 3);
    // A failed encode gives an empty vector instead of a huge size from a negative number.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // What a separate secondary encoder makes of `frames` in order.
  std::vector<Bytes> Secondary(std::initializer_list<int> indexes) {
    // An encoder's output depends on what it has already seen. The bytes match the copies in a
    // packet only when the same frames are given in the same order from the first one on.
    int error = 0;
    ::OpusEncoder* fec = zvc_opus_fec_encoder_create(kRate, 1, &error);
    std::vector<Bytes> parts;
    for (int i : indexes) {
      Bytes part(8191);
      const int n = opus_encode(fec, frames_[i].data(), kFrame, part.data(), 8191);
      part.resize(static_cast<size_t>(n));
      parts.push_back(part);
    }
    opus_encoder_destroy(fec);
    return parts;
  }

  ZVCOpus40msFecEncoder* ctx_ = nullptr;
  std::vector<std::vector<int16_t>> frames_;
};

TEST_F(Opus40msFecTest, SecondaryEncoderSettings) {
  int error = 0;
  ::OpusEncoder* fec = zvc_opus_fec_encoder_create(16000, 1, &error);
  ASSERT_NE(nullptr, fec);
  int v = 0;
  opus_encoder_ctl(fec, OPUS_GET_BITRATE(&v));
  // 10000 bit/s over 20 ms is about 25 bytes for each copy, well within the single length byte.
  EXPECT_EQ(10000, v);
  opus_encoder_ctl(fec, OPUS_GET_COMPLEXITY(&v));
  EXPECT_EQ(5, v);
  opus_encoder_ctl(fec, OPUS_GET_INBAND_FEC(&v));
  // The secondary encoder itself adds neither redundancy nor DTX.
  EXPECT_EQ(0, v);
  opus_encoder_ctl(fec, OPUS_GET_DTX(&v));
  EXPECT_EQ(0, v);
  opus_encoder_ctl(fec, OPUS_GET_EXPERT_FRAME_DURATION(&v));
  EXPECT_EQ(OPUS_FRAMESIZE_20_MS, v);
  opus_encoder_ctl(fec, OPUS_GET_APPLICATION(&v));
  EXPECT_EQ(OPUS_APPLICATION_VOIP, v);
  opus_encoder_destroy(fec);
  // 44100 Hz is no Opus rate, so there is no encoder and the error is set.
  EXPECT_EQ(nullptr, zvc_opus_fec_encoder_create(44100, 1, &error));
  EXPECT_NE(OPUS_OK, error);
  EXPECT_EQ(nullptr, zvc_opus_encoder_40msFEC_create(48000, 1, -1, &error));
  // An invalid application is reported as an allocation failure here, not as a bad argument.
  EXPECT_EQ(OPUS_ALLOC_FAIL, error);
}

TEST_F(Opus40msFecTest, Ratio100CarriesThePreviousFrame) {
  zvc_opus_encoder_40msFEC_setloss(ctx_, 100);
  const Bytes p1 = Encode(frames_[0]);
  const Bytes p2 = Encode(frames_[1]);
  const auto parts = Secondary({0});
  // 253, a = 0, b = 0, main
  EXPECT_EQ((Bytes{253, 0, 0}), Bytes(p1.begin(), p1.begin() + 3));
  // 253, a = 0, b, part 2 = frame 1 at low rate, main
  ASSERT_EQ(253, p2[0]);
  EXPECT_EQ(0, p2[1]);
  // With a = 0 there is no first part, so b sits directly at index 2 and the copy starts at index
  // 3.
  ASSERT_EQ(parts[0].size(), p2[2]);
  EXPECT_EQ(parts[0], Bytes(p2.begin() + 3, p2.begin() + 3 + p2[2]));
  // The main packets are the stream encoder's own packets.
  int error = 0;
  ::OpusEncoder* main = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  // A separate encoder with the same settings is fed the same frames in step. Equal bytes show
  // that adding copies leaves the main packets unchanged.
  Bytes m(4000);
  int n = opus_encode(main, frames_[0].data(), kFrame, m.data(), 4000);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + n), Bytes(p1.begin() + 3, p1.end()));
  n = opus_encode(main, frames_[1].data(), kFrame, m.data(), 4000);
  // The main packet begins after the three header bytes and the copy, at 3 + b.
  EXPECT_EQ(Bytes(m.begin(), m.begin() + n), Bytes(p2.begin() + 3 + p2[2], p2.end()));
  opus_encoder_destroy(main);
}

TEST_F(Opus40msFecTest, Ratio200CarriesTwoFramesBack) {
  // Copies move through the packets in turn: the copy of a frame is part 2 of the next packet and
  // part 1 of the one after.
  zvc_opus_encoder_40msFEC_setloss(ctx_, 200);
  Encode(frames_[0]);
  const Bytes p2 = Encode(frames_[1]);
  const Bytes p3 = Encode(frames_[2]);
  const auto parts = Secondary({0, 1});
  EXPECT_EQ(0, p2[1]);  // nothing cached yet
  const int a = p3[1];
  ASSERT_EQ(parts[0].size(), static_cast<size_t>(a));
  EXPECT_EQ(parts[0], Bytes(p3.begin() + 2, p3.begin() + 2 + a));
  // The position of b depends on a. With a = 25, part 1 takes indexes 2 to 26 and b is at 27; with
  // b = 24, part 2 takes 28 to 51 and the main packet starts at 52.
  const int b = p3[2 + a];
  ASSERT_EQ(parts[1].size(), static_cast<size_t>(b));
  EXPECT_EQ(parts[1], Bytes(p3.begin() + 3 + a, p3.begin() + 3 + a + b));
}

TEST_F(Opus40msFecTest, Ratio0SendsNoParts) {
  zvc_opus_encoder_40msFEC_setloss(ctx_, 0);
  // Four frames are more than the two that could ever be carried, so a copy kept back would show
  // up by the third packet.
  for (int i = 0; i < 4; ++i) {
    const Bytes p = Encode(frames_[i]);
    EXPECT_EQ((Bytes{253, 0, 0}), Bytes(p.begin(), p.begin() + 3)) << i;
  }
}

TEST_F(Opus40msFecTest, ChangedFrameSizeCarriesNoPart2) {
  zvc_opus_encoder_40msFEC_setloss(ctx_, 100);
  Encode(frames_[0]);
  auto longer = kivo::test::Tone(kRate, 1, 2 * kFrame);
  // The frame before had 960 samples and this one has 1920. Its copy is dropped rather than sent
  // beside a frame of another length.
  const Bytes p = Encode(longer, 2 * kFrame);
  EXPECT_EQ(0, p[1]);
  EXPECT_EQ(0, p[2]);
}

TEST_F(Opus40msFecTest, ResetMakesTheNextPacketAFirstPacket) {
  zvc_opus_encoder_40msFEC_setloss(ctx_, 200);
  Encode(frames_[0]);
  Encode(frames_[1]);
  // Without the reset the next packet would carry both earlier frames, as in the ratio 200 test.
  zvc_opus_encoder_40msFEC_reset(ctx_);
  const Bytes p = Encode(frames_[2]);
  EXPECT_EQ((Bytes{253, 0, 0}), Bytes(p.begin(), p.begin() + 3));
}

TEST_F(Opus40msFecTest, Part2LongerThanOneLengthByteIsLeftOut) {
  // A secondary packet above 255 bytes cannot be described by b: it is
  // left out and not handed on as the next packet's part 1.
  zvc_opus_encoder_40msFEC_setloss(ctx_, 200);
  // Set on the inner secondary encoder directly: 400000 bit/s over 20 ms allows about 1000 bytes,
  // far above 255.
  opus_encoder_ctl(ctx_->fec, OPUS_SET_BITRATE(400000));
  opus_encoder_ctl(ctx_->fec, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  std::mt19937 rng(7);
  std::vector<std::vector<int16_t>> noise(3, std::vector<int16_t>(kFrame));
  for (auto& f : noise) {
    // The conversion to int comes before the subtraction, since unsigned arithmetic would wrap.
    // Values run from -20000 to 19999, and noise compresses badly, which keeps the packets large.
    for (auto& s : f) s = static_cast<int16_t>(static_cast<int>(rng() % 40000) - 20000);
  }
  Encode(noise[0]);
  const Bytes p2 = Encode(noise[1]);
  const Bytes p3 = Encode(noise[2]);
  EXPECT_EQ(0, p2[1]);
  EXPECT_EQ(0, p2[2]);
  // The copy of the first noise frame would be part 1 here. As it was left out of the packet
  // before, it does not appear later either.
  EXPECT_EQ(0, p3[1]);
  EXPECT_EQ(0, p3[2]);
  // Every packet still decodes its main frame.
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  int16_t pcm[5760];
  EXPECT_EQ(kFrame, zvc_opus_decode_40msFEC(dec, p3.data(), static_cast<int32_t>(p3.size()), pcm,
                                            5760, kOpus40msFecMain));
  opus_decoder_destroy(dec);
}

TEST_F(Opus40msFecTest, TooSmallOutputFails) {
  Bytes out(8);
  // Three bytes hold the header but no main packet. The calls below vary one thing at a time: no
  // room, no buffer, no encoder, and 100 samples, which is no Opus frame size.
  EXPECT_EQ(-1, zvc_opus_encode_40msFEC(ctx_, frames_[0].data(), kFrame, out.data(), 3));
  EXPECT_EQ(-1, zvc_opus_encode_40msFEC(ctx_, frames_[0].data(), kFrame, out.data(), 0));
  EXPECT_EQ(-1, zvc_opus_encode_40msFEC(ctx_, frames_[0].data(), kFrame, nullptr, 8));
  EXPECT_EQ(-1, zvc_opus_encode_40msFEC(nullptr, frames_[0].data(), kFrame, out.data(), 8));
  EXPECT_EQ(-1, zvc_opus_encode_40msFEC(ctx_, frames_[0].data(), 100, out.data(), 8));
}

TEST_F(Opus40msFecTest, ReceiverRebuildsLostFramesFromALaterPacket) {
  zvc_opus_encoder_40msFEC_setloss(ctx_, 200);
  Encode(frames_[0]);
  Encode(frames_[1]);
  // The third packet alone holds all three frames: the first as part 1, the second as part 2 and
  // the third as main packet.
  const Bytes p3 = Encode(frames_[2]);
  const int a = p3[1];
  const int b = p3[2 + a];

  // Each mode gives exactly what a plain decoder makes of the part it names.
  struct Case {
    int mode;
    int offset, length;
  };
  // Offsets follow the layout: part 1 after two bytes, part 2 after three and part 1, the main
  // packet after both parts.
  const Case cases[] = {{kOpus40msFecPrevPrev, 2, a},
                        {kOpus40msFecPrev, 3 + a, b},
                        {kOpus40msFecMain, 3 + a + b, static_cast<int>(p3.size()) - 3 - a - b}};
  for (const auto& c : cases) {
    int error = 0;
    ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
    ::OpusDecoder* ref = opus_decoder_create(kRate, 1, &error);
    // Both decoders are new for each case and both buffers start as zeros, so the comparison
    // covers the whole buffer, also behind the 960 decoded samples.
    std::vector<int16_t> got(5760), want(5760);
    const int n = zvc_opus_decode_40msFEC(dec, p3.data(), static_cast<int32_t>(p3.size()),
                                          got.data(), 5760, c.mode);
    const int m = opus_decode(ref, p3.data() + c.offset, c.length, want.data(), 5760, 0);
    EXPECT_EQ(kFrame, n) << c.mode;
    EXPECT_EQ(m, n);
    EXPECT_EQ(want, got) << c.mode;
    opus_decoder_destroy(dec);
    opus_decoder_destroy(ref);
  }
}

TEST(Opus40msFecDecodeTest, MalformedAndAbsentParts) {
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  int16_t pcm[5760];
  struct Case {
    Bytes packet;
    int mode;
    int expected;
  };
  // Three outcomes are told apart: an absent part (length 0) is concealed and gives 960, a length
  // that points past the packet gives -1, and an unknown mode gives 0. In the row 253, 0, 2, 1, 2
  // part 2 fits exactly, but no byte is left for the main packet.
  const Case cases[] = {
      {{253, 0, 0}, kOpus40msFecMain, -1},          // no main frame
      {{253, 0, 0, 0xF8}, kOpus40msFecPrev, 960},    // b = 0 conceals (n = 960)
      {{253, 0, 0, 0xF8}, kOpus40msFecPrevPrev, 960},  // a = 0 conceals
      {{253, 5, 1, 2}, kOpus40msFecPrevPrev, -1},   // a beyond the length
      {{253, 5, 1, 2}, kOpus40msFecPrev, -1},
      {{253, 0, 9, 1, 2}, kOpus40msFecPrev, -1},    // b beyond the length
      {{253, 0, 2, 1, 2}, kOpus40msFecMain, -1},    // nothing after part 2
      {{253}, kOpus40msFecMain, -1},
      {{253, 0, 0, 0xF8}, 7, 0},                    // unknown mode
  };
  for (const auto& c : cases) {
    // The last size argument, 960, is also how many samples a concealed part yields.
    EXPECT_EQ(c.expected, zvc_opus_decode_40msFEC(dec, c.packet.data(),
                                                  static_cast<int32_t>(c.packet.size()), pcm, 960,
                                                  c.mode))
        << "mode " << c.mode << " size " << c.packet.size();
  }
  // Without a packet the call conceals even though the mode asks for the main frame; with no room
  // for samples it fails.
  EXPECT_EQ(960, zvc_opus_decode_40msFEC(dec, nullptr, 0, pcm, 960, kOpus40msFecMain));
  EXPECT_EQ(-1, zvc_opus_decode_40msFEC(dec, nullptr, 0, pcm, 0, kOpus40msFecConceal));
  opus_decoder_destroy(dec);
}

TEST(Opus40msFecRatioTest, PayloadFixtures) {
  struct Case {
    Bytes payload;
    bool ok;
    int ratio;
  };
  // The ratio follows from which lengths are nonzero: b alone gives 100, both give 200. In the
  // third row a = 2 skips the bytes 1 and 2, b = 3 is at index 4, and 0xF8 remains as main packet.
  // In the first row a = 5 but b = 0, which counts as 0 and is still a valid packet.
  const Case cases[] = {
      {{253, 5, 1, 2, 3, 4, 5, 0, 0xF8, 0xFF}, true, 0},
      {{253, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0xF8}, true, 100},
      {{253, 2, 1, 2, 3, 1, 2, 3, 0xF8}, true, 200},
      {{253, 0, 0, 0xF8}, true, 0},
      {{253, 0, 0}, false, 0},                 // shorter than 4
      {{252, 0, 0, 0xF8}, false, 0},           // not the marker
      {{253, 2, 1, 2}, false, 0},              // length <= a + 2
      {{253, 0, 1, 9}, false, 0},              // length <= a + b + 3
  };
  for (const auto& c : cases) {
    // Starts at -1, so a 0 in the failing rows shows that the function also writes the ratio when
    // it returns false.
    int ratio = -1;
    EXPECT_EQ(c.ok, zvc_opus_40msFEC_payload_ratio(c.payload.data(),
                                                   static_cast<int32_t>(c.payload.size()), &ratio));
    EXPECT_EQ(c.ratio, ratio);
  }
  int ratio = -1;
  EXPECT_FALSE(zvc_opus_40msFEC_payload_ratio(nullptr, 10, &ratio));
  EXPECT_EQ(0, ratio);
}

}  // namespace
}  // namespace zvmorvik::audio

#include "audio/engine/audio_frame.h"
#include "audio/engine/ulma_packager.h"
#include "audio/engine/ulma_parser.h"

namespace zvmorvik::audio {
namespace {

// The parser reads the first payload of a whole ULMA audio packet.
TEST(UlmaParserInbandFecTest, RatioOfPackedPayloads) {
  struct Case {
    std::vector<uint8_t> payload;
    bool ok;
    int ratio;
  };
  const Case cases[] = {
      {{253, 5, 1, 2, 3, 4, 5, 0, 0xF8, 0xFF}, true, 0},
      {{253, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0xF8}, true, 100},
      {{253, 2, 1, 2, 3, 1, 2, 3, 0xF8}, true, 200},
      {{0xF8, 0xFF, 0xFE, 0x01}, false, 0},  // a plain Opus packet
  };
  UlmaPackager packager;
  ZVCUlmaParser parser(nullptr);
  for (const auto& c : cases) {
    // A copy, because the cases are const and the frame takes a pointer to writable bytes.
    std::vector<uint8_t> bytes = c.payload;
    AudioFrame encoded(bytes.data(), static_cast<int>(bytes.size()));
    // 960 samples match the 20 ms frames used elsewhere in these tests.
    encoded.samples_per_channel = 960;
    AudioFrame packet;
    packager.PackEncodedFrame(encoded, packet);
    // The packed form is longer than its payload, so the parser has to find the payload in it
    // before it can look at the 253.
    ASSERT_GT(packet.length, static_cast<int>(bytes.size()));
    int ratio = -1;
    EXPECT_EQ(c.ok, parser.GetInbandFECRatio(&packet, ratio));
    EXPECT_EQ(c.ratio, ratio);
  }
  int ratio = -1;
  EXPECT_FALSE(parser.GetInbandFECRatio(nullptr, ratio));
  EXPECT_EQ(0, ratio);
  // Three bytes that do not form a ULMA packet are refused.
  std::vector<uint8_t> junk = {1, 2, 3};
  AudioFrame bad(junk.data(), 3);
  EXPECT_FALSE(parser.GetInbandFECRatio(&bad, ratio));
}

// What a listener hears of the parts: speech through the stream's encoder
// with in-band FEC at 48 kHz, read back as a receiver reads it.
class Opus40msFecSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording is loaded at 16 kHz and raised to 48 kHz, so it has little content above 8
    // kHz.
    speech_ = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, kRate);
    frames_ = static_cast<int>(speech_.size() / kFrame);
    // The incomplete frame at the end is cut off, so sample positions and frame numbers match
    // throughout.
    speech_.resize(static_cast<size_t>(frames_) * kFrame);
    AudioEncoderParams p;
    p.sample_rate = kRate;
    p.channels = 1;
    p.bitrate = 51200;
    p.frame_len_ms = 20;
    p.inband_fec = true;
    // The encoder lives only within SetUp and its FEC ratio is left at the default; the tests work
    // from the stored packets.
    OpusEncoderSW encoder;
    ASSERT_EQ(0, encoder.Open(p));
    for (int f = 0; f < frames_; ++f) {
      AudioFrame in(reinterpret_cast<uint8_t*>(speech_.data() + static_cast<size_t>(f) * kFrame), kFrame * 2);
      AudioFrame out;
      ASSERT_EQ(0, encoder.EncodeOneFrame(in, out));
      // The bytes are copied, since the output frame does not own its data and the encoder is used
      // again for the next frame.
      packets_.emplace_back(out.data, out.data + out.length);
    }
  }
  // Decodes frame f from packet `from` with `mode` (or conceals without a
  // packet) into the stream.
  void DecodeInto(::OpusDecoder* dec, std::vector<int16_t>* pcm, int f, int from, int mode) {
    // A negative packet number means that no packet is available; the decoder then gets null and
    // the conceal mode.
    const Bytes* p = from >= 0 ? &packets_[static_cast<size_t>(from)] : nullptr;
    const int n = zvc_opus_decode_40msFEC(dec, p ? p->data() : nullptr, p ? static_cast<int32_t>(p->size()) : 0,
                                          pcm->data() + static_cast<size_t>(f) * kFrame, kFrame,
                                          p ? mode : kOpus40msFecConceal);
    // A failed check leaves only this helper, so the calling loop goes on with the next frame.
    ASSERT_EQ(kFrame, n) << "frame " << f << " mode " << mode;
  }
  // The whole stream with the packets marked in `lost` missing: each lost
  // frame is rebuilt from the first later packet that carries it (when
  // `use_parts`), else concealed.
  std::vector<int16_t> Receive(const std::vector<bool>& lost, bool use_parts) {
    int error = 0;
    ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
    // One decoder runs through the whole stream in playing order, so a badly rebuilt frame also
    // affects the ones after it, as it would for a listener.
    std::vector<int16_t> pcm(speech_.size());
    for (int f = 0; f < frames_; ++f) {
      // If frames 5 and 6 are lost and 7 arrives, 5 comes from part 1 of packet 7 and 6 from its
      // part 2. Three losses in a row leave the first one to concealment. The bounds are tested
      // before lost is read, so a lost last frame is concealed too.
      if (!lost[static_cast<size_t>(f)]) {
        DecodeInto(dec, &pcm, f, f, kOpus40msFecMain);
      } else if (use_parts && f + 1 < frames_ && !lost[static_cast<size_t>(f) + 1]) {
        DecodeInto(dec, &pcm, f, f + 1, kOpus40msFecPrev);
      } else if (use_parts && f + 2 < frames_ && !lost[static_cast<size_t>(f) + 2]) {
        DecodeInto(dec, &pcm, f, f + 2, kOpus40msFecPrevPrev);
      } else {
        DecodeInto(dec, &pcm, f, -1, kOpus40msFecConceal);
      }
    }
    opus_decoder_destroy(dec);
    return pcm;
  }
  double Snr(const std::vector<int16_t>& heard) const {
    return kivo::test::SnrAfterAlignmentDb(speech_, heard, kRate / 100);
  }

  std::vector<int16_t> speech_;
  int frames_ = 0;
  std::vector<Bytes> packets_;
};

// Every packet's low-rate part, read as a stream of its own, is the speech
// of the frame before: intelligible, not concealment.
TEST_F(Opus40msFecSpeechTest, PartsAloneCarryTheSpeech) {
  std::vector<int16_t> heard(speech_.size());
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(kRate, 1, &error);
  // Frame f is read from packet f + 1, so the last frame has no source and is cut from both
  // signals below before they are compared.
  for (int f = 0; f + 1 < frames_; ++f) DecodeInto(dec, &heard, f, f + 1, kOpus40msFecPrev);
  opus_decoder_destroy(dec);
  heard.resize(heard.size() - kFrame);
  std::vector<int16_t> sent(speech_.begin(), speech_.end() - kFrame);
  const double snr = kivo::test::SnrAfterAlignmentDb(sent, heard, kRate / 100);
  const double corr = kivo::test::CorrelationAtBestLag(sent.data(), sent.size(), heard.data(), heard.size(), kRate / 100);
  printf("parts alone: SNR %.2f dB correlation %.4f\n", snr, corr);
  // Measured: 7.5 dB / 0.906 (7.1 dB / 0.897 at complexity 2, 6.1 dB /
  // 0.867 at complexity 0).
  EXPECT_GE(snr, 6.6);
  EXPECT_GE(corr, 0.88);
}

// Speech through 10 % and 30 % loss: frames rebuilt from later packets'
// parts are heard much better than concealed ones. Measured (mean of the
// four loss patterns): 9.0 and 5.9 dB repaired, 5.0 and 1.7 dB concealed.
TEST_F(Opus40msFecSpeechTest, LostFramesAreRepairedFromLaterPackets) {
  struct Case {
    double loss;
    double repaired_floor_db;
  };
  // The floors are 0.5 and 0.7 dB below the measured means of 9.0 and 5.9 dB.
  for (const Case c : {Case{0.10, 8.5}, Case{0.30, 5.2}}) {
    double repaired = 0, concealed = 0;
    constexpr int kPatterns = 4;
    for (int seed = 1; seed <= kPatterns; ++seed) {
      // Seeds 1 to 4 give the same loss patterns on each run with the same standard library.
      std::mt19937 rng(static_cast<uint32_t>(seed));
      std::bernoulli_distribution drop(c.loss);
      std::vector<bool> lost(static_cast<size_t>(frames_));
      for (int f = 0; f < frames_; ++f) lost[static_cast<size_t>(f)] = drop(rng);
      // Both receivers get the same lost packets, so the difference between the two sums comes
      // from the copies alone. Each term is divided by the number of patterns, which makes the
      // sums means in dB.
      repaired += Snr(Receive(lost, true)) / kPatterns;
      concealed += Snr(Receive(lost, false)) / kPatterns;
    }
    printf("loss %.0f %%: repaired %.2f dB, concealed %.2f dB\n", c.loss * 100, repaired, concealed);
    EXPECT_GE(repaired, c.repaired_floor_db) << c.loss;
    // Measured gaps are 4.0 and 4.2 dB, so 3.0 leaves about one dB of room.
    EXPECT_GE(repaired, concealed + 3.0) << c.loss;
  }
}

}  // namespace
}  // namespace zvmorvik::audio
