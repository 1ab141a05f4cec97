// The room object's local audio recording, ear monitoring, volume type and
// the audio handlers of the experimental entry point, on a main room
// object over a scripted room core.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "api/kivo_cloud_test_fixture.h"
#include "api/zv_audio_effect_manager.h"
#include "audio/engine/audio_file_write_stream.h"
#include "net/json/json.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
using zvmorvik::audio::AudioEngine;
using zvmorvik::audio::AudioFileWriteConfig;

constexpr auto kDeadline = std::chrono::seconds(20);

// A path that can't be examined for any reason reads as absent, and a directory counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Values keep the JSON type they are given, which lets a test pass a text where a number is
// expected. An empty list gives an empty object, the case of a missing key.
json::Object Params(std::initializer_list<std::pair<const char*, json::Value>> values) {
  json::Object o;
  for (const auto& [k, v] : values) o[k] = v;
  return o;
}

class AudioExtrasTest : public CloudTestFixture {
 protected:
  // The engine is a single shared instance, so a recording that a test leaves running, as the
  // second-start test does, would otherwise still be active in the next test and make its start
  // return -1.
  void TearDown() override {
    AudioEngine::GetInstance()->StopAudioFileDumping();
    CloudTestFixture::TearDown();
  }
  // The name is appended to the temporary directory, so an empty name still yields a non-empty
  // path ending in a slash. A test that needs an empty or unset path must change filePath itself.
  std::shared_ptr<KIVOAudioRecordingParams> Recording(const std::string& name, uint64_t content = 0) {
    auto p = std::make_shared<KIVOAudioRecordingParams>();
    p->filePath = dir_.path() + "/" + name;
    p->recordingContent = content;
    return p;
  }
  // This is the engine's own stream, so it shows recordings begun through the room object and
  // those begun directly on the engine.
  std::shared_ptr<zvmorvik::audio::AudioFileWriteStream> Writer() {
    return AudioEngine::GetInstance()->file_write_stream_for_testing();
  }
  // Ends the engine's recording without the room object, so its listener
  // (if installed) hears that nothing was written.
  void EndRecordingBehindTheRoomObject() {
    AudioEngine::GetInstance()->StopAudioFileDumping();
    // The writer finishes on its own time, so this waits up to 20000 ms for it, and settle() then
    // lets a resulting warning reach the host. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(Writer()->WaitIdleForTesting(20000));
    settle();
  }
  size_t Warnings7001() { return host_->CountPrefix("warning:7001:write file failed when recording audio"); }
};

TEST_F(AudioExtrasTest, RefusedStartsCreateNoFileAndInstallNoListener) {
  EXPECT_EQ(-2, cloud_->startAudioRecording(nullptr));
  auto empty = Recording("");
  empty->filePath = "";
  EXPECT_EQ(-2, cloud_->startAudioRecording(empty));
  auto none = Recording("x.wav");
  none->filePath.reset();
  EXPECT_EQ(-2, cloud_->startAudioRecording(none));
  // Three calls have been refused by now, but only two of them are expected to log a null path.
  EXPECT_EQ(2u, Lines::Count("startLocalAudioRecord path:(null)"));

  // The extension decides this result: .mp3 gets -3, a code distinct from the -2 of an unusable
  // path. The check after it shows that the refusal comes before any file is created.
  EXPECT_EQ(-3, cloud_->startAudioRecording(Recording("song.mp3")));
  EXPECT_FALSE(Exists(dir_.path() + "/song.mp3"));
  // A path whose parent directories don't exist gets the same -2 as a missing path.
  EXPECT_EQ(-2, cloud_->startAudioRecording(Recording("no/such/deeper/dir.wav")));

  // A recording started by someone else: the room object's start gets -1
  // and installs nothing, so that recording's end reaches nobody.
  AudioFileWriteConfig other;
  other.file_path = dir_.path() + "/other.wav";
  ASSERT_EQ(0, AudioEngine::GetInstance()->StartAudioFileDumping(other));
  EXPECT_EQ(-1, cloud_->startAudioRecording(Recording("mine.wav")));
  EXPECT_FALSE(Exists(dir_.path() + "/mine.wav"));
  EndRecordingBehindTheRoomObject();
  EXPECT_EQ(0u, Warnings7001());
}

TEST_F(AudioExtrasTest, ASecondStartLeavesTheFirstRecordingRunning) {
  ASSERT_EQ(0, cloud_->startAudioRecording(Recording("first.pcm")));
  EXPECT_EQ(-1, cloud_->startAudioRecording(Recording("second.wav")));
  EXPECT_TRUE(Writer()->IsStarted());
  EXPECT_TRUE(Exists(dir_.path() + "/first.pcm"));
  EXPECT_FALSE(Exists(dir_.path() + "/second.wav"));
  EXPECT_EQ(1u, Lines::Count("startLocalAudioRecord path:" + dir_.path() + "/first.pcm"));
}

TEST_F(AudioExtrasTest, AnUnknownContentRecordsLocalAndRemoteAudio) {
  ASSERT_EQ(0, cloud_->startAudioRecording(Recording("seven.wav", 7)));
  // The engine took a known content (7 would be logged as invalid).
  EXPECT_EQ(0u, Lines::Count("StartAudioFileDumping: invalid param"));
  // Without this stop the next start would be refused with -1, since one recording runs at a time.
  cloud_->stopAudioRecording();
  // The upper-case extension is accepted like .wav, and content 2 passes without the engine's
  // invalid-parameter line.
  ASSERT_EQ(0, cloud_->startAudioRecording(Recording("upper.WAV", 2)));
  EXPECT_EQ(0u, Lines::Count("StartAudioFileDumping: invalid param"));
}

TEST_F(AudioExtrasTest, TheWritersFailureReachesTheHostUntilTheRecordingIsStopped) {
  ASSERT_EQ(0, cloud_->startAudioRecording(Recording("fails.wav")));
  // Nothing is captured: the writer ends with nothing written, a failure.
  EndRecordingBehindTheRoomObject();
  ASSERT_TRUE(WaitUntil([&] { return Warnings7001() == 1; }, kDeadline)) << testing::PrintToString(host_->Events());

  // After stopAudioRecording the listener is gone.
  ASSERT_EQ(0, cloud_->startAudioRecording(Recording("again.wav")));
  cloud_->stopAudioRecording();
  EXPECT_EQ(1u, Lines::Count("stopLocalAudioRecord"));
  AudioFileWriteConfig other;
  other.file_path = dir_.path() + "/later.wav";
  ASSERT_EQ(0, AudioEngine::GetInstance()->StartAudioFileDumping(other));
  EndRecordingBehindTheRoomObject();
  EXPECT_FALSE(Writer()->IsStarted());
  // The stopped recording's own end may or may not have been heard; the
  // later one never is.
  EXPECT_LE(Warnings7001(), 2u);
  // The count is taken only after the first direct recording has ended. By then it is 1 from
  // fails.wav plus at most 1 from again.wav, so a second direct recording must leave it exactly
  // unchanged.
  const size_t heard = Warnings7001();
  ASSERT_EQ(0, AudioEngine::GetInstance()->StartAudioFileDumping(other));
  EndRecordingBehindTheRoomObject();
  EXPECT_EQ(heard, Warnings7001());
}

TEST_F(AudioExtrasTest, EarMonitoringAndVolumeTypeGoThroughTheManagers) {
  cloud_->enableAudioEarMonitoring(true);
  // The switch takes effect on a queue, so the engine's state is read only after settle().
  settle();
  EXPECT_TRUE(AudioEngine::GetInstance()->ear_monitoring_enabled());
  cloud_->enableAudioEarMonitoring(false);
  settle();
  EXPECT_FALSE(AudioEngine::GetInstance()->ear_monitoring_enabled());
  cloud_->setSystemVolumeType(1);
  settle();
  EXPECT_EQ(1u, Lines::Count("setSystemVolumeType type:1"));
  cloud_->setAudioDeviceSwitchStrategy(Params({{"strategy", json::Value(1)}}));
}

TEST_F(AudioExtrasTest, DetailedQualityChangesOnlyWhatItNamesAndWaitsForLocalAudioToStop) {
  const auto before = EncoderConfig();
  onQueue([&] { cloud_->setAudioQualityEx(Params({{"sampleRate", json::Value(16000)}})); });
  const auto after = EncoderConfig();
  EXPECT_EQ(16000u, after.sample_rate.value);
  EXPECT_EQ(before.channels.value, after.channels.value);
  EXPECT_EQ(before.encode_mode.value, after.encode_mode.value);

  // A text counts as missing; numbers include booleans.
  onQueue([&] { cloud_->setAudioQualityEx(Params({{"sampleRate", json::Value("48000")}, {"channel", json::Value(true)}})); });
  EXPECT_EQ(16000u, EncoderConfig().sample_rate.value);

  cloud_->_startedLocalAudio = true;
  // The value is a valid number that would otherwise be applied, so only the started flag can hold
  // the rate at 16000. The flag is set by hand, without a real capture, and reset straight after.
  onQueue([&] { cloud_->setAudioQualityEx(Params({{"sampleRate", json::Value(48000)}})); });
  cloud_->_startedLocalAudio = false;
  EXPECT_EQ(1u, Lines::Count("setAudioQualityEx ignored, startedLocalAudio: 1, enableCustomAudioCapture: 0"));
  EXPECT_EQ(16000u, EncoderConfig().sample_rate.value);
}

TEST_F(AudioExtrasTest, HandlersLogTheirMessageForAMissingOrMistypedKey) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Each case breaks one key: a number for a path, a text for a timeout, or a key left out. The
  // texts are matched as logged, so timeoutSecObj appears although the key is timeoutSec, and the
  // sync-source message names no key.
  const std::vector<Case> cases = {
      {[&] { cloud_->preloadMusic(Params({{"musicId", json::Value(3)}, {"path", json::Value(5)}})); },
       "preloadMusic[lack parameter or illegal type]: path. self:"},
      {[&] { cloud_->preloadMusic(Params({{"path", json::Value("/a.wav")}})); },
       "preloadMusic[lack parameter or illegal type]: musicId. self:"},
      {[&] { cloud_->setHeartBeatTimeoutSec(Params({{"timeoutSec", json::Value("10")}})); },
       "setHeartBeatTimeoutSec[lack parameter or illegal type]: timeoutSecObj. self:"},
      {[&] { cloud_->setAVSyncPlaySources(Params({{"audioSourceUserID", json::Value("a")}})); },
       "setAVSyncPlaySources[lack parameter or illegal type] self:"},
      {[&] { cloud_->enableRealtimeChorus(Params({{"enable", json::Value("1")}})); },
       "enableRealtimeChorus[lack parameter or illegal type]: enable. self:"},
      {[&] { cloud_->setEncodedDataProcessingListener(Params({{"listener", json::Value(0)}})); },
       "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:"},
      {[&] { cloud_->setEncodedDataProcessingListener(Params({})); },
       "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:"},
  };
  for (const auto& c : cases) {
    // The last two cases expect the same message, so without clearing, the final one would count 2
    // instead of 1.
    Lines::Clear();
    onQueue(c.call);
    EXPECT_EQ(1u, Lines::Count(c.message)) << c.message;
  }
  // Nothing was preloaded.
  EXPECT_TRUE(cloud_->audioEffectManager()->musicIdsForTesting().empty());
}

TEST_F(AudioExtrasTest, PreloadHandsTheMusicToTheEffectManager) {
  onQueue([&] {
    cloud_->preloadMusic(Params({{"musicId", json::Value(-2)}, {"path", json::Value(dir_.path() + "/m.wav")}}));
  });
  // A negative id is kept as it is, and it is registered although this test never writes m.wav.
  EXPECT_EQ(std::vector<int64_t>{-2}, cloud_->audioEffectManager()->musicIdsForTesting());
  EXPECT_EQ(1u, Lines::Count("loadPlayMusic:-2 params:ZVAudioMusicParam ID: -2"));
  cloud_->audioEffectManager()->stopAll();
}

TEST_F(AudioExtrasTest, RealtimeChorusSwitchesLowLatencyBothWays) {
  onQueue([&] { cloud_->enableRealtimeChorus(Params({{"enable", json::Value(true)}})); });
  // The flag is read in a later task on the queue where the handler ran, so the read follows the
  // write. The second switch passes the number 0, which counts as false.
  onQueue([&] { EXPECT_TRUE(cloud_->_enableLowLatencyMode); });
  onQueue([&] { cloud_->enableRealtimeChorus(Params({{"enable", json::Value(0)}})); });
  onQueue([&] { EXPECT_FALSE(cloud_->_enableLowLatencyMode); });
}

// Records the low-latency flag of each enter record.
class EnterRecordCore : public AudioCore {
 public:
  int EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& param) override {
    // Enter records arrive on another thread than the test's polling through Flags(), so both
    // sides take the lock, and Flags() hands out a copy.
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.push_back(param.enableLowLatencyMode);
    return 0;
  }
  std::vector<int> Flags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<int>(flags_.begin(), flags_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<int> flags_;
};

TEST_F(AudioExtrasTest, TheEnterRecordCarriesTheChorusSwitch) {
  auto core = std::make_shared<EnterRecordCore>();
  // The scripted factory is in place only while initInternal runs, then the previous one is
  // restored so that later room objects get their usual core. The lambda returns the same core for
  // any arguments.
  auto old = KIVORoomCore::SetFactory([core](zvmorvik::KivoTerminalType, uint32_t) { return core; });
  auto room = KIVOCloudImpl::initInternal();
  KIVORoomCore::SetFactory(old);
  room->setDelegateQueueValue(hostQueue_);
  auto params = std::make_shared<KIVOParams>();
  params->sdkAppId = 1400000001;
  params->userId = "alice";
  params->userSig = "sig-alice";
  params->roomId = 4321;
  // This room has its own queue, so its tasks go there rather than through the fixture's helper
  // for cloud_.
  auto on = [&](std::function<void()> f) { room->_queue->Sync(std::move(f)).wait(); };
  for (int enable : {1, 0}) {
    on([&] {
      // The room is never left between the passes, so the state is set back to 0 for the second
      // enterRoom to start afresh.
      room->_roomState = 0;
      room->enableRealtimeChorus(Params({{"enable", json::Value(enable)}}));
    });
    room->enterRoom(params, 0);
    // The expected size is 2 - enable: 1 record after the pass with 1, and 2 after the pass with
    // 0. Waiting here keeps the next pass from changing the switch before this record is taken.
    ASSERT_TRUE(WaitUntil([&] { return core->Flags().size() == static_cast<size_t>(2 - enable); }, kDeadline));
  }
  EXPECT_EQ((std::vector<int>{1, 0}), core->Flags());
  room->destroyClean();
  // An empty task that is waited for lets the work queued by destroyClean finish before the room
  // goes out of scope.
  room->_queue->Sync([] {}).wait();
}

// Adds nothing to its base and counts nothing; it is an object whose lifetime the test can watch
// through a weak pointer.
class CountingListener : public EncodedDataProcessingListener {};

TEST_F(AudioExtrasTest, TheTypedListenerIsKeptUntilCleared) {
  auto listener = std::make_shared<CountingListener>();
  std::weak_ptr<CountingListener> weak = listener;
  // The explicit pointer type picks the typed overload, as the same name also takes a JSON object.
  // After the test drops its own reference, the room object's is what keeps the listener alive.
  cloud_->setEncodedDataProcessingListener(std::shared_ptr<EncodedDataProcessingListener>(listener));
  listener.reset();
  EXPECT_FALSE(weak.expired());
  // Clearing takes an empty pointer, and the reference is gone by the time the call returns, with
  // no settle() needed.
  cloud_->setEncodedDataProcessingListener(std::shared_ptr<EncodedDataProcessingListener>());
  EXPECT_TRUE(weak.expired());
  // Without a room core the address handlers change nothing and say so
  // nowhere.
  Lines::Clear();
  onQueue([&] {
    // Both calls carry complete, correctly typed keys, so neither may log the parameter message;
    // the shared text "lack parameter" covers both handlers.
    cloud_->setHeartBeatTimeoutSec(Params({{"timeoutSec", json::Value(10)}}));
    cloud_->setAVSyncPlaySources(Params({{"audioSourceUserID", json::Value("a")}, {"videoSourceUserID", json::Value("b")}}));
  });
  EXPECT_EQ(0u, Lines::Count("lack parameter"));
}

}  // namespace
}  // namespace kivo::api
