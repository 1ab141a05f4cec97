// A voice call between two hosts: A is the shared room object of this
// process (microphone 1 kHz, speaker to a WAV file), B is the room_peer
// program (microphone 600 Hz). Both enter room 4321 in the audio-call
// scene and start local audio. A hears who B is, that B sends audio, how
// loud B speaks, its statistics and what B says; A's remote mute stops B's audio reaching
// it, B's own mute and its leaving reach A in order. Microphones started
// before entering are heard both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "e2e/cloud_host.h"
#include "e2e/room_peer_process.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "e2e/cloud_room_fixture.h"
#include "room-service/test_room_fixture.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = seconds(20);

// What A's host hears, in order; voice reports with their arrival time.
class CallHost : public RecordingCloudHost {
 public:
  void onRemoteUserEnterRoom(const std::string& id) override { push("roomEnter:" + id); }
  void onUserEnter(const std::string& id) override { push("userEnter:" + id); }
  void onUserExit(const std::string& id, int64_t reason) override {
    push("userExit:" + id + ":" + std::to_string(reason));
  }
  void onUserAudioAvailable(const std::string& id, bool available) override {
    push("audio:" + id + ":" + std::to_string(available));
  }
  void onFirstAudioFrame(const std::string& id) override { push("firstAudio:" + id); }
  void onUserVoiceVolume(const std::vector<std::shared_ptr<KIVOVolumeInfo>>& volumes, int64_t) override {
    uint64_t level = 0;
    for (const auto& v : volumes) {
      if (v && v->userId == std::optional<std::string>("bob")) level = v->volume;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    voice_.emplace_back(Clock::now(), level);
  }

  void onStatistics(std::shared_ptr<KIVOStatistics> statistics) override {
    std::string e = "statistics:";
    for (const auto& r : statistics ? statistics->remoteStatistics : decltype(statistics->remoteStatistics){}) {
      if (r) e += r->userId.value_or("") + "@" + std::to_string(r->audioSampleRate) + ";";
    }
    if (statistics) {
      std::lock_guard<std::mutex> lock(mutex_);
      rtt_ = statistics->rtt;
      upLoss_ = statistics->upLoss;
    }
    push(e);
  }
  // The grade with the round-trip time and up loss of the statistics
  // delivered just before it, which the grade is made from.
  void onNetworkQuality(std::shared_ptr<KIVOQualityInfo> local,
                        const std::vector<std::shared_ptr<KIVOQualityInfo>>&) override {
    uint32_t rtt = 0, loss = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rtt = rtt_;
      loss = upLoss_;
    }
    push("quality:" + std::to_string(local ? local->quality : -1) + "|rtt " + std::to_string(rtt) + "|loss " +
         std::to_string(loss));
  }

  std::vector<std::string> Ordered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ordered_;
  }
  int IndexOf(const std::string& e) {
    auto all = Ordered();
    auto it = std::find(all.begin(), all.end(), e);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }
  std::vector<std::pair<Clock::time_point, uint64_t>> Voice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return voice_;
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    ordered_.push_back(std::move(e));
  }
  std::mutex mutex_;
  uint32_t rtt_ = 0;
  uint32_t upLoss_ = 0;
  std::vector<std::string> ordered_;
  std::vector<std::pair<Clock::time_point, uint64_t>> voice_;
};

class CloudCallE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    ASSERT_TRUE(platform::VirtualAudioHardware::Instance().SetSpeakerWav(speakerPath()));
  }
  std::string speakerPath() const { return dir_.path() + "/a_speaker.wav"; }

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
};

TEST_F(CloudCallE2ETest, TwoHostsHearEachOtherAndFollowMuteAndLeave) {
  auto host = std::make_shared<CallHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enterRoom(Alice(kRoom), 2);
  a->startLocalAudio(1);
  a->enableAudioVolumeEvaluation(300);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file",
                     envFile(), "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  const auto bEntered = Clock::now();
  b.Send("startLocalAudio 1");

  // Who B is and that B sends audio, within 5 s.
  for (const char* e : {"roomEnter:bob", "userEnter:bob", "audio:bob:1", "firstAudio:bob"}) {
    EXPECT_TRUE(WaitUntil([&] { return host->IndexOf(e) >= 0; }, std::chrono::duration_cast<milliseconds>(seconds(5) - (Clock::now() - bEntered))))
        << e << " missing; got " << ::testing::PrintToString(host->Ordered());
  }
  EXPECT_LT(host->IndexOf("userEnter:bob"), host->IndexOf("audio:bob:1"));

  // How loud B speaks: a report about every 300 ms, B heard in them.
  const size_t before = host->Voice().size();
  ASSERT_TRUE(WaitUntil([&] { return host->Voice().size() >= before + 8; }, kDeadline));
  const auto voice = host->Voice();
  std::vector<double> gaps;
  for (size_t i = before + 1; i < voice.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(voice[i].first - voice[i - 1].first).count());
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 300.0, 120.0);
  EXPECT_TRUE(std::any_of(voice.begin() + static_cast<long>(before), voice.end(),
                          [](const auto& v) { return v.second > 0; }));

  // Statistics every 2 s name B, then the grade. B's audio figures reach
  // the status store through the periodic status report, so a report
  // soon names B's audio at the rate B sends: speech quality (1) is 16 kHz.
  auto statsIndex = [&] {
    auto all = host->Ordered();
    auto it = std::find_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("statistics:bob@", 0) == 0; });
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  };
  ASSERT_TRUE(WaitUntil([&] { return statsIndex() >= 0; }, kDeadline)) << ::testing::PrintToString(host->Ordered());
  EXPECT_TRUE(WaitUntil([&] { return host->IndexOf("statistics:bob@16000;") >= 0; }, kDeadline))
      << ::testing::PrintToString(host->Ordered());
  const int stats = statsIndex();
  ASSERT_TRUE(WaitUntil([&] {
    auto all = host->Ordered();
    return std::any_of(all.begin() + stats, all.end(), [](const std::string& e) { return e.rfind("quality:", 0) == 0; });
  }, kDeadline));
  {
    auto all = host->Ordered();
    auto q = std::find_if(all.begin() + stats, all.end(), [](const std::string& e) { return e.rfind("quality:", 0) == 0; });
    // A loopback call without loss grades excellent or good. The grade also
    // ages with the last heartbeat answer (3 once it is 1.4 s old), and a
    // loaded machine can hold an answer back that long; the grading rules
    // themselves are checked in the room's unit tests.
    unsigned grade = 0, rtt = 0, loss = 0;
    ASSERT_EQ(3, std::sscanf(q->c_str(), "quality:%u|rtt %u|loss %u", &grade, &rtt, &loss)) << *q;
    EXPECT_TRUE(grade >= 1 && grade <= 3) << *q;
  }

  // What B says: A's speaker plays B's 600 Hz tone.
  platform::VirtualAudioHardware::Instance().Close();
  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(speakerPath(), &pcm, &rate, &channels));
  test::Pcm left = test::TakeChannel(pcm, channels, 0);
  ASSERT_GT(left.size(), static_cast<size_t>(rate));
  const test::Pcm last(left.end() - rate, left.end());  // the last second
  EXPECT_GT(test::RmsDbfs(last), -40.0);
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), rate), 600.0, 10.0);

  // A's remote mute: B's audio stops reaching A within a second.
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  ASSERT_GT(room().relayed(idb, ida, 1), 0u);
  a->muteRemoteAudio("bob", true);
  const auto muted = Clock::now();
  uint64_t settled = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Settled: the count held still for 400 ms (B sends every 20 ms; a
    // loaded machine can hold B's sender back for a few hundred).
    const uint64_t r = room().relayed(idb, ida, 1);
    const bool still = WaitUntil([&] { return room().relayed(idb, ida, 1) != r; }, milliseconds(400)) == false;
    settled = r;
    return still;
  }, kDeadline));
  EXPECT_LT(Clock::now() - muted, milliseconds(1400));
  EXPECT_FALSE(WaitUntil([&] { return room().relayed(idb, ida, 1) > settled; }, seconds(1)));
  a->muteRemoteAudio("bob", false);

  // B mutes itself: A learns B's audio is gone.
  b.Send("muteLocalAudio 1");
  EXPECT_TRUE(WaitUntil([&] { return host->IndexOf("audio:bob:0") >= 0; }, kDeadline))
      << ::testing::PrintToString(host->Ordered());
  b.Send("muteLocalAudio 0");
  ASSERT_TRUE(WaitUntil([&] {
    auto all = host->Ordered();
    return std::count(all.begin(), all.end(), "audio:bob:1") >= 2;
  }, kDeadline));

  // B leaves: its audio ends before it does.
  const size_t mark = host->Ordered().size();
  b.Send("quit");
  ASSERT_TRUE(b.WaitExit(kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return host->IndexOf("userExit:bob:0") >= 0; }, kDeadline))
      << ::testing::PrintToString(host->Ordered());
  auto tail = host->Ordered();
  tail.erase(tail.begin(), tail.begin() + static_cast<long>(mark));
  const auto audioOff = std::find(tail.begin(), tail.end(), "audio:bob:0");
  const auto exit = std::find(tail.begin(), tail.end(), "userExit:bob:0");
  EXPECT_TRUE(audioOff != tail.end() && audioOff < exit) << ::testing::PrintToString(tail);
  for (const auto& e : host->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}


// The PCM frames of a call reach A's host: the mixed playout at the format
// A asked for holds B's tone, B's own frames are named, and the microphone
// is reported ready once.
class FrameHost : public KIVOAudioFrameDelegate {
 public:
  void onMixedPlayAudioFrame(KIVOAudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(frame.data.size());
    if (frame.sampleRate != 48000 || frame.channels != 1) ++badFormat_;
    const auto* p = reinterpret_cast<const int16_t*>(frame.data.data());
    mixed_.insert(mixed_.end(), p, p + frame.data.size() / 2);
  }
  void onRemoteUserAudioFrame(KIVOAudioFrame& frame, const std::string& userId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (userId == "bob" && !frame.data.empty()) ++bobFrames_;
  }
  size_t MixedSamples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixed_.size();
  }
  std::vector<int16_t> Mixed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixed_;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  int BobFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bobFrames_;
  }
  int BadFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return badFormat_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> mixed_;
  std::vector<size_t> sizes_;
  int bobFrames_ = 0;
  int badFormat_ = 0;
};

class MicReadyHost : public RecordingCloudHost {
 public:
  void onMicDidReady() override { ++micReady; }
  std::atomic<int> micReady{0};
};

TEST_F(CloudCallE2ETest, HostReceivesTheCallsFramesAndHearsTheMicrophoneReadyOnce) {
  auto host = std::make_shared<MicReadyHost>();
  auto frames = std::make_shared<FrameHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->setAudioFrameDelegate(frames);
  auto format = std::make_shared<KIVOAudioFrameDelegateFormat>();
  format->sampleRate = 48000;
  format->channels = 1;
  format->samplesPerCall = 480;
  EXPECT_EQ(0, a->setMixedPlayAudioFrameDelegateFormat(format));
  a->enterRoom(Alice(kRoom), 2);
  a->startLocalAudio(1);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file",
                     envFile(), "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  b.Send("startLocalAudio 1");

  // Two seconds of B's voice in the mixed playout A's host receives.
  ASSERT_TRUE(WaitUntil([&] { return frames->BobFrames() > 0; }, kDeadline));
  const size_t from = frames->MixedSamples();
  ASSERT_TRUE(WaitUntil([&] { return frames->MixedSamples() >= from + 2 * 48000; }, kDeadline));
  const std::vector<int16_t> mixed = frames->Mixed();
  const std::vector<int16_t> last(mixed.end() - 48000, mixed.end());
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), 48000), 600.0, 10.0);
  for (size_t size : frames->Sizes()) ASSERT_EQ(960u, size);
  EXPECT_EQ(0, frames->BadFormat());

  b.Send("quit");
  hostQueue_->Sync([] {}).wait();
  EXPECT_EQ(1, host->micReady.load());
}

// Both hosts start their microphones before entering. Each must then
// publish in the room's codec and receive once entered: A's speaker plays
// B's 600 Hz tone and B's speaker A's 1 kHz tone.
TEST_F(CloudCallE2ETest, MicrophonesStartedBeforeEnteringAreHeardBothWays) {
  auto host = std::make_shared<CallHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enableAudioVolumeEvaluation(300);
  // A's tone must reach B whole: the noise suppressor would learn it as
  // noise (B's is switched off with --ans 0).
  zvmorvik::audio::AudioEngine::GetInstance()->SetSoftANS(0);
  a->startLocalAudio(1);
  a->enterRoom(Alice(kRoom), 2);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  const std::string bSpeaker = dir_.path() + "/b_speaker.wav";
  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file",
                     envFile(), "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0",
                     "--speaker-wav", bSpeaker, "--audio-before-enter", "1"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return host->IndexOf("firstAudio:bob") >= 0; }, kDeadline))
      << ::testing::PrintToString(host->Ordered());

  // About four seconds of B heard by A's volume reports: the tone is judged
  // in the last of them. A new jitter buffer plays its first packet at once
  // and grows to its target by slowing playout over about two seconds; each
  // of those stretches spoils the 100 ms window it falls in.
  auto heardReports = [&] {
    const auto voice = host->Voice();
    return std::count_if(voice.begin(), voice.end(), [](const auto& v) { return v.second > 0; });
  };
  ASSERT_TRUE(WaitUntil([&] { return heardReports() >= 14; }, kDeadline))
      << "reports hearing bob: " << heardReports();
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  EXPECT_GT(room().relayed(idb, ida, 1), 50u);
  EXPECT_GT(room().relayed(ida, idb, 1), 50u);

  // A heard B's tone, clean: the last second of A's speaker.
  platform::VirtualAudioHardware::Instance().Close();
  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(speakerPath(), &pcm, &rate, &channels));
  const test::Pcm left = test::TakeChannel(pcm, channels, 0);
  ASSERT_GT(left.size(), static_cast<size_t>(rate));
  // In 100 ms windows of the last second: audible throughout, B's 600 Hz
  // clean (within 30 Hz, THD+N under -20 dB) in a third of the windows at
  // least, and the dominant frequency of the whole second: on a loaded
  // machine both sides' jitter buffers stretch or conceal packets, and each
  // one spoils the window it falls in.
  const test::Pcm last(left.end() - rate, left.end());
  const test::ToneWindows aHeard = test::CountToneWindows(last, rate, 600.0);
  EXPECT_GE(aHeard.audible, 9);
  EXPECT_GE(aHeard.clean * 3, aHeard.audible) << aHeard.clean << " of " << aHeard.audible << " windows clean";
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), rate), 600.0, 10.0);

  // B heard A's tone: A's 1 kHz, clean in a third of the audible 100 ms
  // windows of B's speaker at least and dominant throughout, from half a
  // second after it is first heard (A's echo canceller and gain control
  // settle over their first half second).
  b.Send("quit");
  ASSERT_TRUE(b.WaitExit(kDeadline));
  test::Pcm bPcm;
  ASSERT_TRUE(test::ReadWav(bSpeaker, &bPcm, &rate, &channels));
  const test::Pcm bLeft = test::TakeChannel(bPcm, channels, 0);
  size_t firstHeard = 0;
  const size_t window = static_cast<size_t>(rate) / 10;
  while (firstHeard + window <= bLeft.size() && test::RmsDbfs(bLeft.data() + firstHeard, window) < -40.0) {
    firstHeard += window;
  }
  const size_t from = std::min(bLeft.size(), firstHeard + static_cast<size_t>(rate) / 2);
  const test::ToneWindows bHeard =
      test::CountToneWindows(bLeft.data() + from, bLeft.size() - from, rate, 1000.0);
  EXPECT_GE(bHeard.audible, 10);
  EXPECT_GE(bHeard.clean * 3, bHeard.audible) << bHeard.clean << " of " << bHeard.audible << " windows clean";
  EXPECT_NEAR(test::DominantFrequency(bLeft.data() + from, bLeft.size() - from, rate), 1000.0, 10.0);
}

// What A's statistics say about B's audio: the latest block time A counted
// for B, and how many reports named B.
class BlockHost : public RecordingCloudHost {
 public:
  void onStatistics(std::shared_ptr<KIVOStatistics> statistics) override {
    if (!statistics) return;
    for (const auto& r : statistics->remoteStatistics) {
      if (!r || r->userId != std::optional<std::string>("bob") || r->audioSampleRate == 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++reports_;
      blockMs_ = r->audioTotalBlockTime;
    }
  }
  int Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  uint32_t BlockMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blockMs_;
  }

 private:
  std::mutex mutex_;
  int reports_ = 0;
  uint32_t blockMs_ = 0;
};

// A mutes B's audio on its own side for 2 s, by B's name or everyone's, and
// unmutes it: the room stops relaying B to A meanwhile, so B's jitter buffer
// at A runs dry, yet that silence is what A asked for, not a stall. B's
// block time in A's statistics grows by less than a single short stall
// across each mute, and A's speaker plays B again afterwards.
TEST_F(CloudCallE2ETest, ReceiversOwnMuteOfARemoteUserIsNoAudioBlockTime) {
  auto host = std::make_shared<BlockHost>();
  auto a = KIVOCloud::sharedInstance();
  a->setDelegateQueue(hostQueue_);
  a->setDelegate(host);
  a->enterRoom(Alice(kRoom), 2);
  a->startLocalAudio(1);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0; }, kDeadline));

  RoomPeerProcess b(KIVO_ROOM_PEER,
                    {"--room", std::to_string(kRoom), "--user", "bob", "--scene", "2", "--env-file",
                     envFile(), "--data-root", dir_.path() + "/peer", "--mic-tone", "600", "--ans", "0"},
                    dir_.path() + "/peer.log");
  ASSERT_TRUE(b.Running());
  ASSERT_TRUE(b.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  b.Send("startLocalAudio 1");

  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(idb, ida, 1) > 50; }, kDeadline));
  // Block counting starts 5 s after B's stream appears at A: four reports
  // (one each 2 s) naming B's audio lie past that.
  ASSERT_TRUE(WaitUntil([&] { return host->Reports() >= 4; }, seconds(60)));

  struct MuteRoute {
    const char* name;
    std::function<void(bool)> mute;
  };
  const MuteRoute routes[] = {
      {"muteRemoteAudio", [&](bool m) { a->muteRemoteAudio("bob", m); }},
      {"muteAllRemoteAudio", [&](bool m) { a->muteAllRemoteAudio(m); }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const uint32_t before = host->BlockMs();
    route.mute(true);
    // Muted: B's packets stop reaching A (the count holds still 400 ms).
    ASSERT_TRUE(WaitUntil([&] {
      const uint64_t r = room().relayed(idb, ida, 1);
      return !WaitUntil([&] { return room().relayed(idb, ida, 1) != r; }, milliseconds(400));
    }, kDeadline));
    // The mute the host holds: two seconds, as a listener would.
    std::this_thread::sleep_for(seconds(2));
    route.mute(false);
    const uint64_t resumed = room().relayed(idb, ida, 1);
    ASSERT_TRUE(WaitUntil([&] { return room().relayed(idb, ida, 1) > resumed + 50; }, kDeadline));
    // Two reports written after B's audio came back hold what its return
    // counted.
    const int reports = host->Reports();
    ASSERT_TRUE(WaitUntil([&] { return host->Reports() >= reports + 2; }, seconds(30)));
    const uint32_t after = host->BlockMs();
    std::printf("[ %s ] B's block time at A: %u ms before the mute, %u ms after\n", route.name, before, after);
    EXPECT_LT(after - before, 500u) << "before " << before << " ms, after " << after << " ms";
  }
  // B is heard again: the last second of A's speaker plays B's tone.
  platform::VirtualAudioHardware::Instance().Close();
  test::Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(test::ReadWav(speakerPath(), &pcm, &rate, &channels));
  const test::Pcm left = test::TakeChannel(pcm, channels, 0);
  ASSERT_GT(left.size(), static_cast<size_t>(rate));
  const test::Pcm last(left.end() - rate, left.end());
  EXPECT_GT(test::RmsDbfs(last), -40.0);
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), rate), 600.0, 10.0);
  b.Send("quit");
  ASSERT_TRUE(b.WaitExit(kDeadline));
}

}  // namespace
}  // namespace kivo::api
