// The public records (defaults, copies, descriptions, pixel formats), the
// room utilities' encode sizes and the encode-type decision.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_records.h"
#include "api/kivo_util.h"
#include "api/kivo_video_frame.h"
#include "api/zv_live_base.h"
#include "base/log/zvc_log.h"
#include "net/config/zvc_local_config_center.h"
#include "platform/data_root.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

// Every record is read straight after construction, so a changed initialiser fails here first. For
// the optional strings two starting states are kept apart: privateMapKey and bussInfo begin set to
// an empty string, while strRoomId and streamId begin unset.
TEST(PublicRecords, DefaultsFollowTheInitialisers) {
  KIVOParams params;
  EXPECT_EQ(20, params.role);
  EXPECT_EQ("", params.userId);
  EXPECT_EQ("", params.userSig);
  // Comparing with an optional that holds "" fails for an unset optional, which a value_or("")
  // check would let through.
  EXPECT_EQ(std::optional<std::string>(""), params.privateMapKey);
  EXPECT_EQ(std::optional<std::string>(""), params.bussInfo);
  EXPECT_FALSE(params.strRoomId.has_value());
  EXPECT_FALSE(params.streamId.has_value());

  KIVOTranscodingConfig mix;
  EXPECT_TRUE(mix.mixUsers.empty());
  EXPECT_EQ(15, mix.videoFramerate);
  EXPECT_EQ(2, mix.videoGOP);
  EXPECT_EQ(48000, mix.audioSampleRate);
  EXPECT_EQ(64, mix.audioBitrate);
  EXPECT_EQ(1, mix.audioChannels);

  KIVOLocalRecordingParams recording;
  EXPECT_EQ(-1, recording.interval);
  EXPECT_EQ(2u, recording.recordType);

  KIVOVideoEncParam enc;
  EXPECT_EQ(108, enc.videoResolution);
  EXPECT_EQ(1, enc.resMode);
  EXPECT_EQ(15, enc.videoFps);
  EXPECT_EQ(500, enc.videoBitrate);
  // One expectation covers four fields: a single non-zero one makes the whole condition true.
  EXPECT_FALSE(enc.gop || enc.minQP || enc.maxQP || enc.codecType);

  EXPECT_EQ(2, KIVONetworkQosParam().preference);
  EXPECT_EQ(1, KIVONetworkQosParam().controlMode);
  EXPECT_EQ(1, KIVOMixUser().zOrder);
  EXPECT_EQ(std::optional<std::string>(""), KIVOMixUser().userId);
  EXPECT_EQ(std::optional<std::string>(""), KIVOPublishCDNParam().url);
  KIVOAudioEffectParam effect(7, "a.wav");
  EXPECT_EQ(7, effect.effectId);
  EXPECT_EQ(100, effect.volume);
  EXPECT_EQ(0, effect.loopCount);
  EXPECT_FALSE(effect.publish);

  KIVOConfig config;
  EXPECT_EQ(108, config.videoResolution);
  // The same resolution value 108 starts at 750 here but at 500 in KIVOVideoEncParam above, so the
  // two defaults must be changed separately.
  EXPECT_EQ(750, config.videoBitrate);
  EXPECT_EQ(0, config.pixelFormatForRemoteUserId("bob"));
  // The delegate is empty on purpose: the pixel format lookup answers from the map entry alone.
  // Before the entry exists "bob" reads as 0, afterwards as the 5 stored here.
  config.remoteRenderConfigMap["bob"] = KIVOConfigRenderConfig::newWithDelegate({}, 5, 2);
  EXPECT_EQ(5, config.pixelFormatForRemoteUserId("bob"));
}

// copy() carries the numeric room and the other fields set here, but comes back with strRoomId
// unset. Code that copies params for a text room has to carry that field over itself.
TEST(PublicRecords, CopiesAreIndependentAndParamsDropTheTextRoom) {
  KIVOParams params;
  params.sdkAppId = 1400000001;
  params.userId = "alice";
  params.userSig = "sig";
  params.roomId = 9;
  params.strRoomId = "text-room";
  params.role = 21;
  params.streamId = "s1";
  params.userDefineRecordId = "rec";
  params.privateMapKey = "pmk";
  params.bussInfo = "{}";
  auto copy = params.copy();
  EXPECT_FALSE(copy->strRoomId.has_value());
  EXPECT_EQ(1400000001u, copy->sdkAppId);
  EXPECT_EQ("alice", copy->userId);
  EXPECT_EQ("sig", copy->userSig);
  EXPECT_EQ(9u, copy->roomId);
  EXPECT_EQ(21, copy->role);
  EXPECT_EQ("s1", copy->streamId.value_or(""));
  EXPECT_EQ("rec", copy->userDefineRecordId.value_or(""));
  EXPECT_EQ("pmk", copy->privateMapKey.value_or(""));
  EXPECT_EQ("{}", copy->bussInfo.value_or(""));
  // Changing the source after the copy shows that the copy holds its own string.
  params.userId = "changed";
  EXPECT_EQ("alice", copy->userId);

  // A transcoding copy owns its own mix users.
  KIVOTranscodingConfig mix;
  // mixUsers holds shared pointers, so copying just the vector would leave both configs pointing
  // at one KIVOMixUser, and the check below would read "u2" instead of "u1".
  mix.mixUsers.push_back(std::make_shared<KIVOMixUser>());
  mix.mixUsers[0]->userId = "u1";
  auto mixCopy = mix.copy();
  mix.mixUsers[0]->userId = "u2";
  EXPECT_EQ("u1", mixCopy->mixUsers[0]->userId.value_or(""));
}

// Most texts here are compared whole, so field order, spacing, tabs and line breaks are all fixed
// by this test.
TEST(PublicRecords, Descriptions) {
  EXPECT_EQ("resolution: 108, resMode: 1, fps: 15, bitrate: 500, AdjustRes: 0",
            KIVOVideoEncParam().description());
  KIVORenderParams render;
  render.fillMode = 1;
  render.rotation = 2;
  render.mirrorType = 3;
  EXPECT_EQ("fillMode: 1, rotation: 2, mirrorType: 3", render.description());

  KIVOSpeedTestResult speed;
  // 0.125 has an exact binary form, so multiplying by 100 and printing two decimals gives 12.50
  // with no rounding doubt.
  speed.upLostRate = 0.125f;
  EXPECT_NE(std::string::npos, speed.description().find("upLostRate: 12.50%"));

  KIVOStatistics stats;
  stats.appCpu = 12;
  stats.systemCpu = 40;
  stats.rtt = 30;
  stats.gatewayRtt = 2;
  stats.receivedBytes = 1000;
  stats.sentBytes = 2000;
  auto local = std::make_shared<KIVOLocalStatistics>();
  local->width = 640;
  local->height = 368;
  local->frameRate = 15;
  local->videoBitrate = 500;
  local->audioSampleRate = 48000;
  local->audioBitrate = 50;
  local->streamType = 0;
  stats.localStatistics.push_back(local);
  // Fields left alone here, such as width, height and jitter, must still be printed, as zeros.
  // That is why the expected remote part shows "Size: 0 x 0" and "jitter: 0 ms".
  auto remote = std::make_shared<KIVORemoteStatistics>();
  remote->userId = "bob";
  remote->finalLoss = 3;
  remote->point2PointDelay = 80;
  remote->audioTotalBlockTime = 120;
  remote->audioBlockRate = 4;
  stats.remoteStatistics.push_back(remote);
  EXPECT_EQ(
      "CPU\tApp: 12%, Sys: 40%,  RTT: 30, GatewayRTT: 2, Receive: 1000B, Sent: 2000B\n"
      "Local: (\n    Size: 640 x 368, fps: 15, Video: 500Kbps, Audio: 48000 Hz, 50 Kbps, Type: 0\n), "
      "Remote: (\n    userId: bob, Loss: 3%, Size: 0 x 0, fps: 0, Video: 0Kbps, Audio: 0 Hz, 0 Kbps, "
      "jitter: 0 ms, p2p delay: 80 msAudio block 120ms 4%, Video block 0ms 0%, Type: 0\n)",
      stats.description());
}

TEST(PublicRecords, PixelFormatsMapBothWays) {
  struct Case {
    int64_t captureSide;
    int64_t pub;
  };
  // The pairs are one to one, so converting there and back returns the start value: capture side 3
  // becomes 6, and 6 becomes 3 again.
  for (const Case& c : {Case{1, 5}, Case{2, 1}, Case{3, 6}, Case{4, 7}}) {
    EXPECT_EQ(c.pub, ConvertVideoFormatToKIVO(c.captureSide));
    EXPECT_EQ(c.captureSide, ConvertVideoFormatFromKIVO(c.pub));
  }
  // Anything outside the table becomes 0 rather than passing through. 5, 6 and 7 are valid public
  // values but not capture side ones, so handing a value to the wrong direction gives 0.
  for (int64_t other : {0, 5, 6, 7, 8, -1}) EXPECT_EQ(0, ConvertVideoFormatToKIVO(other)) << other;
  // 1 is missing from this list because it is valid on both sides: as a capture value it gives 5,
  // as a public value it gives 2.
  for (int64_t other : {0, 2, 3, 4, 8, -1}) EXPECT_EQ(0, ConvertVideoFormatFromKIVO(other)) << other;
}

// ---- KIVOUtil ----

TEST(RoomUtil, ResolutionTableInLandscapeAndPortrait) {
  struct Case {
    int64_t value;
    double width;
    double height;
  };
  // Every side is a multiple of 16, for example 368 = 23 * 16 and 1936 = 121 * 16. The last four
  // rows are values without an entry of their own, in the gaps and outside the range, and they get
  // the size of 108.
  const Case cases[] = {{1, 128, 128},   {3, 160, 160},    {5, 272, 272},    {7, 480, 480},
                        {50, 176, 128},  {52, 256, 192},   {54, 288, 224},   {56, 320, 240},
                        {58, 400, 304},  {60, 496, 368},   {62, 640, 480},   {64, 960, 720},
                        {100, 176, 96},  {102, 256, 144},  {104, 336, 192},  {106, 480, 272},
                        {108, 640, 368}, {110, 960, 544},  {112, 1280, 720}, {114, 1936, 1088},
                        {999, 640, 368}, {0, 640, 368},    {51, 640, 368},   {101, 640, 368}};
  for (const Case& c : cases) {
    KIVOSize landscape = KIVOUtil::videoSizeByResolution(c.value, false);
    EXPECT_EQ(c.width, landscape.width) << c.value;
    EXPECT_EQ(c.height, landscape.height) << c.value;
    // Portrait swaps the two sides after the lookup, and the fallback is swapped as well: 999
    // gives 368 x 640.
    KIVOSize portrait = KIVOUtil::videoSizeByResolution(c.value, true);
    EXPECT_EQ(c.height, portrait.width) << c.value;
    EXPECT_EQ(c.width, portrait.height) << c.value;
  }
}

TEST(RoomUtil, ScreenFitAndFreeSizes) {
  // The screen size is shared by the whole process, so it is saved here and put back before the
  // results are checked. Other tests would otherwise compute with 375 x 812.
  KIVOSize saved = KIVOUtil::mainScreenSize();
  EXPECT_EQ(1920, saved.width);
  EXPECT_EQ(1080, saved.height);
  KIVOUtil::setMainScreenSize({375, 812});
  // The third argument fits the size to the screen's proportions. 112 stands for 1280 x 720; the
  // long side stays 1280 and the short one becomes 1280 * 375 / 812, about 591.1, which is aligned
  // up to 592 = 37 * 16.
  KIVOSize fitted = KIVOUtil::videoSizeByResolution(112, false, true);
  KIVOUtil::setMainScreenSize(saved);
  EXPECT_EQ(1280, fitted.width);
  EXPECT_EQ(592, fitted.height);

  // Alignment goes up to the next multiple of 16, not to the nearest: 500 / 16 is 31.25, which
  // becomes 32 * 16 = 512, although 496 is closer. 1000 becomes 63 * 16 = 1008.
  KIVOSize odd = KIVOUtil::videoSizeBySize({1000, 500});
  EXPECT_EQ(1008, odd.width);
  EXPECT_EQ(512, odd.height);
  KIVOSize even = KIVOUtil::videoSizeBySize({640, 480});
  EXPECT_EQ(640, even.width);
  EXPECT_EQ(480, even.height);
  // Fractions are dropped before alignment; a zero side stays as given.
  KIVOSize fraction = KIVOUtil::getAlignd16SizeWithSize({640.9, 480.7});
  // Aligning 640.9 upwards without dropping the fraction first would give 656.
  EXPECT_EQ(640, fraction.width);
  EXPECT_EQ(480, fraction.height);
  KIVOSize empty = KIVOUtil::getAlignd16SizeWithSize({0, 0});
  EXPECT_EQ(0, empty.width);
}

TEST(RoomUtil, AppExtensionIsAProcessFlag) {
  // This relies on no earlier test in the process leaving the flag on, which is why the test ends
  // by switching it off.
  EXPECT_FALSE(KIVOUtil::isiOSAppExtension());
  KIVOUtil::setiOSAppExtension(true);
  EXPECT_TRUE(KIVOUtil::isiOSAppExtension());
  KIVOUtil::setiOSAppExtension(false);
}

// ---- KIVOEncodeTypeDecision ----

using SeenWarnings = kivo::test::LogLines;

// Answers neither operation: being set is what counts here.
class NullDecoderFactory : public ZVMorvikDecoderFactoryInterface {};

// Gives each test its own data directory and no remembered encode type, and undoes the
// process-wide settings afterwards. dir_ is a member, so it exists before SetUp runs and outlives
// TearDown.
class EncodeDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    platform::UserDefaults::Suite("zv.localConfig.Cache").Remove("LastEncodeTypeKey");
  }
  void TearDown() override {
    // The decoder factory and the log hook both outlast a test. A factory left behind would make
    // the next test start with capability bit 8 already on.
    ZVLiveBase::resetExternalDecoderFactoryForTesting();
    zvf_log_set_hooker(nullptr);
  }
  test::TempDir dir_;
};

TEST_F(EncodeDecisionTest, FreshDecisionAndCapabilityBits) {
  KIVOEncodeTypeDecision decision;
  EXPECT_FALSE(decision.enableH265Encode());
  // This switch starts on, unlike the others: it stays true until a decode failure is reported.
  EXPECT_TRUE(decision.enableH265ByNoDecodeFailed());
  EXPECT_EQ(zvmorvik::ZVCVideoCodecUtils::currentVidcodecSupportState(),
            decision.supportVideoCodecOption());
  // Bits 1 and 2 are required whatever the device; the rest may differ, so the full value is
  // compared with the codec utilities instead of a constant.
  EXPECT_EQ(3u, decision.supportVideoCodecOption() & 3u);
  EXPECT_EQ(0u, decision.getExpectVideoCodecType());

  // Registering a factory is enough to add bit 8, and a decision created earlier sees it at its
  // next query.
  ZVLiveBase::setExternalDecoderFactory(std::make_shared<NullDecoderFactory>());
  EXPECT_EQ(8u, decision.supportVideoCodecOption() & 8u);

  zvf_log_set_hooker(&SeenWarnings::Hook);
  // A reported decode failure outranks the factory, which is still registered: bit 8 disappears
  // from the answer.
  decision.setEnableH265EncodeByH265DecodeFail(false);
  EXPECT_EQ(0u, decision.supportVideoCodecOption() & 8u);
  // The repeated query is deliberate. Each one has to log its own warning, and the check below
  // counts at least two. Codec 3 in that text matches the cleared bit, since 1 << 3 = 8.
  EXPECT_EQ(0u, decision.supportVideoCodecOption() & 8u);
  EXPECT_GE(SeenWarnings::Count("Check H265 Decode Failed:[videoCodec: 3]"), 2u);
}

TEST_F(EncodeDecisionTest, SourcesSetOnlyTheirOwnSwitch) {
  KIVOEncodeTypeDecision decision;
  // Source 3 switches on and off again, and none of the switches read below may move: the server
  // and private ones stay off, the decode failure one stays on.
  decision.setEnableH265Encode(true, 3);
  decision.setEnableH265Encode(false, 3);
  EXPECT_FALSE(decision.qosEnableEncH265());
  EXPECT_FALSE(decision.enableEncH265ByPrivateAPI());
  EXPECT_TRUE(decision.enableH265ByNoDecodeFailed());
  decision.setEnableH265EncodeByServer(true);
  decision.setEnableH265EncodeByPrivateAPI(true);
  EXPECT_TRUE(decision.qosEnableEncH265());
  EXPECT_TRUE(decision.enableEncH265ByPrivateAPI());
  // Every switch on: the answer is the device's H.265 encoding.
  EXPECT_EQ(zvmorvik::ZVCVideoCodecUtils::isSupportEncodeH265(), decision.enableH265Encode());
  // Scene 0 never expects H.265.
  EXPECT_EQ(0u, decision.getExpectVideoCodecType());
}

TEST_F(EncodeDecisionTest, LastEnterTypeIsSavedInTheLiveSceneOnly) {
  KIVOEncodeTypeDecision decision;
  // In these scenes saving 1 must leave the key absent, not merely store 0, so the stored suite is
  // checked as well as the getter.
  for (int64_t scene : {0, 2, 3}) {
    decision.setAppScene(scene);
    decision.saveLatestEnterRoomEncodeType(1);
    EXPECT_FALSE(platform::UserDefaults::Suite("zv.localConfig.Cache").Has("LastEncodeTypeKey"));
    EXPECT_FALSE(decision.getLastEnterRoomEncodeType());
  }
  // The same decision object moves to scene 1, so the scene is looked at on each save and not
  // fixed at construction.
  decision.setAppScene(1);
  decision.saveLatestEnterRoomEncodeType(1);
  EXPECT_TRUE(decision.getLastEnterRoomEncodeType());
  decision.saveLatestEnterRoomEncodeType(0);
  EXPECT_FALSE(decision.getLastEnterRoomEncodeType());
  // A stored value the store never writes reads as 0.
  platform::UserDefaults::Suite("zv.localConfig.Cache").SetInt64("LastEncodeTypeKey", 2);
  EXPECT_FALSE(decision.getLastEnterRoomEncodeType());
  // The config centre itself must turn the stored 2 into 0, so other readers get the same answer
  // as the decision.
  EXPECT_EQ(0, zvmorvik::ZVCLocalConfigCenter::shareInstance()->getLastEncodeType());
  // Without H.265 encoding on the device the enter never turns it on.
  decision.setEnableH265EncodeByPrivateAPI(true);
  // The scene is still 1 here, so this overwrites the stored 2 with a valid value. The expected
  // result then follows the device's own ability and holds with or without H.265 encoding.
  decision.saveLatestEnterRoomEncodeType(1);
  EXPECT_EQ(zvmorvik::ZVCVideoCodecUtils::isSupportEncodeH265(), decision.enterRoomEnableH265Encode());
}

// The first argument is a bit index and the second the option mask. Index 3 turns 15 into 7, and
// leaves 3 alone because that bit is already clear. Index 0 turns 15 into 14. Index 4 is outside
// the bits this call clears, so 31 comes back unchanged.
TEST(VideoCodecUtils, DisableClearsOnlyLowBits) {
  EXPECT_EQ(7u, zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(3, 15));
  EXPECT_EQ(3u, zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(3, 3));
  EXPECT_EQ(14u, zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(0, 15));
  EXPECT_EQ(31u, zvmorvik::ZVCVideoCodecUtils::disableVideoOptionsBit(4, 31));
}

}  // namespace
}  // namespace kivo::api
