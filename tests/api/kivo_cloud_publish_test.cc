// Publishing, the cloud-mix record and the sound-effect operations of the
// room object, on a main room object over a scripted room core.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_test_fixture.h"
#include "api/zv_audio_effect_manager.h"
#include "room/com/kivo_transcoding_config.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
// Upper bound for the waits below: a result that has not come by then fails the ASSERT_TRUE around
// the wait.
constexpr auto kDeadline = std::chrono::seconds(20);

// A host that records the publishing, mix and effect results.
class PublishHost : public AudioHost {
 public:
  void onStartPublishing(int32_t code, const std::string& msg) override {
    record("publish:" + std::to_string(code) + ":" + msg);
  }
  void onSetMixTranscodingConfig(int32_t code, const std::string& msg) override {
    record("mix:" + std::to_string(code) + ":" + msg);
  }
  void onAudioEffectFinished(int32_t id, int32_t code) override {
    record("effect:" + std::to_string(id) + ":" + std::to_string(code));
  }
  // Returns a copy made under the lock, so a test can walk the results while further callbacks
  // append to the list.
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

 private:
  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> results_;
};

class PublishTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    // The base SetUp must run first, since cloud_ is used here. From this point the room object
    // reports to publishHost_, whose Results() the tests read.
    cloud_->setDelegateValue(publishHost_);
  }
  std::shared_ptr<PublishHost> publishHost_ = std::make_shared<PublishHost>();
};

TEST_F(PublishTest, AMissingStreamIdIsReportedWithItsStreamType) {
  cloud_->startPublishing(std::nullopt, 0);
  cloud_->startPublishing(std::nullopt, 2);
  cloud_->startPublishing(std::nullopt, 1);  // anything but 2 is the main stream
  settle();
  EXPECT_EQ(publishHost_->Results(),
            (std::vector<std::string>{"publish:-3334:Empty streamId! Type: main",
                                      "publish:-3334:Empty streamId! Type: aux",
                                      "publish:-3334:Empty streamId! Type: main"}));
  // An empty text is not a missing one: it goes on to the room core.
  cloud_->startPublishing(std::string(), 0);
  settle();
  EXPECT_EQ(publishHost_->Results().size(), 3u);
  // The first call above also used stream type 0, so a count of one shows that a missing id is
  // turned away without this line being logged.
  EXPECT_EQ(Lines::Count("startPublishing: streamType:0"), 1u);
}

TEST(TranscodingRecordTest, PublicConfigBecomesTheRoomCoreRecord) {
  KIVOTranscodingConfig config;
  config.mode = (int64_t{1} << 32) | 3;  // cut to 32 bits
  config.appId = 1400;
  config.bizId = 9;
  config.videoWidth = 640;
  config.videoHeight = 360;
  config.videoBitrate = 800;
  config.backgroundColor = 0x102030;
  config.streamId = "mix-1";
  config.mixExtraInfo = "extra";
  auto user = std::make_shared<KIVOMixUser>();
  user->userId = "bob";
  user->roomID = "4321";
  // The fractions sit close to the next integer so that rounding would show: 10.9 must give 10 and
  // 319.99 must give 319.
  user->rect = KIVORect{10.9, 20.5, 319.99, 180};
  user->zOrder = 2;
  user->pureAudio = true;
  user->inputType = 3;
  user->streamType = 2;
  auto negative = std::make_shared<KIVOMixUser>();
  negative->userId.reset();
  // One edge case per field: a negative fraction, a value no 32-bit integer can hold, and two
  // fractions that both end at zero.
  negative->rect = KIVORect{-3.7, 1e12, 0.5, -0.5};
  config.mixUsers = {user, negative};

  const zvmorvik::KIVOTranscodingConfigInternal out = KIVOCloudImpl::transcodingConfigInternal(config);
  // 4294967299 keeps its low 32 bits, 3; clamping to the 32-bit range would give 2147483647
  // instead.
  EXPECT_EQ(out.mode, 3);
  EXPECT_EQ(out.appId, 1400);
  EXPECT_EQ(out.bizId, 9);
  EXPECT_EQ(out.videoWidth, 640);
  EXPECT_EQ(out.videoHeight, 360);
  EXPECT_EQ(out.videoBitrate, 800);
  // The config above never sets the frame rate, GOP, background image or sample rate, so these
  // checks pin the values an untouched field ends up with.
  EXPECT_EQ(out.videoFramerate, 15);
  EXPECT_EQ(out.videoGOP, 2);
  EXPECT_EQ(out.backgroundColor, 0x102030);
  EXPECT_EQ(out.backgroundImage, "");
  EXPECT_EQ(out.audioSampleRate, 48000);
  EXPECT_EQ(out.streamId, "mix-1");
  EXPECT_EQ(out.mixExtraInfo, "extra");
  ASSERT_EQ(out.mixUsers.size(), 2u);
  const zvmorvik::KIVOMixUserInternal& u = out.mixUsers[0];
  EXPECT_EQ(u.userId, "bob");
  EXPECT_EQ(u.roomId, "4321");
  EXPECT_EQ(u.x, 10);
  EXPECT_EQ(u.y, 20);
  EXPECT_EQ(u.width, 319);
  EXPECT_EQ(u.height, 180);
  EXPECT_EQ(u.zOrder, 2);
  EXPECT_EQ(u.pureAudio, 1);
  EXPECT_EQ(u.inputType, 3);
  EXPECT_EQ(u.streamType, 2);
  const zvmorvik::KIVOMixUserInternal& n = out.mixUsers[1];
  // A user id that holds no value becomes an empty string in the record, and the user stays in the
  // list.
  EXPECT_EQ(n.userId, "");
  EXPECT_EQ(n.x, -3);      // toward zero
  EXPECT_EQ(n.y, 0);       // beyond 32 bits
  EXPECT_EQ(n.width, 0);
  EXPECT_EQ(n.height, 0);

  KIVOTranscodingConfig empty;
  EXPECT_TRUE(KIVOCloudImpl::transcodingConfigInternal(empty).mixUsers.empty());
}

TEST_F(PublishTest, ScreenSharingTemplateIsRefusedAndANullConfigCancels) {
  auto config = std::make_shared<KIVOTranscodingConfig>();
  config->mode = 4;
  cloud_->setMixTranscodingConfig(config);
  // The refusal must have arrived before front() is called below, because front() on an empty
  // vector is undefined.
  ASSERT_TRUE(WaitUntil([&] { return !publishHost_->Results().empty(); }, kDeadline));
  EXPECT_EQ(publishHost_->Results().front(), "mix:-3324:can not use Template_ScreenSharing on iOS");
  EXPECT_EQ(Lines::Count("use Template_ScreenSharing on iOS ??"), 1u);

  cloud_->setMixTranscodingConfig(nullptr);
  settle();
  EXPECT_EQ(Lines::Count("cancelLiveMixTranscoding self:"), 1u);
  // Still only the refusal from before: by now the cancel has added no mix result of its own.
  EXPECT_EQ(publishHost_->Results().size(), 1u);
}

TEST_F(PublishTest, CdnRelayWithoutParametersIsRefusedAndTheQueryIsNotLogged) {
  cloud_->startPublishCDNStream(nullptr);
  // Checked without settle(), so the warning has to be logged before the call returns.
  EXPECT_EQ(Lines::Count("startPublishCDNStream param invalid."), 1u);
  auto param = std::make_shared<KIVOPublishCDNParam>();
  param->appId = 1400;
  param->bizId = 9;
  param->url = "rtmp://127.0.0.1/live/a?txSecret=abcdef";
  cloud_->startPublishCDNStream(param);
  settle();
  EXPECT_EQ(Lines::Count("startPublishCDNStream bizId:9 appId:1400 url:rtmp://127.0.0.1/live/a"), 1u);
  // The count above matches part of a line, so it would also accept a URL logged with its query;
  // this check rules that out.
  EXPECT_EQ(Lines::Count("abcdef"), 0u);
}

TEST(EffectIdTest, EffectIdsKeepTheirLowBitsUnderBit33) {
  // The id is taken as unsigned 32 bits before bit 33 is set: -1 becomes 0xFFFFFFFF, then
  // 0x2FFFFFFFF. Sign extension would fill the upper bits and leave -1.
  EXPECT_EQ(KIVOCloudImpl::newEffectIDFrom(-1), int64_t{0x2FFFFFFFF});
  EXPECT_EQ(KIVOCloudImpl::newEffectIDFrom(0), int64_t{0x200000000});
  EXPECT_EQ(KIVOCloudImpl::newEffectIDFrom(7), int64_t{0x200000007});
  EXPECT_EQ(KIVOCloudImpl::newEffectIDFrom(INT32_MIN), int64_t{0x280000000});
  // Effect ids run from 0x200000000 to 0x2FFFFFFFF, so the music id, with only bit 32 set, cannot
  // equal one.
  EXPECT_EQ(KIVOCloudImpl::legacyBGMID, int64_t{0x100000000});
}

TEST_F(PublishTest, EffectsAndMusicUseTheirOwnIdSpaces) {
  // A missing file ends the effect at once with the manager's code.
  auto effect = std::make_shared<KIVOAudioEffectParam>(5, dir_.path() + "/missing.wav");
  effect->volume = 60;
  cloud_->playAudioEffect(effect);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : publishHost_->Results()) {
          // The first result for effect 5 decides. If its code were 0, the predicate would stay
          // false until the deadline, since results are never removed.
          if (r.rfind("effect:5:", 0) == 0) return r != "effect:5:0";
        }
        return false;
      },
      kDeadline));

  EXPECT_EQ(cloud_->setBGMPosition(1234), 0);
  // Zero or a negative value is accepted for a missing file; the exact number is left open.
  EXPECT_EQ(cloud_->getBGMDuration(dir_.path() + "/missing.mp3") <= 0, true);
  EXPECT_EQ(cloud_->getAudioEffectManager(), std::static_pointer_cast<KIVOAudioEffectManager>(cloud_->audioEffectManager()));

  cloud_->setAudioCaptureVolume(80);
  cloud_->setMicVolumeOnMixing(50);
  // Still 80: the microphone's mixing volume, set to 50 after it, must not overwrite the capture
  // volume.
  EXPECT_EQ(cloud_->getAudioCaptureVolume(), 80);
}

}  // namespace
}  // namespace kivo::api
