// The play configuration and the server configuration answer against a
// fake signaling: the role defaults, which answer values are taken, what a
// remote stream and the delegate receive, the audio cache type, the
// log-upload limits and the online-log switch.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/status/zvc_status_recorder.h"
#include "room/kivo_network_records.h"
#include "room/room_enter_fixture.h"
#include "signaling/records/jq_query_records.h"
#include "telemetry/log_uploader.h"
#include "telemetry/online_log.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_pack_helper.h"

namespace zvmorvik {
namespace {

using room_test::Access;
using room_test::OnWork;
using room_test::RoomEnterTest;
using room_test::Token;
using room_test::V4Server;

// Feeds configuration answers into an entered room and checks where the values land: the core's
// play configuration, an open audio stream, the delegate's record and process-wide state such as
// the log uploader. EnterAs comes first in each test, since it loads the role's defaults and opens
// the stream that StreamConfig reads. Answer then delivers a body and returns once it has settled.
// The cache bounds in FullAnswer differ from both roles' defaults, so a check can tell a taken
// value from a kept one.
constexpr uint32_t kNotSet = 0xFFFFFFFFu;

// A body whose four cache bounds are all nonzero, which the tests expect for the bounds to be
// taken. Tests copy it and zero single fields to try partial answers.
JQ_GroupVideoQueryConfigBodyRes FullAnswer() {
  JQ_GroupVideoQueryConfigBodyRes body;
  JQ_PlayConfig& p = body.msg_play_config;
  p.audio_anchor_min_cache = 200;
  p.audio_anchor_max_cache = 1000;
  p.audio_audience_min_cache = 800;
  p.audio_audience_max_cache = 3000;
  p.cache_frame_count_high = 10;
  p.cache_frame_count_low = 7;
  p.audio_block = 300;
  p.video_block = 900;
  p.expired_duration = 900;
  p.peak_factor = 0;  // sent as 0: taken
  p.limit_probability = 950;
  // keep_factor left out: the decoder's "not set"
  body.msg_video_config.video_max_capture_fps = 24;
  body.msg_audio_config.aec_level = 2;
  body.msg_audio_config.enable_inbandfec = 1;
  body.msg_audio_config.win_audio_config.agc_max_gain = 30;
  // Expected at the delegate as the plain field android_audio_config, not as a nested record.
  body.msg_audio_config.android_audio_config.uint32_android_audio_1 = 5;
  body.msg_audio_config.msg_force_audio_quality.uint32_audio_bitrate = 64;
  body.msg_log_upload_config.uint32_auto_upload = 1;
  body.msg_log_upload_config.uint32_max_upload_times = 3;
  body.msg_log_upload_config.uint32_max_log_size = 5000;
  body.msg_log_upload_config.uint32_log_upload_6 = 0;
  return body;
}

class ServerConfigTest : public RoomEnterTest {
 protected:
  // Does the same walk as EnterFully, but with a chosen role and room type, a flagged server and
  // one remote audio stream from user 7.
  void EnterAs(uint32_t role, uint32_t roomType = 0) {
    fake_->setEnterResult(1);
    auto param = DefaultParam();
    param.role = role;
    param.roomType = roomType;
    Enter(param);
    const JQ_NetworkResult record = Token(77);
    const auto access = Access();
    JQ_Server server = V4Server();
    // Set to 1 so that the "flag 0" expected in the recorded query shows the flag was cleared on
    // the way and not merely absent.
    server.flag = 1;
    Deliver([record, access, server](KIvoSignalSink& sink) {
      JQ_NetworkResult t = record;
      sink.onRequestToken(0, "", &t);
      sink.onRequestACCIP(0, "", &access, server, nullptr);
      JQ_CreateRoomAndInRes res;
      res.uint32_roomnum = 4321;
      sink.onRequestEnterRoom(0, "", &res, server);
    });
    OnWork(core(), [](KIVONetworkImpl& self) {
      // The member is put in place before the stream that refers to it by id 7.
      self.setMembersForTesting({{7, "seven", 0x8}});
      self.AddDownStreamInternal(7, KivoStreamTypeAudio, true);
    });
  }
  // Captures the pointer and not the body, so the body must live until Deliver has settled. It may
  // be null, which stands for an answer without content.
  void Answer(int32_t code, const JQ_GroupVideoQueryConfigBodyRes* body) {
    Deliver([code, body](KIvoSignalSink& sink) { sink.onRequestQueryConfig(code, "m", body); });
  }
  _KIVOCommonPlayConfigParam StreamConfig() {
    auto stream = core().downStreamOf(7, KivoStreamTypeAudio);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // missing stream yields a default configuration, so the caller's checks go on without a null
    // dereference.
    EXPECT_NE(stream, nullptr);
    return stream ? stream->playConfig() : _KIVOCommonPlayConfigParam();
  }
  static long long VideoBlockStatus() {
    // The recorder is a process-wide singleton, so a value can remain from an earlier test. The
    // key is the largest uint64_t in decimal.
    return ZVCStatusRecorder::sharedInstance()->getIntValue("18446744073709551615", 17020);
  }
};

TEST_F(ServerConfigTest, RoleDefaultsAreLoadedAtTheEnterAndQueriedWithTheAccessServer) {
  struct Case {
    uint32_t role;
    uint32_t min;
    uint32_t max;
  } cases[] = {{21, 700, 2500}, {20, 300, 1600}};
  for (const Case& c : cases) {
    EnterAs(c.role);
    const _KIVOCommonPlayConfigParam config = core().playConfig();
    EXPECT_EQ(config.audio_min_cache, c.min) << c.role;
    EXPECT_EQ(config.audio_max_cache, c.max) << c.role;
    EXPECT_EQ(config.cache_frame_count_high, 8u);
    EXPECT_EQ(config.cache_frame_count_low, 6u);
    EXPECT_EQ(config.app_id, 1400u);
    EXPECT_EQ(config.terminal_type, 2u);
    EXPECT_EQ(StreamConfig().audio_max_cache, c.max);
    // The server is asked with the role and the access-answer server, its
    // IPv6 flag cleared.
    EXPECT_EQ(fake_->details().back(), "requestQueryConfig(" + std::to_string(c.role) + ",flag 0,port 8000)");
    // Leaves the room so the next pass enters again on the same network. The second role's bounds
    // must then replace the first's.
    network_->ExitRoom();
    Settle();
  }
}

TEST_F(ServerConfigTest, FullAnswerTunesEveryStreamAndReachesTheDelegate) {
  EnterAs(20);
  const auto body = FullAnswer();
  Answer(0, &body);
  const _KIVOCommonPlayConfigParam c = core().playConfig();
  EXPECT_EQ(c.audio_anchor_min_cache, 200u);
  EXPECT_EQ(c.audio_anchor_max_cache, 1000u);
  EXPECT_EQ(c.audio_audience_min_cache, 800u);
  EXPECT_EQ(c.audio_audience_max_cache, 3000u);
  EXPECT_EQ(c.audio_min_cache, 200u);  // the anchor pair
  EXPECT_EQ(c.audio_max_cache, 1000u);
  EXPECT_EQ(c.cache_frame_count_high, 10u);
  EXPECT_EQ(c.cache_frame_count_low, 7u);
  EXPECT_EQ(c.audio_block, 300u);
  EXPECT_EQ(c.video_block, 900u);
  EXPECT_EQ(c.expired_duration, 900u);
  EXPECT_EQ(c.peak_factor, 0u);
  EXPECT_EQ(c.keep_factor, kNotSet);
  EXPECT_EQ(c.limit_probability, 950u);
  // The stream was opened before the answer came, so this shows that running streams are retuned
  // too.
  const _KIVOCommonPlayConfigParam s = StreamConfig();
  EXPECT_EQ(s.audio_max_cache, 1000u);
  EXPECT_EQ(s.expired_duration, 900u);
  EXPECT_EQ(VideoBlockStatus(), 900);
  EXPECT_TRUE(Has("onVideoBlockThresholdChanged(900)"));

  const auto record = delegate_->record();
  // Held to the end of the test, so Has and Calls must not be used below: they lock the same
  // mutex.
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->videoConfig.video_max_capture_fps, 24u);
  EXPECT_EQ(record->audioConfig.aec_level, 2u);
  EXPECT_EQ(record->audioConfig.enable_inbandfec, 1u);
  EXPECT_EQ(record->audioConfig.win_audio_config.agc_max_gain, 30u);
  EXPECT_EQ(record->audioConfig.android_audio_config, 5u);
  EXPECT_EQ(record->audioConfig.msg_force_audio_quality.uint32_audio_bitrate, 64u);
  // FullAnswer does not set this field, so the value expected here is a default.
  EXPECT_EQ(record->audioConfig.low_latency_samplerate_block_time, 604800u);
}

TEST_F(ServerConfigTest, ThreeOfFourCacheValuesKeepTheBoundsButTheRestIsTaken) {
  EnterAs(21);
  auto body = FullAnswer();
  // One zero among the four bounds drops all four: the anchor minimum stays 300 below although 200
  // was sent, and the audience maximum stays 2500.
  body.msg_play_config.audio_audience_max_cache = 0;
  body.msg_play_config.video_block = 0;
  body.msg_play_config.cache_frame_count_low = 0;
  Answer(0, &body);
  const _KIVOCommonPlayConfigParam c = core().playConfig();
  EXPECT_EQ(c.audio_min_cache, 700u);
  EXPECT_EQ(c.audio_max_cache, 2500u);
  EXPECT_EQ(c.audio_anchor_min_cache, 300u);
  EXPECT_EQ(c.audio_audience_max_cache, 2500u);
  EXPECT_EQ(c.cache_frame_count_high, 10u);
  // Zero is judged field by field: it is taken here, while for video_block below it means keep the
  // default.
  EXPECT_EQ(c.cache_frame_count_low, 0u);
  EXPECT_EQ(c.audio_block, 300u);
  EXPECT_EQ(c.peak_factor, 0u);
  EXPECT_EQ(c.keep_factor, kNotSet);
  EXPECT_EQ(c.video_block, 600u);  // 0 keeps the default
  EXPECT_EQ(VideoBlockStatus(), 600);
  // The delegate is told the threshold even when the default was kept.
  EXPECT_TRUE(Has("onVideoBlockThresholdChanged(600)"));
}

// In room type 1 the cache type picks the pair in place of the role: 1 selects the anchor bounds
// and 0 the audience bounds. The audience member here goes from 300 to 200 with the answer, then
// to 800 after the switch.
TEST_F(ServerConfigTest, RoomTypeOneFollowsTheAudioCacheType) {
  EnterAs(21, 1);
  network_->SetAudioCacheType(1);
  Settle();
  EXPECT_EQ(core().audioCacheType(), 1);
  EXPECT_EQ(core().playConfig().audio_min_cache, 300u);  // anchor pair for an audience member
  const auto body = FullAnswer();
  Answer(0, &body);
  EXPECT_EQ(core().playConfig().audio_min_cache, 200u);
  EXPECT_EQ(core().playConfig().audio_max_cache, 1000u);
  EXPECT_EQ(StreamConfig().audio_max_cache, 1000u);
  // No new answer follows, so the bounds must come from the audience pair kept from the last one,
  // and the open stream must follow as well.
  network_->SetAudioCacheType(0);
  Settle();
  EXPECT_EQ(core().playConfig().audio_min_cache, 800u);
  EXPECT_EQ(core().playConfig().audio_max_cache, 3000u);
  EXPECT_EQ(StreamConfig().audio_max_cache, 3000u);
}

TEST_F(ServerConfigTest, LogUploadLimitsAndOnlineLogAsSentAndAFailedAnswerChangesNothingElse) {
  EnterAs(20);
  const auto body = FullAnswer();
  Answer(0, &body);
  auto info = ZVCLogUploader::instance()->infoForTesting();
  EXPECT_EQ(info.offUpload, 1u);
  EXPECT_EQ(info.maxUploadCount, 3u);
  EXPECT_EQ(info.maxLogSize, 5000u);
  EXPECT_FALSE(morvik::monitor::OnlineLogEnabledForTesting());

  const _KIVOCommonPlayConfigParam before = core().playConfig();
  // Counts the entries so far, so that any delegate call caused by the two empty answers would
  // show.
  const size_t reports = Calls().size();
  // Tries both forms of an answer without a body, an error code and a success code. The limits are
  // read after both, so the checks show their combined result.
  Answer(-4001, nullptr);
  Answer(0, nullptr);
  info = ZVCLogUploader::instance()->infoForTesting();
  // The upload limits do not keep the earlier answer's 1, 3 and 5000 but return to 0, 10 and
  // 10485760 (10 * 1024 * 1024).
  EXPECT_EQ(info.offUpload, 0u);
  EXPECT_EQ(info.maxUploadCount, 10u);
  EXPECT_EQ(info.maxLogSize, 10485760u);
  EXPECT_EQ(Calls().size(), reports);
  EXPECT_EQ(core().playConfig().audio_max_cache, before.audio_max_cache);
  EXPECT_EQ(core().playConfig().video_block, before.video_block);
  // The switch is process-wide and the full answer left it off, so it is turned on again for later
  // tests.
  morvik::monitor::EnableOnlineLog(true);
}

TEST_F(ServerConfigTest, InBandFecIsOffWhileMediaIsCustomEncrypted) {
  EnterAs(20);
  const auto body = FullAnswer();
  // The flag is static and affects the whole process, so it is on for this one answer only. Answer
  // settles before it returns, so the flag is still set while the body is handled.
  KIVOCustomUdtTlvHead::enableCustomEncryption.store(true);
  Answer(0, &body);
  KIVOCustomUdtTlvHead::enableCustomEncryption.store(false);
  const auto record = delegate_->record();
  std::lock_guard<std::mutex> lock(record->mutex);
  // FullAnswer sends 1, so the 0 comes from the encryption flag and not from the answer.
  EXPECT_EQ(record->audioConfig.enable_inbandfec, 0u);
}

}  // namespace
}  // namespace zvmorvik
