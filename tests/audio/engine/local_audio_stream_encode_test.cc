#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "audio/engine/local_audio_stream_test_util.h"
#include "audio/engine/pcm_utils.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::test {
namespace {

TEST_F(LocalAudioStreamTest, EachMixedFrameYieldsOneOpusFrame) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  for (int i = 0; i < 5; ++i) Capture();
  Flush();
  EXPECT_EQ((std::vector<int>(5, 1920)), rec_.processed_lengths);
  ASSERT_EQ(5u, rec_.encoded_lengths.size());
  for (int len : rec_.encoded_lengths) EXPECT_GT(len, 0);
  EXPECT_EQ(5u, rec_.AudioPackets());
  EXPECT_EQ(0u, rec_.FecPackets());
}

TEST_F(LocalAudioStreamTest, FortyMsFramesNeedTwoMixedFrames) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->SetEncParams(40, 32000);
  Flush();
  EXPECT_EQ(40, EncoderParams().frame_len_ms);
  Capture();
  Flush();
  EXPECT_EQ(0u, rec_.encoded_lengths.size());
  Capture();
  Flush();
  EXPECT_EQ(1u, rec_.encoded_lengths.size());
  for (int i = 0; i < 4; ++i) Capture();
  Flush();
  EXPECT_EQ(3u, rec_.encoded_lengths.size());
  EXPECT_EQ(3u, rec_.AudioPackets());
}

TEST_F(LocalAudioStreamTest, FrameLengthRules) {
  // In-band FEC keeps 20 ms.
  stream_->Init();
  stream_->EnableInbandFEC(true);
  stream_->Start(Opus48kMono());
  stream_->SetEncParams(40, 32000);
  Flush();
  AudioEncoderParams p = EncoderParams();
  EXPECT_TRUE(p.inband_fec);
  EXPECT_EQ(20, p.frame_len_ms);
  EXPECT_EQ(32000, p.bitrate);

  // Low latency: always 20 ms, and no in-band FEC.
  auto low = std::make_shared<LocalAudioStream>();
  low->Init();
  low->EnableInbandFEC(true);
  low->EnableLowLatencyMode(true);
  low->Start(Opus48kMono());
  low->SetEncParams(40, 32000);
  AudioEncoderParams lp;
  std::promise<void> done;
  low->RunOnStreamThreadForTesting([&] {
    low->GetEncoderParamsForTesting(&lp);
    done.set_value();
  });
  ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(20, lp.frame_len_ms);
  EXPECT_FALSE(lp.inband_fec);
  low->UnInit();
}

TEST_F(LocalAudioStreamTest, SixtyMsIsRefusedWhilePacking) {
  // The packet header cannot state 60 ms: peers would drop every packet.
  kivo::test::CodecLogCapture log;
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->SetEncParams(40, 32000);
  stream_->SetEncParams(60, 32000);
  Flush();
  EXPECT_EQ(40, EncoderParams().frame_len_ms);
  EXPECT_EQ(1u, log.Find("refuses frame_len_ms[60]").size());

  // Without packing (no packet header) the encoder takes 60 ms.
  auto plain = std::make_shared<LocalAudioStream>();
  plain->Init();
  plain->Start(Opus48kMono());
  plain->SetEncParams(60, 32000);
  AudioEncoderParams p;
  std::promise<void> done;
  plain->RunOnStreamThreadForTesting([&] {
    plain->GetEncoderParamsForTesting(&p);
    done.set_value();
  });
  ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(60, p.frame_len_ms);
  plain->UnInit();
}

TEST_F(LocalAudioStreamTest, UnlabelledRateIsRefusedWhilePacking) {
  kivo::test::CodecLogCapture log;
  stream_->Init();
  InstallCallbacks();
  AudioPublishParams params = Opus48kMono();
  params.sample_rate = 24000;
  stream_->Start(params);
  for (int i = 0; i < 3; ++i) Capture();
  Flush();
  AudioEncoderParams p;
  bool has_encoder = true;
  stream_->RunOnStreamThreadForTesting([&] { has_encoder = stream_->GetEncoderParamsForTesting(&p); });
  Flush();
  EXPECT_FALSE(has_encoder);
  EXPECT_EQ(0u, rec_.AudioPackets());
  EXPECT_EQ(1u, log.Find("refuses sample_rate:24000").size());
}

TEST_F(LocalAudioStreamTest, BitrateRulesFollowTheMuteFlag) {
  stream_->Init();
  stream_->Start(Opus48kMono());
  const int opus_default = GetOpusEncodeDefaultBitRate(48000, 1);
  stream_->SetEncParams(20, 10240);
  Flush();
  EXPECT_EQ(opus_default, EncoderParams().bitrate);
  stream_->SetEncParams(20, 10241);
  Flush();
  EXPECT_EQ(10241, EncoderParams().bitrate);
  stream_->MutePublishAudio(true);
  stream_->SetEncParams(20, 8000);
  Flush();
  EXPECT_EQ(8000, EncoderParams().bitrate);
  stream_->MutePublishAudio(false);
  Flush();
  EXPECT_EQ(opus_default, EncoderParams().bitrate);
}

// Every way the room changes the stream's audio bitrate reaches what it
// sends, measured on speech over the seconds after the change: the room's
// configuration and bandwidth decisions (SetEncParams) up and down, a frame
// length change at the same bitrate, a decision under the floor while
// talking (the format's default), packet FEC adding its packets, and each
// of them taken back after it ran (nothing of the old rate or redundancy
// stays in what is sent).
TEST_F(LocalAudioStreamTest, EveryRouteOfTheBitrateReachesTheSentSpeech) {
  struct Case {
    const char* name;
    int startBitrate;
    std::function<void(LocalAudioStream&)> change;
    double codecBps;  // the encoder's output after the change
    double fecShare;  // FEC packet bytes over audio packet bytes
    // What ran for the first second, before the change (nothing if empty).
    std::function<void(LocalAudioStream&)> before = {};
  };
  const Case cases[] = {
      {"raised", 32000, [](LocalAudioStream& s) { s.SetEncParams(20, 64000); }, 64000, 0},
      {"lowered", 64000, [](LocalAudioStream& s) { s.SetEncParams(20, 16000); }, 16000, 0},
      {"40 ms frames at the same bitrate", 32000, [](LocalAudioStream& s) { s.SetEncParams(40, 32000); }, 32000, 0},
      {"under the floor while talking", 32000, [](LocalAudioStream& s) { s.SetEncParams(20, 8000); },
       static_cast<double>(GetOpusEncodeDefaultBitRate(48000, 1)), 0},
      {"packet FEC at 100 %", 32000, [](LocalAudioStream& s) { s.SetEncFecRatio(100); }, 32000, 1.0},
      {"packet FEC off after 100 %", 32000, [](LocalAudioStream& s) { s.SetEncFecRatio(0); }, 32000, 0,
       [](LocalAudioStream& s) { s.SetEncFecRatio(100); }},
      {"packet FEC 100 % down to 25 %", 32000, [](LocalAudioStream& s) { s.SetEncFecRatio(25); }, 32000, 0.25,
       [](LocalAudioStream& s) { s.SetEncFecRatio(100); }},
      {"packet FEC 25 % up to 100 %", 32000, [](LocalAudioStream& s) { s.SetEncFecRatio(100); }, 32000, 1.0,
       [](LocalAudioStream& s) { s.SetEncFecRatio(25); }},
      {"back to 20 ms frames after 40 ms", 32000, [](LocalAudioStream& s) { s.SetEncParams(20, 32000); }, 32000, 0,
       [](LocalAudioStream& s) { s.SetEncParams(40, 32000); }},
      {"raised after a decision while muted", 16000, [](LocalAudioStream& s) { s.SetEncParams(20, 64000); }, 64000,
       0, [](LocalAudioStream& s) {
         s.MutePublishAudio(true);
         s.SetEncParams(20, 8000);
         s.MutePublishAudio(false);
       }},
  };
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(48000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<LocalAudioStream>();
    Recording rec;
    auto encoded = std::make_shared<EncodedSink>(&rec);
    auto packed = std::make_shared<PackedSink>(&rec);
    stream->Init();
    stream->SetEncodedDataCallback(encoded);
    stream->SetEncodedDataPackWithULMAHeaderCallback(packed);
    AudioPublishParams p = Opus48kMono();
    p.bitrate = c.startBitrate;
    stream->Start(p);
    if (c.before) c.before(*stream);
    size_t fed = 0;
    auto feed = [&](int frames) {
      for (int i = 0; i < frames; ++i) {
        AudioFrame frame(1920);
        std::vector<int16_t> pcm(960);
        for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = speech[(fed + k) % speech.size()];
        fed += pcm.size();
        frame.AppendData(reinterpret_cast<const uint8_t*>(pcm.data()), 1920);
        frame.sample_rate = 48000;
        frame.channels = 1;
        frame.bits_per_sample = 16;
        frame.frame_len_ms = 20;
        frame.timestamp_ms = static_cast<uint32_t>(fed / 48);
        stream->OnCaptureData(&frame);
      }
      stream_.swap(stream);
      Flush();
      stream_.swap(stream);
    };
    // Bits per second from the encoder, in audio packets and in FEC
    // packets, over what came out since the marks.
    struct Rates {
      double codec = 0, audio = 0, fec = 0;
    };
    auto rates = [&](size_t fromEncoded, size_t fromPackets, double seconds) {
      std::lock_guard<std::mutex> lock(rec.mutex);
      Rates r;
      for (size_t i = fromEncoded; i < rec.encoded_lengths.size(); ++i) r.codec += rec.encoded_lengths[i];
      for (size_t i = fromPackets; i < rec.packets.size(); ++i) {
        (rec.packets[i].packet_type == 2 ? r.fec : r.audio) += static_cast<double>(rec.packets[i].bytes.size());
      }
      r.codec *= 8 / seconds;
      r.audio *= 8 / seconds;
      r.fec *= 8 / seconds;
      return r;
    };
    feed(50);
    c.change(*stream);
    feed(10);  // the change lands with the next frames
    size_t e0, p0;
    {
      std::lock_guard<std::mutex> lock(rec.mutex);
      e0 = rec.encoded_lengths.size();
      p0 = rec.packets.size();
    }
    feed(100);
    const Rates r = rates(e0, p0, 2.0);
    std::printf("%-36s %6d -> %6.0f bit/s from the encoder, %6.0f in audio packets, %6.0f in FEC packets\n", c.name,
                c.startBitrate, r.codec, r.audio, r.fec);
    EXPECT_NEAR(r.codec, c.codecBps, 0.03 * c.codecBps);
    // Each packet's headers add at most 24 bytes, 9,600 bit/s at 20 ms.
    EXPECT_GT(r.audio, r.codec);
    EXPECT_LE(r.audio, r.codec + 9600);
    // A FEC packet carries the parity of a packet and headers of its own.
    EXPECT_GE(r.fec, c.fecShare * r.audio);
    EXPECT_LE(r.fec, c.fecShare * r.audio * 1.3);
    stream->UnInit();
  }
}

TEST_F(LocalAudioStreamTest, SetEncParamsWithoutEncoderIsIgnored) {
  kivo::test::CodecLogCapture log;
  stream_->Init();
  stream_->SetEncParams(20, 32000);
  Flush();
  EXPECT_EQ(1u, log.Find("no audio encoder create before call SetEncParam").size());
}

TEST_F(LocalAudioStreamTest, PacketFecRatios) {
  struct Case {
    float ratio;
    size_t fec_per_8;
  };
  const Case cases[] = {{150.0f, 8}, {100.0f, 8}, {50.0f, 4}, {25.0f, 2}, {24.0f, 0}, {0.0f, 0}};
  for (const auto& c : cases) {
    auto stream = std::make_shared<LocalAudioStream>();
    Recording rec;
    auto packed = std::make_shared<PackedSink>(&rec);
    stream->Init();
    stream->SetEncodedDataPackWithULMAHeaderCallback(packed);
    stream->Start(Opus48kMono());
    stream->SetEncFecRatio(c.ratio);
    stream_.swap(stream);
    for (int i = 0; i < 8; ++i) Capture();
    Flush();
    stream_.swap(stream);
    EXPECT_EQ(8u, rec.AudioPackets()) << c.ratio;
    EXPECT_EQ(c.fec_per_8, rec.FecPackets()) << c.ratio;
    stream->UnInit();
  }
}

TEST_F(LocalAudioStreamTest, RatioZeroDropsTheFecEncoder) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->SetEncFecRatio(100);
  for (int i = 0; i < 2; ++i) Capture();
  Flush();
  stream_->SetEncFecRatio(0);
  stream_->SetEncFecRatio(100);
  for (int i = 0; i < 4; ++i) Capture();
  Flush();
  // The half group was dropped with the encoder; the new one closes after 4.
  EXPECT_EQ(6u, rec_.AudioPackets());
  EXPECT_EQ(4u, rec_.FecPackets());
}

TEST_F(LocalAudioStreamTest, LowLatencySendsNoPacketFec) {
  stream_->Init();
  InstallCallbacks();
  stream_->EnableLowLatencyMode(true);
  stream_->Start(Opus48kMono());
  stream_->SetEncFecRatio(100);
  for (int i = 0; i < 8; ++i) Capture();
  Flush();
  EXPECT_EQ(8u, rec_.AudioPackets());
  EXPECT_EQ(0u, rec_.FecPackets());
}

TEST_F(LocalAudioStreamTest, ExtraDataTravelsInTheNextAudioPacketOnly) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  stream_->SetEncFecRatio(100);
  Capture();
  Capture();
  Capture();
  Flush();
  const uint8_t extra[4] = {9, 8, 7, 6};
  stream_->SetAudioFrameExtraData(extra, 4);
  stream_->SetAudioFrameExtraData(nullptr, 4);  // ignored: the bytes stay pending
  Capture();  // completes the FEC group
  Capture();
  Flush();
  std::vector<std::vector<uint8_t>> extras;
  for (const auto& p : rec_.packets) extras.push_back(p.extra);
  ASSERT_EQ(9u, rec_.packets.size());  // 5 audio + 4 FEC
  for (size_t i = 0; i < rec_.packets.size(); ++i) {
    const bool carrier = i == 3;  // the fourth audio packet, before its FEC packets
    EXPECT_EQ(carrier ? std::vector<uint8_t>(extra, extra + 4) : std::vector<uint8_t>(),
              rec_.packets[i].extra)
        << i;
  }
  EXPECT_EQ(1u, rec_.packets[3].packet_type);
  EXPECT_EQ(2u, rec_.packets[4].packet_type);
}

TEST_F(LocalAudioStreamTest, OutputOrderPerEncoderFrame) {
  stream_->Init();
  InstallCallbacks();
  auto hook = std::make_shared<RecordingHook>(&rec_);
  stream_->SetLocalStreamAudioCodecDataProcessingCallbackParams({hook, ""});
  stream_->Start(Opus48kMono());
  stream_->SetEncFecRatio(25);  // one repair per four packets
  for (int i = 0; i < 4; ++i) Capture();
  Flush();
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    expected.insert(expected.end(), {"processed", "encoded", "hook", "packet"});
  }
  expected.push_back("fec");
  EXPECT_EQ(expected, rec_.order);
}

TEST_F(LocalAudioStreamTest, HookRewritesThePacketButNotTheEncodedCallback) {
  stream_->Init();
  InstallCallbacks();
  auto hook = std::make_shared<RecordingHook>(&rec_, true);
  stream_->SetLocalStreamAudioCodecDataProcessingCallbackParams({hook, ""});
  stream_->Start(Opus48kMono());
  Capture();
  Flush();
  ASSERT_EQ(1u, rec_.packets.size());
  ASSERT_EQ(1u, rec_.encoded_lengths.size());
  EXPECT_GT(rec_.encoded_lengths[0], 3);
  const auto& bytes = rec_.packets[0].bytes;
  const uint8_t marker[3] = {0xAB, 0xCD, 0xEF};
  EXPECT_NE(bytes.end(), std::search(bytes.begin(), bytes.end(), marker, marker + 3));
  // The packet carries the hooked payload only, not the encoder's bytes.
  EXPECT_LT(bytes.size(), static_cast<size_t>(rec_.encoded_lengths[0]) + 3);
}

TEST_F(LocalAudioStreamTest, HookReplacedWhileEncodingIsNeverTorn) {
  stream_->Init();
  InstallCallbacks();
  stream_->Start(Opus48kMono());
  auto a = std::make_shared<RecordingHook>(&rec_);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int i = 0;
    while (!stop.load()) {
      morvik::basic::AudioCodecDataProcessingCallbackParams params;
      if (i % 2 == 0) params.callback = a;
      params.user_id = std::string(40 + i % 7, 'u');
      stream_->SetLocalStreamAudioCodecDataProcessingCallbackParams(params);
      ++i;
    }
  });
  for (int i = 0; i < 100; ++i) Capture();
  Flush();
  stop = true;
  swapper.join();
  EXPECT_EQ(100u, rec_.AudioPackets());
}

TEST_F(LocalAudioStreamTest, MutedStreamPublishesEncodedSilence) {
  stream_->Init();
  InstallCallbacks();
  auto mixed = std::make_shared<ListTap>(&rec_, true);
  stream_->AddMixedDataCallback(mixed);
  stream_->Start(Opus48kMono());
  stream_->MutePublishAudio(true);
  for (int i = 0; i < 3; ++i) Capture();
  Flush();
  EXPECT_EQ(3u, rec_.AudioPackets());
  ASSERT_EQ(3u, rec_.mixed_frames.size());
  for (const auto& f : rec_.mixed_frames) {
    EXPECT_EQ(std::vector<int16_t>(960, 0), f);
  }
}

// A publish mute belongs to the room object that set it: the stream's stop
// keeps it for that object's next start, and the clean that hands the
// engine to the next room object ends it, so that object is heard.
TEST_F(LocalAudioStreamTest, AMuteOutlivesAStopButNotTheClean) {
  stream_->Init();
  auto mixed = std::make_shared<ListTap>(&rec_, true);
  // One start of the stream: the loudest mixed sample of three frames of a
  // 6000-peak tone.
  auto publishPeak = [&] {
    {
      std::lock_guard<std::mutex> lock(rec_.mutex);
      rec_.mixed_frames.clear();
    }
    InstallCallbacks();
    stream_->AddMixedDataCallback(mixed);
    stream_->Start(Opus48kMono());
    for (int i = 0; i < 3; ++i) Capture();
    Flush();
    int peak = 0;
    {
      std::lock_guard<std::mutex> lock(rec_.mutex);
      for (const auto& frame : rec_.mixed_frames) {
        for (int16_t x : frame) peak = std::max(peak, std::abs(static_cast<int>(x)));
      }
    }
    stream_->Stop();
    Flush();
    return peak;
  };
  EXPECT_GT(publishPeak(), 3000);
  stream_->MutePublishAudio(true);
  Flush();
  EXPECT_EQ(0, publishPeak());  // the same object starts again: still muted
  stream_->Clean();
  Flush();
  EXPECT_GT(publishPeak(), 3000);  // the next object's first start is heard
}

TEST_F(LocalAudioStreamTest, PcmPublishingRunsTapsButEncodesNothing) {
  stream_->Init();
  InstallCallbacks();
  auto effect = std::make_shared<ListTap>(&rec_, false);
  auto mixed = std::make_shared<ListTap>(&rec_, true);
  stream_->AddEffectProcessedDataCallback(effect);
  stream_->AddEffectProcessedDataCallback(effect);  // once only
  stream_->AddMixedDataCallback(mixed);
  AudioPublishParams params = Opus48kMono();
  params.audio_format = 99;
  stream_->Start(params);
  for (int i = 0; i < 3; ++i) Capture();
  Flush();
  EXPECT_EQ((std::vector<int>(3, 1920)), rec_.effect_lengths);
  EXPECT_EQ((std::vector<int>(3, 1920)), rec_.mixed_lengths);
  EXPECT_TRUE(rec_.encoded_lengths.empty());
  EXPECT_EQ(0u, rec_.AudioPackets());
}

}  // namespace
}  // namespace zvmorvik::audio::test
