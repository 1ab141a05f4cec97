// The room object's local audio recording and music on the local room
// service. A is the shared room object of this process (microphone 1 kHz),
// B the room_peer program. A records what it hears of B's 600 Hz tone to a
// WAV file and its own published voice to an AAC file; music that A plays
// with publishing on reaches B's speaker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "api/kivo_records.h"
#include "api/zv_audio_effect_manager.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_file_write_stream.h"
#include "e2e/cloud_host.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/dispatch_queue.h"
#include "support/music_files.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using std::chrono::seconds;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = seconds(30);
constexpr uint32_t kBytesPerSecond = 48000 * 2;  // the recording: 48 kHz mono 16-bit

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class AudioExtrasE2ETest : public test::CloudRoomFixture {
 protected:
  void TearDown() override {
    b_.reset();
    CloudRoomFixture::TearDown();
  }
  // A in the room with local audio on.
  // `ans` false: the noise suppressor, which learns A's steady test tone
  // as noise within seconds, stays off (the one call past the public API),
  // so that what A sends is its tone.
  void EnterA(bool ans = true) {
    a_ = KIVOCloud::sharedInstance();
    // After the object is made: making it gives the engine back to its
    // defaults.
    if (!ans) zvmorvik::audio::AudioEngine::GetInstance()->SetSoftANS(0);
    a_->setDelegateQueue(hostQueue_);
    a_->setDelegate(host_);
    a_->enterRoom(Alice(kRoom), 2);
    a_->startLocalAudio(1);
    ASSERT_TRUE(WaitUntil([&] { return host_->Entered() >= 0; }, kDeadline));
  }
  void StartB(std::vector<std::string> extra) {
    std::vector<std::string> args{"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file",
                                  envFile(), "--data-root", dir_.path() + "/peer", "--ans", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    b_ = std::make_unique<RoomPeerProcess>(KIVO_ROOM_PEER, args, dir_.path() + "/peer.log");
    ASSERT_TRUE(b_->Running());
    ASSERT_TRUE(b_->WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  }
  std::shared_ptr<KIVOCloudImpl> impl() {
    auto proxy = std::dynamic_pointer_cast<KIVOCloudProxy>(a_);
    return proxy ? proxy->cloudInstance() : nullptr;
  }
  static std::shared_ptr<zvmorvik::audio::AudioFileWriteStream> Writer() {
    return zvmorvik::audio::AudioEngine::GetInstance()->file_write_stream_for_testing();
  }
  // Records until the writer has taken `minBytes`, then stops and waits
  // for the file to be finished.
  void RecordUntil(const std::string& path, uint64_t content, uint32_t minBytes) {
    auto params = std::make_shared<KIVOAudioRecordingParams>();
    params->filePath = path;
    params->recordingContent = content;
    ASSERT_EQ(0, a_->startAudioRecording(params));
    ASSERT_TRUE(WaitUntil([&] { return Writer()->bytes_written() >= minBytes; }, kDeadline));
    a_->stopAudioRecording();
    ASSERT_TRUE(Writer()->WaitIdleForTesting(20000));
  }

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EExtrasHost");
  std::shared_ptr<RecordingCloudHost> host_ = std::make_shared<RecordingCloudHost>();
  std::shared_ptr<KIVOCloud> a_;
  std::unique_ptr<RoomPeerProcess> b_;
};

TEST_F(AudioExtrasE2ETest, RecordsTheRoomToWavAndItsOwnVoiceToAac) {
  EnterA(false);
  StartB({"--mic-tone", "600"});
  b_->Send("startLocalAudio 1");
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  // B's audio has reached A for a while.
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(idb, ida, 1) >= 50; }, kDeadline));

  // What A hears, only.
  const std::string wav = dir_.path() + "/rec.wav";
  RecordUntil(wav, 2, 3 * kBytesPerSecond);
  const std::vector<uint8_t> bytes = ReadFile(wav);
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "RIFF", 4));
  EXPECT_EQ(bytes.size() - 8, Le32(bytes, 4));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(1, Le16(bytes, 20));                     // PCM
  EXPECT_EQ(1, Le16(bytes, 22));                     // mono
  EXPECT_EQ(48000u, Le32(bytes, 24));
  EXPECT_EQ(kBytesPerSecond, Le32(bytes, 28));
  EXPECT_EQ(16, Le16(bytes, 34));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 36, "data", 4));
  const uint32_t data = Le32(bytes, 40);
  EXPECT_EQ(bytes.size() - 44, data);
  EXPECT_GE(data, 3 * kBytesPerSecond);
  EXPECT_LE(data, 5 * kBytesPerSecond);
  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(wav, &pcm, &rate, &channels));
  ASSERT_EQ(48000, rate);
  const test::Pcm last(pcm.end() - rate, pcm.end());
  EXPECT_GT(test::RmsDbfs(last), -40.0);
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), rate), 600.0, 10.0);

  // What A sends, only: its own 1 kHz tone, through the AAC encoder.
  const std::string aac = dir_.path() + "/rec.aac";
  RecordUntil(aac, 1, 24000);  // about 3 s at the writer's AAC rate
  const std::vector<int16_t> stereo = test::BareDecode(aac);
  const test::Pcm left = test::TakeChannel(stereo, 2, 0);
  ASSERT_GT(left.size(), 48000u * 2);
  const test::Pcm tail(left.end() - 48000, left.end());
  EXPECT_GT(test::RmsDbfs(tail), -40.0);
  EXPECT_NEAR(test::DominantFrequency(tail.data(), tail.size(), 48000), 1000.0, 10.0);
}

TEST_F(AudioExtrasE2ETest, PublishedMusicReachesThePeer) {
  platform::VirtualAudioHardware::Instance().SetMicrophoneSilence();
  EnterA();
  const std::string bSpeaker = dir_.path() + "/b_speaker.wav";
  StartB({"--speaker-wav", bSpeaker});
  auto cloud = impl();
  ASSERT_NE(nullptr, cloud);
  const std::string song = dir_.path() + "/a440.wav";
  ASSERT_TRUE(test::WriteWav(song, test::MakeTone(48000, 440.0, 20.0, -6.0, 2), 48000, 2));
  auto music = std::make_shared<ZVAudioMusicParam>(31, song);
  std::atomic<int64_t> started{1};
  cloud->audioEffectManager()->startPlayMusic(music, [&](int64_t code) { started = code; }, nullptr, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 0; }, kDeadline));

  // B has received three seconds of A's stream since the music began.
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  const uint64_t from = room().relayed(ida, idb, 1);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) >= from + 150; }, kDeadline));
  b_->Send("quit");
  ASSERT_TRUE(b_->WaitExit(kDeadline));
  cloud->audioEffectManager()->stopPlayMusic(31);

  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(bSpeaker, &pcm, &rate, &channels));
  const test::Pcm left = test::TakeChannel(pcm, channels, 0);
  ASSERT_GT(left.size(), static_cast<size_t>(2 * rate));
  // The second before the last half second (B's leaving may cut the end).
  const test::Pcm heard(left.end() - rate * 3 / 2, left.end() - rate / 2);
  EXPECT_GT(test::RmsDbfs(heard), -40.0);
  EXPECT_NEAR(test::DominantFrequency(heard.data(), heard.size(), rate), 440.0, 10.0);
}

}  // namespace
}  // namespace kivo::api
