// The whole engine in one process on the virtual card's manual clock: the
// microphone plays speech, the local stream encodes and packs it as Opus,
// every packed packet comes straight back as a received packet of
// "peer-1", and the remote stream plays it out. The speaker must carry the
// speech, the device and jitter-buffer events must come once, and a WAV
// dump taken during the run must be whole. The status report's audio
// records read the running engine's figures.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../device/device_test_util.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_file_write_stream.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "base/status/status_bucket.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"
#include "support/test_signals.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using kivo::test::Pcm;

class Loopback : public EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  void OnEncodedDataPackWithULMAHeader(AudioFrame* frame) override {
    ZVSAudioFrame z = ToZVSAudioFrame(*frame);
    z.source_kind = 6;
    z.has_ulma_header = 1;
    if (z.packet_type == 1 || z.packet_type == 2) ++packets;
    AudioEngine::GetInstance()->AppendRemoteAudioData("peer-1", z);
  }
  std::atomic<int> packets{0};
};

class FirstPlay : public AudioJitterBufferCallback {
 public:
  void OnAudioFirstPlay(const std::string& user_id) override {
    if (user_id == "peer-1") ++count;
  }
  std::atomic<int> count{0};
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class AudioEngineLoopTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    SetClockSourceForTesting(&clock);
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
    engine = AudioEngine::GetInstance();
    engine->SetAudioDeviceForTesting(nullptr);
    engine->ResetForTesting();
  }
  void TearDown() override {
    engine->ResetForTesting();
    ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    DeviceTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }
  // Lets the device's control loop and the local stream's thread finish
  // everything the last cycles handed them.
  void Settle() {
    ASSERT_TRUE(ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting());
    std::atomic<bool> done{false};
    auto local = engine->GetLocalAudioStream();
    ASSERT_TRUE(local->RunOnStreamThreadForTesting([&done] { done = true; }));
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10)));
  }
  // Runs `ms` of card time, one period at a time.
  void RunMs(int ms) {
    const int period_ms = static_cast<int>(card().PeriodFrames() / 48);
    for (int t = 0; t < ms; t += period_ms) {
      card().Tick(1, &clock);
      Settle();
    }
  }

  // What the status report would send for the local user and for
  // "peer-1": the report records read the engine's live figures.
  std::pair<JQ_AudioStatus, JQ_AudioStatus> ReportFigures() {
    auto* reports = KivoDataReportManager::getInstance();
    auto* store = ZVCStatusRecorder::sharedInstance();
    store->startRecord("18446744073709551615");
    store->startRecord("peer-1");
    auto figures = std::make_pair(reports->collectAudioStatByUserId("", true),
                                  reports->collectAudioStatByUserId("peer-1", false));
    reports->collectAudioStatForKeyPoint("", true);
    store->stopRecord("peer-1");
    store->stopRecord("18446744073709551615");
    return figures;
  }

  FakeClock clock;
  AudioEngine* engine = nullptr;
};

TEST_F(AudioEngineLoopTest, SpeechGoesRoundTheWholeEngine) {
  const Pcm speech = kivo::test::LoadSpeech(48000);
  const kivo::test::TempDir dir;
  const std::string mic = dir.file("engine_loop_mic.wav");
  ASSERT_TRUE(kivo::test::WriteWav(mic, speech, 48000, 1));
  ASSERT_EQ(card().SetMicrophoneWav(mic), 0);
  card().SetSpeakerMemoryFrames(30 * 48000);
  ASSERT_EQ(card().PeriodFrames() % 48, 0u);

  auto loopback = std::make_shared<Loopback>();
  auto first_play = std::make_shared<FirstPlay>();
  engine->SetAudioEngineEncodedDataPackWithULMAHeaderCallback(loopback);
  engine->SetRemoteAudioEventCallback("peer-1", first_play);
  // Echo cancellation would treat the looped-back speech as echo of the
  // microphone: switched off before publishing, as a host would.
  engine->SetSoftAEC(0);
  engine->SetSoftANS(0);
  engine->SetSoftAGC(0);
  AudioCaptureParams params;
  params.codec_format = 11;
  params.option_flag = true;
  engine->StartLocalAudio(params);
  ASSERT_TRUE(ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting());
  engine->StartRemoteAudio("peer-1", true);
  Settle();

  const std::string dump = dir.file("engine_loop_dump.wav");
  RunMs(2000);
  // While the microphone plays speech its energy is reported.
  const uint32_t speaking = ReportFigures().first.audio_capture_energy;
  EXPECT_GT(speaking, 1000u);
  const auto quality = ZVCKeyPointReportModule::getInstance()->fieldsForTesting().localQuality;
  const auto energy = quality.find({40066, static_cast<int32_t>(KivoStreamTypeAudio)});
  ASSERT_NE(energy, quality.end());
  EXPECT_EQ(energy->second, speaking);  // the key point carries the same figure
  AudioFileWriteConfig config;
  config.file_path = dump;
  config.recording_content = 0;
  ASSERT_EQ(engine->StartAudioFileDumping(config), 0);
  EXPECT_EQ(engine->StartAudioFileDumping(config), -1);
  // The writer ticks on its own thread in real time: keep the card no more
  // than a few of its ticks ahead of what it has written.
  for (int ms = 200; ms <= 8000; ms += 200) {
    RunMs(200);
    const uint32_t behind = static_cast<uint32_t>(ms - 600 > 0 ? ms - 600 : 0) * 96;
    auto writer = engine->file_write_stream_for_testing();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return writer->bytes_written() >= behind; }, std::chrono::seconds(10)))
        << ms;
  }
  engine->StopAudioFileDumping();
  RunMs(10000);  // to 20 s

  EXPECT_GT(loopback->packets.load(), 500);
  EXPECT_EQ(events->WithCode(kAudioEventStartCaptureDeviceSuccess).size(), 1u);
  EXPECT_EQ(events->WithCode(kAudioEventStartPlayDeviceSuccess).size(), 1u);
  EXPECT_EQ(first_play->count.load(), 1);
  auto status = engine->GetStatus(2);
  EXPECT_TRUE(status->CheckStatusExist("peer-1"));
  EXPECT_EQ(status->GetUint32Status("peer-1", 10206), 0u);
  // 12 s after the speech ended: a silent microphone, and the remote user's
  // receive figures of a running Opus stream.
  const auto [local, remote] = ReportFigures();
  EXPECT_LT(local.audio_capture_energy, speaking / 100);
  EXPECT_GE(remote.audio_codec_bitrate, 6000u);
  EXPECT_LE(remote.audio_codec_bitrate, 510000u);
  EXPECT_GE(remote.audio_total_bitrate, remote.audio_codec_bitrate);
  EXPECT_GT(remote.audio_receive, 0u);
  EXPECT_GT(remote.audio_cache_ms, 0u);
  EXPECT_LT(remote.audio_cache_ms, 2000u);
  EXPECT_EQ(remote.audio_final_lost, 0u);

  // The speaker carries the speech: same loudness contour after alignment.
  card().WaitIdle();
  std::vector<int16_t> stereo;
  card().TakeSpeakerFrames(&stereo);
  const Pcm left = kivo::test::TakeChannel(stereo, 2, 0);
  ASSERT_GT(left.size(), speech.size());
  // Past the start-up (fade-in, first buffer adaptation): 2 s to 7 s.
  const Pcm all8 = kivo::test::Resample(speech, 48000, 8000);
  const Pcm ref8(all8.begin() + 16000, all8.begin() + 56000);
  const Pcm out8 = kivo::test::Resample(left, 48000, 8000);
  const Pcm from(out8.begin() + 16000, out8.end());
  const int lag = kivo::test::FindDelay(ref8, from, 8000);  // up to 1 s of loop delay
  ASSERT_GE(lag, 0);
  ASSERT_LT(static_cast<size_t>(lag) + ref8.size(), from.size());
  const double envelope =
      kivo::test::EnvelopeCorrelation(ref8.data(), ref8.size(), from.data() + lag, ref8.size(), 80);
  EXPECT_GE(envelope, 0.9) << "lag " << lag;

  // The dump: a consistent header and about 8 s of 48 kHz mono.
  ASSERT_TRUE(kivo::test::WaitUntil(
      [&] {
        std::ifstream f(dump, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
        return b.size() >= 44 && Le32(b, 40) != 0;
      },
      std::chrono::seconds(10)));
  std::ifstream f(dump, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GE(bytes.size(), 44u);
  const uint32_t data_len = Le32(bytes, 40);
  EXPECT_EQ(bytes.size(), data_len + 44u);
  EXPECT_EQ(Le32(bytes, 4), data_len + 36u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  const double seconds = data_len / (48000.0 * 2);
  EXPECT_GT(seconds, 7.3);
  EXPECT_LE(seconds, 8.05);
  std::remove(dump.c_str());
  std::remove(mic.c_str());
}

}  // namespace
}  // namespace zvmorvik::audio::test
