// Announcing what the client can send (0x2007) and which streams it offers
// (0x2015): the half-second debounce, the request kept for after the enter,
// the option built from the configurations and up streams, the state bits
// of an anchor, and the ping push.
#include <chrono>
#include <limits>
#include <thread>

#include "room/room_enter_fixture.h"
#include "base/time/zvc_time.h"
#include "room/kivo_encode_config_param.h"
#include "signaling/records/jq_qos_records.h"

namespace zvmorvik::room_test {
namespace {

class AbilityTest : public RoomEnterTest {
 protected:
  // In the room with the heartbeat stopped, so that only the test's own
  // calls announce anything.
  void EnterQuietly() {
    EnterFully();
    ASSERT_TRUE(WaitUntil([&] { return core().state() == KIVONetworkImpl::Statu_InRoom; }));
    OnWork(core(), [](KIVONetworkImpl& self) { self.StopHeartBeat(); });
  }
  size_t Abilities() { return fake_->abilityRequests().size(); }
  // The pending flag belongs to the work thread: read it there.
  bool Pending() {
    bool pending = false;
    OnWork(core(), [&](KIVONetworkImpl& self) { pending = self.abilityPending(); });
    return pending;
  }
};

TEST_F(AbilityTest, BurstSendsOneRequestHalfASecondAfterItsLastCall) {
  EnterQuietly();
  ASSERT_TRUE(WaitUntil([&] { return !Pending(); }));
  // A pending announcement of the enter itself may still fire: wait it out.
  WaitUntil([&] { return core().periodTaskIds()[2] == 0; });
  const size_t before = Abilities();
  uint64_t last_call_ms = 0;
  // The calls run on the work loop, so no announcement can slip between
  // them however loaded the machine is.
  OnWork(core(), [&](KIVONetworkImpl& self) {
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      self.RequestChangeAbility();
      last_call_ms = zvf_gettickcount();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return Abilities() == before + 1; }));
  const auto sent = fake_->abilityRequests().back();
  EXPECT_GE(sent.second, last_call_ms + KIVONetworkImpl::kChangeAbilityDelayMs - 5);
  Settle();
  EXPECT_EQ(core().periodTaskIds()[2], 0u);
  EXPECT_EQ(Abilities(), before + 1);
  EXPECT_EQ(LogLines::Count("KIVONetwork: RequestChangeAbility"), static_cast<int>(before + 1));
}

TEST_F(AbilityTest, RequestWhileEnteringIsSentOnceAfterTheEnter) {
  fake_->setEnterResult(1);
  Enter();
  OnWork(core(), [](KIVONetworkImpl& self) { self.RequestChangeAbility(); });
  ASSERT_TRUE(WaitUntil([&] { return Pending(); }));
  EXPECT_EQ(Abilities(), 0u);
  const JQ_NetworkResult token = Token(77);
  const auto access = Access();
  Deliver([token, access](KIvoSignalSink& sink) {
    JQ_NetworkResult t = token;
    sink.onRequestToken(0, "", &t);
    sink.onRequestACCIP(0, "", &access, V4Server(), nullptr);
    JQ_CreateRoomAndInRes res;
    res.uint32_roomnum = 4321;
    sink.onRequestEnterRoom(0, "", &res, V4Server());
  });
  EXPECT_FALSE(Pending());
  OnWork(core(), [](KIVONetworkImpl& self) { self.StopHeartBeat(); });
  ASSERT_TRUE(WaitUntil([&] { return Abilities() == 1; }));
  WaitUntil([&] { return core().periodTaskIds()[2] == 0; });
  EXPECT_EQ(Abilities(), 1u);
  EXPECT_FALSE(Pending());
}

TEST_F(AbilityTest, OptionFollowsConfigurationsAndUpStreams) {
  EnterQuietly();
  JQ_AbilityOption option;
  OnWork(core(), [&](KIVONetworkImpl& self) { option = self.MakeAbility(); });
  // No audio configuration set: the default ceiling, FEC on outside low latency.
  ASSERT_EQ(option.rpt_audio_limit.size(), 1u);
  EXPECT_EQ(option.rpt_audio_limit[0].codec, 3u);
  EXPECT_EQ(option.rpt_audio_limit[0].bits, 51200u);
  EXPECT_EQ(option.rpt_audio_limit[0].interval, 20u);
  EXPECT_EQ(option.rpt_audio_limit[0].inbandfec, 1u);
  EXPECT_EQ(option.msg_speci_param.scene, core().qosControlMode() - 1);
  EXPECT_EQ(option.msg_speci_param.qos_type, 300u);
  EXPECT_EQ(option.msg_video_limit.enc, 3u);
  EXPECT_EQ(option.msg_video_limit.expectVideoCodec, 1u);
  EXPECT_TRUE(option.msg_speci_param.rpt_speci_vid_param.empty());

  _KIVOAudioEncodeConfigParam audio;
  audio.min_bitrate.value = 20000;
  audio.bitrate.value = 64000;
  audio.sample_rate.value = 48000;
  audio.channels.value = 2;
  network_->SetAudioEncodeConfig(audio);
  network_->FlushC2SVideoCodecConfig(3, 1);
  _KIVOEncodeConfigParam big{900, 15, 640, 360, 0, 300, false, false};
  _KIVOEncodeConfigParam small{200, 15, 320, 180, 0, 0, false, false};
  _KIVOEncodeConfigParam sub{1200, 0, 1280, 720, 0, 0, false, false};  // fps 0: never announced
  network_->FlushVideoEncodeConfig(KivoStreamTypeBigVideo, big);
  network_->FlushVideoEncodeConfig(KivoStreamTypeSmallVideo, small);
  network_->FlushVideoEncodeConfig(KivoStreamTypeSubVideo, sub);
  Settle();
  _KIVONetworkEnterRoomParam low = core().enterParam();
  low.enableLowLatencyMode = 1;

  struct Case {
    const char* name;
    std::vector<KivoStreamType> ups;
    bool lowLatency;
    std::vector<std::pair<uint32_t, uint32_t>> video;  // (type, bits)
  } cases[] = {
      // Without a big up stream the big entry is not live and nothing is limited.
      {"no up streams", {}, false, {}},
      {"small only", {KivoStreamTypeSmallVideo}, false, {{3, std::numeric_limits<uint32_t>::max()}}},
      {"big and small", {KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo}, true, {{2, 900 * 1024}, {3, 200 * 1024}}},
  };
  for (const Case& c : cases) {
    OnWork(core(), [&](KIVONetworkImpl& self) {
      for (int t : {2, 3, 7}) self.RemoveUpStreamInternal(static_cast<KivoStreamType>(t));
      for (KivoStreamType t : c.ups) self.AddUpStreamInternal(t);
      if (c.lowLatency) self.setEnterParamForTesting(low);
      option = self.MakeAbility();
    });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(option.rpt_audio_limit[0].bits, 64000u);
    EXPECT_EQ(option.rpt_audio_limit[0].sample, 48000u);
    EXPECT_EQ(option.rpt_audio_limit[0].channel, 2u);
    EXPECT_EQ(option.msg_speci_param.msg_speci_aud_param.bits, 64000u);
    EXPECT_EQ(option.rpt_audio_limit[0].inbandfec, c.lowLatency ? 0u : 1u);
    EXPECT_EQ(option.msg_video_limit.expectVideoCodec, 2u);
    EXPECT_EQ(option.msg_video_limit.supportVideoCodec, 3u);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& v : option.msg_speci_param.rpt_speci_vid_param) got.emplace_back(v.type, v.bits);
    EXPECT_EQ(got, c.video);
    for (const auto& v : option.msg_speci_param.rpt_speci_vid_param) {
      if (v.type == 2) {
        EXPECT_EQ(v.minBits, 300u * 1024);
        EXPECT_EQ(v.w, 640u);
        EXPECT_EQ(v.h, 360u);
        EXPECT_EQ(v.fps, 15u);
      }
    }
  }
  // The host's own big configuration counts as live without an up stream.
  big.setByAPI = true;
  big.bitrate = 901;
  network_->FlushVideoEncodeConfig(KivoStreamTypeBigVideo, big);
  OnWork(core(), [&](KIVONetworkImpl& self) {
    for (int t : {2, 3, 7}) self.RemoveUpStreamInternal(static_cast<KivoStreamType>(t));
    option = self.MakeAbility();
  });
  ASSERT_EQ(option.msg_speci_param.rpt_speci_vid_param.size(), 1u);
  EXPECT_EQ(option.msg_speci_param.rpt_speci_vid_param[0].bits, std::numeric_limits<uint32_t>::max());
  EXPECT_NE(option.toString().find("Ability:ALimit:(codec:3 sample:48000"), std::string::npos);
}

TEST_F(AbilityTest, AnchorAnnouncesLiveAndMutedStreamsAudienceNothing) {
  EnterQuietly();
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.AddUpStreamInternal(KivoStreamTypeAudio);
    self.AddUpStreamInternal(KivoStreamTypeBigVideo);
  });
  const int before = SignalCalls("requestSetVideoReceive");
  // Muted without removing the stream, then announced with video on.
  network_->MuteUpStream(KivoStreamTypeBigVideo, true, false);
  OnWork(core(), [](KIVONetworkImpl& self) { self.setSelfBitState(0, 0); });
  ASSERT_TRUE(WaitUntil([&] { return SignalCalls("requestSetVideoReceive") == before + 1; }));
  EXPECT_EQ(fake_->lastSetVideoReceive(), (std::vector<std::pair<uint64_t, uint32_t>>{{77, 0x10 | 0x08 | 0x01}}));
  // Video off leaves the camera bit out; a newer call replaces a pending one.
  OnWork(core(), [](KIVONetworkImpl& self) {
    self.setSelfBitState(0, 0);
    self.setSelfBitState(1, 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return SignalCalls("requestSetVideoReceive") == before + 2; }));
  EXPECT_EQ(fake_->lastSetVideoReceive(), (std::vector<std::pair<uint64_t, uint32_t>>{{77, 0x10 | 0x08}}));

  // An audience member announces nothing.
  _KIVONetworkEnterRoomParam audience = core().enterParam();
  audience.role = 21;
  OnWork(core(), [&](KIVONetworkImpl& self) {
    self.setEnterParamForTesting(audience);
    self.setSelfBitState(0, 0);
  });
  network_->MuteUpStream(KivoStreamTypeBigVideo, false, true);
  Settle();
  // Nothing is scheduled, so nothing can go out later.
  EXPECT_EQ(core().periodTaskIds()[4], 0u);
  EXPECT_EQ(SignalCalls("requestSetVideoReceive"), before + 2);
}

TEST_F(AbilityTest, PingPushReachesThePingTool) {
  EnterQuietly();
  const int before = LogLines::Count("push ping");
  JQ_S2CPushPingReq push;
  Deliver([push](KIvoSignalSink& sink) { sink.onReceivePingPush(0, &push); });
  EXPECT_TRUE(WaitUntil([&] { return LogLines::Count("push ping") == before + 1; }));
}

}  // namespace
}  // namespace zvmorvik::room_test
