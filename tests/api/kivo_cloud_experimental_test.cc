// The experimental entry point of the room object: parsing, its log lines
// (secrets masked), dispatch on the engine queue, and the settings it
// reaches (encoder parameters, 3A factory, repeated-enter check, capture
// resolution), on a main room object over a scripted room core.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_config.h"
#include "api/kivo_util.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/processing/audio_3a_interfaces.h"
#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "room/kivo_network.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
constexpr auto kDeadline = std::chrono::seconds(20);

class ExperimentalTest : public CloudTestFixture {
 protected:
  // Calls the entry point and waits until the engine queue ran the request.
  void call(const std::string& text) {
    cloud_->callExperimentalAPI(text);
    settle();
  }
  static size_t count(const std::string& needle) { return Lines::Count(needle); }
};

TEST(ExperimentalFitTest, SizesAreFittedIntoNinetyToNineteenTwentyByTheirRatio) {
  struct Case {
    uint32_t w, h;
    double fw, fh;
  } cases[] = {
      {60, 120, 90, 180},      // too small, portrait: width to 90
      {120, 60, 180, 90},      // too small, landscape: height to 90
      {3840, 2160, 1920, 1080},  // too large, landscape: width to 1920
      {1080, 3840, 540, 1920},  // too large, portrait: height to 1920
      {640, 360, 640, 360},    // inside: unchanged
      {90, 1920, 90, 1920},    // the bounds themselves are inside
  };
  for (const Case& c : cases) {
    const KIVOSize size = KIVOCloudImpl::fitVideoEncodeSize(c.w, c.h);
    EXPECT_EQ(size.width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.fh) << c.w << "x" << c.h;
  }
}

TEST_F(ExperimentalTest, EncodeParamsGoToTheStreamTheyNameWithTheRateControlDefault) {
  // Sub stream: stored with rate control 2 by default, bitrate applied.
  call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":1280,"videoHeight":720,"videoFps":15,)"
       R"("videoBitrate":1200,"streamType":2,"gop":3}})");
  ASSERT_TRUE(cloud_->_subStreamVideoEncParam);
  EXPECT_EQ(cloud_->_subStreamVideoEncParam->rcMethod, 2);
  EXPECT_EQ(cloud_->_subStreamVideoEncParam->videoBitrate, 1200);
  EXPECT_EQ(cloud_->_subStreamVideoEncParam->gop, 3);
  EXPECT_FALSE(cloud_->_subStreamVideoEncParam->minQP);  // only one of the pair: neither is set

  // Small stream with an explicit rate control.
  call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":320,"videoHeight":180,"videoFps":15,)"
       R"("videoBitrate":200,"streamType":1,"rcMethod":0}})");
  onQueue([&] {
    ASSERT_TRUE(cloud_->_smallVideoEncParam);
    EXPECT_EQ(cloud_->_smallVideoEncParam->videoBitrate, 200);
    EXPECT_TRUE(cloud_->_enableSmallVideo);
  });

  // No stream type: the big stream, with the full-width warning.
  call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":3840,"videoHeight":2160,"videoFps":15,)"
       R"("videoBitrate":1700}})");
  EXPECT_EQ(count("setVideoEncodeParamEx[lack parameter streamType type. default big stream\xEF\xBC\x81\xEF\xBC\x81"
                  "\xEF\xBC\x81]"),
            1u);
  onQueue([&] { EXPECT_EQ(cloud_->_config->videoBitrate, 1700); });
  const KIVOSize aligned = KIVOUtil::videoSizeBySize(KIVOSize{1920, 1080});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cloud_->_capture->videoWidth() == aligned.width && cloud_->_capture->videoHeight() == aligned.height;
      },
      kDeadline))
      << cloud_->_capture->videoWidth() << "x" << cloud_->_capture->videoHeight();
}

TEST_F(ExperimentalTest, MissingOrZeroRequiredValuesStopWithALineNamingThem) {
  struct Case {
    const char* params;
    const char* key;
  } cases[] = {
      {R"({"videoHeight":720,"videoFps":15,"videoBitrate":900})", "videoWidth"},
      {R"({"videoWidth":0,"videoHeight":720,"videoFps":15,"videoBitrate":900})", "videoWidth"},
      {R"({"videoWidth":1280,"videoHeight":0,"videoFps":15,"videoBitrate":900})", "videoHeight"},
      {R"({"videoWidth":1280,"videoHeight":720,"videoFps":"15","videoBitrate":900})", "videoFps"},
      {R"({"videoWidth":1280,"videoHeight":720,"videoFps":15})", "videoBitrate"},
  };
  for (const Case& c : cases) {
    Lines::Clear();
    call(std::string(R"({"api":"setVideoEncodeParamEx","params":)") + c.params + "}");
    EXPECT_EQ(count(std::string("setVideoEncodeParamEx[lack parameter or illegal type]: ") + c.key), 1u)
        << c.params;
    EXPECT_EQ(count("default big stream"), 0u) << c.params;
  }
  onQueue([&] { EXPECT_NE(cloud_->_config->videoBitrate, 900); });
}

TEST_F(ExperimentalTest, DuplicateEnterCheckAndCaptureResolution) {
  call(R"({"api":"checkDuplicateEnterRoom","params":{"check":1}})");
  onQueue([&] { EXPECT_EQ(cloud_->_checkDuplicateEnterRoom, 1); });
  call(R"({"api":"checkDuplicateEnterRoom","params":{"check":"0"}})");  // not a number: unchanged
  onQueue([&] { EXPECT_EQ(cloud_->_checkDuplicateEnterRoom, 1); });
  call(R"({"api":"checkDuplicateEnterRoom","params":{"check":false}})");  // booleans are numbers
  onQueue([&] { EXPECT_EQ(cloud_->_checkDuplicateEnterRoom, 0); });

  auto resolution = [&] {
    KIVOSize size;
    onQueue([&] { size = cloud_->captureResolution(); });
    return size;
  };
  EXPECT_EQ(resolution().width, 1080);
  EXPECT_EQ(resolution().height, 1920);
  call(R"({"api":"setCaptureResolution","params":{"width":1280,"height":720}})");
  EXPECT_EQ(resolution().width, 1280);
  EXPECT_EQ(resolution().height, 720);
  call(R"({"api":"setCaptureResolution","params":{"width":0,"height":720}})");
  EXPECT_EQ(resolution().width, 1080);
  EXPECT_EQ(resolution().height, 1920);
}

TEST_F(ExperimentalTest, RequestLinesAndRefusals) {
  struct Case {
    const char* request;
    const char* line;
  } cases[] = {
      {"{not json", "callExperimentalAPI[json invalid]: {not json"},
      {R"({"api":"x",})", "callExperimentalAPI[json invalid]"},  // strict: no trailing comma
      {R"({"params":{}})", "callExperimentalAPI[lack api or illegal type]"},
      {R"({"api":7})", "callExperimentalAPI[lack api or illegal type]"},
      {R"(["api"])", "callExperimentalAPI[lack api or illegal type]"},
      {R"({"api":"noSuchApi"})", "callExperimentalAPI[illegal api]: {\"api\":\"noSuchApi\"}"},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":100}})", "setSEIPayloadType[invalid param]: payloadType[100]"},
      {R"({"api":"setAudioSampleRate","params":{"sampleRate":44100}})", "setAudioSampleRate failed with invalid samplerate[44100]"},
      // An array is no parameter object: the parameter is missing.
      {R"({"api":"setFramework","params":[1]})", "setFramework[lack parameter or illegal type]: framework"},
      {R"({"api":"setAudioCacheType","params":{}})", "SetAudioCacheType[lack parameter or illegal type]: type."},
      {R"({"api":"enableHevcEncode","params":{}})", "callExperimentalAPI[lack api or illegal type]: {\"api\":\"enableHevcEncode\""},
      {R"({"api":"setAudioCacheType","params":{"type":1}})", "setAudioCacheType:[1](0 nomal audience; 1 low delay audience;)"},
  };
  for (const Case& c : cases) {
    Lines::Clear();
    call(c.request);
    EXPECT_EQ(count(c.line), 1u) << c.request;
  }
  // Accepted, with no effect and no complaint.
  Lines::Clear();
  call(R"({"api":"setAudioDeviceSwitchStrategy","params":{"x":1}})");
  EXPECT_EQ(count("[illegal api]"), 0u);
  EXPECT_EQ(count("callExperimentalAPI:{\"api\":\"setAudioDeviceSwitchStrategy\""), 1u);
}

TEST_F(ExperimentalTest, StoredValuesChangeOnlyWithAValidNumber) {
  call(R"({"api":"setFramework","params":{"framework":5}})");
  call(R"({"api":"setRoomType","params":{"type":2.9}})");  // fractions are cut
  call(R"({"api":"setLocalAudioMuteMode","params":{"mode":1}})");
  call(R"({"api":"exitRoomWhenTerminate","params":{"enable":false}})");
  call(R"({"api":"setKeepAVCaptureOption","params":{"keepWhenEnterRoomFailed":true}})");
  onQueue([&] {
    EXPECT_EQ(cloud_->_framework, 5);
    EXPECT_EQ(cloud_->_roomType, 2u);
    EXPECT_TRUE(cloud_->_enableAudioEosMode);
    EXPECT_FALSE(cloud_->requestQuitRoomWhenTerminated);
    EXPECT_TRUE(cloud_->_enterRoomOptionKeepAVCapture);
  });
  call(R"({"api":"setFramework","params":{"framework":"7"}})");
  onQueue([&] { EXPECT_EQ(cloud_->_framework, 5); });

  // A user in the room: its controller hears the mute at once.
  struct SpeakerRender : LevelRender {
    void setMuteInSpeaker(bool mute) override { muted = mute ? 1 : 0; }
    std::atomic<int> muted{-1};
  };
  auto render = std::make_shared<SpeakerRender>();
  onQueue([&] { AddUser("bob", 77)->setRender(render); });
  call(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"bob","mute":true}})");
  EXPECT_EQ(render->muted.load(), 1);
  call(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"bob","mute":0}})");
  EXPECT_EQ(render->muted.load(), 0);

  // A speaker mute for a user not in the room is kept for when it comes.
  call(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"later","mute":1}})");
  onQueue([&] {
    std::shared_ptr<KIVOUserInfo> user = cloud_->_roomInfo->userForId(std::string("later"));
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->audioMutedInSpeaker);
  });
}

TEST_F(ExperimentalTest, UnknownApisAreReportedOnTheEngineQueue) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  cloud_->_queue->Async([gate] { gate.wait(); });
  cloud_->callExperimentalAPI(std::string(R"({"api":"noSuchApi"})"));
  // Parsed and logged on this thread; judged on the (held) queue.
  EXPECT_EQ(count("callExperimentalAPI:{\"api\":\"noSuchApi\"}"), 1u);
  EXPECT_EQ(count("[illegal api]"), 0u);
  // The encoded-data listener is the one operation judged on this thread.
  cloud_->callExperimentalAPI(std::string(R"({"api":"setEncodedDataProcessingListener","params":{"listener":0}})"));
  EXPECT_EQ(count("setEncodedDataProcessingListener[lack parameter or illegal type]"), 1u);
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return count("[illegal api]") == 1; }, kDeadline));
}

TEST_F(ExperimentalTest, SecretsAreLoggedOnlyAsTheirLength) {
  const std::string key = "c2VjcmV0LW1hcC1rZXk";
  call(R"({"api":"updatePrivateMapKey","params":{"privateMapKey":")" + key + R"("}})");
  EXPECT_EQ(count(key), 0u);
  EXPECT_EQ(count("\"privateMapKey\":\"<len:19>\""), 1u);
  // Also in the refusal lines of requests that do not parse.
  call(R"({"api":"x","params":{"userSig":"sig-123"},})");
  EXPECT_EQ(count("sig-123"), 0u);
  EXPECT_EQ(count("callExperimentalAPI[json invalid]: <len:"), 1u);
  EXPECT_EQ(KIVOCloudImpl::maskExperimentalRequest(R"({"api":"a","params":{"n":{"userSig":"abc"}}})"),
            R"({"api":"a","params":{"n":{"userSig":"<len:3>"}}})");
  // Text without secrets is logged as sent.
  EXPECT_EQ(KIVOCloudImpl::maskExperimentalRequest(R"({ "api" : "a" })"), R"({ "api" : "a" })");
}

TEST_F(ExperimentalTest, OnlineLogRequestsAreNotLoggedAsApiCalls) {
  call(R"({"api":"reportOnlineLog","params":{"level":1,"msg":"from-host","more_msg":"m"}})");
  EXPECT_EQ(count("callExperimentalAPI:{\"api\":\"reportOnlineLog\""), 0u);
  EXPECT_GE(count("from-host"), 1u);
}

// Stand-ins for a host's 3A functions; never called here.
zvmorvik::audio::AudioPreProcessorInterface* NoProcessor() { return nullptr; }
void DropProcessor(zvmorvik::audio::AudioPreProcessorInterface*) {}
zvmorvik::audio::Audio3aStrategyInterface* NoStrategy() { return nullptr; }
void DropStrategy(zvmorvik::audio::Audio3aStrategyInterface*) {}

TEST_F(ExperimentalTest, Custom3aNeedsAllFourFunctions) {
  call(R"({"api":"setCustom3aImplement","params":{"Audio3aProcessorCreater":1,"Audio3aProcessorDestroyer":0,)"
       R"("Audio3aStrategyCreater":3,"Audio3aStrategyDestroyer":4}})");
  EXPECT_EQ(count("setCustom3aImplement[lack parameter or illegal type]: Audio3aProcessorDestroyer"), 1u);
  call(R"({"api":"setCustom3aImplement","params":{"Audio3aProcessorCreater":1}})");
  EXPECT_EQ(count("setCustom3aImplement[lack parameter or illegal type]: Audio3aProcessorDestroyer"), 2u);

  zvmorvik::audio::Audio3aProcessingFactory factory;
  factory.processor_creater = &NoProcessor;
  factory.processor_destroyer = &DropProcessor;
  factory.strategy_creater = &NoStrategy;
  EXPECT_EQ(cloud_->setCustom3aImplement(factory), -1);
  auto* manager = zvmorvik::audio::Audio3aProcessingFactoryManager::GetInstance();
  auto* device = zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance().get();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_NE(manager->GetFactory().processor_creater, &NoProcessor);  // nothing installed yet

  factory.strategy_destroyer = &DropStrategy;
  EXPECT_EQ(cloud_->setCustom3aImplement(factory), 0);
  ASSERT_TRUE(device->WaitIdleForTesting());
  const zvmorvik::audio::Audio3aProcessingFactory installed = manager->GetFactory();
  EXPECT_EQ(installed.processor_creater, &NoProcessor);
  EXPECT_EQ(installed.strategy_destroyer, &DropStrategy);
  // Back to the built-in 3A.
  manager->SetCustomFactory(0, 0, 0, 0);
  EXPECT_NE(manager->GetFactory().processor_creater, &NoProcessor);
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {

// Every request through the result form gets one answer; "sendJsonCMD"
// gets the room service's answer, in the order the commands went out.
class ExperimentalResultTest : public CloudTestFixture {
 protected:
  KIVOExperimentalResult Keep(const std::string& tag) {
    return [this, tag](int32_t code, const std::string& answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(tag + ":" + std::to_string(code) + ":" + answer);
    };
  }
  std::vector<std::string> Answers() {
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  std::mutex mutex_;
  std::vector<std::string> answers_;
};

TEST_F(ExperimentalResultTest, EachRequestIsAnsweredOnce) {
  cloud_->callExperimentalAPIWithResult("not json", Keep("a"));
  cloud_->callExperimentalAPIWithResult(R"({"api":"noSuchApi"})", Keep("b"));
  cloud_->callExperimentalAPIWithResult(R"({"api":"checkDuplicateEnterRoom","params":{"check":1}})", Keep("c"));
  const std::string command = R"({"api":"sendJsonCMD","params":{"jsonParam":{"cmd":"hello"}}})";
  cloud_->callExperimentalAPIWithResult(command, Keep("d"));  // not in a room
  EXPECT_EQ(Answers(), (std::vector<std::string>{"a:-1:json invalid", "b:-1:illegal api", "c:0:",
                                                 "d:-1:sendJsonCMD needs an entered room"}));

  // In a room (a room facade that has not signed in: the command goes
  // nowhere, the answers below play the service).
  auto network = std::make_shared<zvmorvik::KIVONetwork>(2u, 0x01200003u);
  onQueue([&] {
    cloud_->_kivoNetWork = network;
    cloud_->_roomState = 2;
  });
  cloud_->callExperimentalAPIWithResult(command, Keep("e"));
  cloud_->callExperimentalAPIWithResult(command, Keep("f"));
  settle();
  EXPECT_EQ(Answers().size(), 4u);  // both wait for the service
  cloud_->onCallExperimentalAPI(0, R"({"resultData":"first"})");
  cloud_->onCallExperimentalAPI(-3322, "");
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[4], R"(e:0:{"resultData":"first"})");
  EXPECT_EQ(answers[5], "f:-3322:");

  // One still open when the room is left gets -1.
  cloud_->callExperimentalAPIWithResult(command, Keep("g"));
  settle();
  onQueue([&] { cloud_->failPendingJsonCommands("left"); });
  EXPECT_EQ(Answers().back(), "g:-1:left");
  onQueue([&] {
    cloud_->_kivoNetWork.reset();
    cloud_->_roomState = 0;
  });
}

}  // namespace
}  // namespace kivo::api
