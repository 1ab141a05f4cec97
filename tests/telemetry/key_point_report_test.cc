// Recording of the key-point module: enter and exit paths with their end
// rules, remote first-media milestones and their gates, reenters, error
// codes, CDN steps and basic information, read back from the queued report.
#include <gtest/gtest.h>

#include "telemetry/key_point_records_envelope.h"
#include "telemetry/key_point_test_util.h"

namespace zvmorvik::kptest {
namespace {

using kivo::testproto::kp::KeyPointReqBody;

// A successful enter only fills in the end time and result of the current body. Nothing is queued
// until the stay ends, so the exit path and later events can still join the same report.
TEST_F(KeyPointTest, EnterEndWithZeroRecordsAndSendsNothing) {
  EnterRoom();
  EXPECT_TRUE(m_->pendingPacketsForTesting().empty());
  const auto body = Current();
  EXPECT_TRUE(body.msg_path_enter_room.has_uint64_end_time);
  EXPECT_EQ(body.msg_path_enter_room.int32_end_ret, 0);
  // A second end once entered changes nothing.
  Advance(5);
  // On a stay not yet entered, a negative code would end it and queue a report. Here the enter has
  // already succeeded, so both the stored result and the queue must stay as they were.
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::EnterRoom), -7);
  EXPECT_EQ(Current().msg_path_enter_room.int32_end_ret, 0);
  EXPECT_TRUE(m_->pendingPacketsForTesting().empty());
}

TEST_F(KeyPointTest, FailedEnterReportsTheFailingStepAtOnce) {
  struct Case {
    int32_t acc_ret, enter_ret, end_code, reported;
  };
  // The reported code is the first failure along the road: the access request's result if
  // non-zero, then the enter request's, and the caller's end code only when both are 0. With -5
  // and -6 both present, -5 wins.
  for (const Case c : {Case{-3307, 0, -1, -3307}, Case{0, -20, -1, -20}, Case{0, 0, -1, -1},
                       Case{-5, -6, -1, -5}}) {
    // Each case starts from a cleared module, so the single body read below cannot come from the
    // case before it. The local user has to be set again for the same reason.
    m_->clearForTesting();
    m_->holdSendingForTesting(true);
    m_->setLocalUserInfo("local-user", kLocalTiny);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::RequestAccIp), -1);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestAccIp), c.acc_ret);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::RequestEnterRoom), -1);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestEnterRoom), c.enter_ret);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::EnterRoom), c.end_code);
    const auto body = OnlyBody();
    EXPECT_EQ(body.msg_path_enter_room().int32_end_ret(), c.reported) << c.acc_ret << "/" << c.enter_ret;
    zvmorvik::KeyPointReqBody left;
    EXPECT_FALSE(m_->bodyForTesting(&left));  // the stay is over
  }
}

TEST_F(KeyPointTest, ExitRequestEndSendsTheStayWithOrderedSteps) {
  // The enter start takes the tick handed in, 50 before the current one, while the steps started
  // with -1 are stamped from the module's own clock. That is why the joining time further down
  // includes the 50.
  const uint64_t hostCall = Now() - 50;  // the enter API passes the host's call tick
  m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), static_cast<int64_t>(hostCall));
  Advance(5);
  m_->tagKeyPointStart(KP(ZVEKeyPoint::InitAudio), -1);
  Advance(5);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::InitAudio), 0);
  // The clock moves before each start and each end, giving the steps distinct ticks. Without that
  // the strict comparison of neighbouring times would fail on equal values.
  for (ZVEKeyPoint kp : {ZVEKeyPoint::RequestToken, ZVEKeyPoint::RequestAccIp, ZVEKeyPoint::RequestEnterRoom}) {
    Advance(10);
    m_->tagKeyPointStart(KP(kp), -1);
    Advance(10);
    m_->tagKeyPointEnd(KP(kp), 0);
  }
  Advance(10);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::EnterRoom), 0);
  // A code is stored so that the empty list checked at the end proves it was cleared along with
  // the stay.
  m_->setErrorCode(5005);
  m_->tagKeyPointStart(KP(ZVEKeyPoint::ExitRoom), -1);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::ExitRoom), 0);  // does nothing
  EXPECT_TRUE(m_->pendingPacketsForTesting().empty());
  m_->tagKeyPointStart(KP(ZVEKeyPoint::UninitAudio), -1);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::UninitAudio), 0);
  m_->tagKeyPointStart(KP(ZVEKeyPoint::RequestExitRoom), -1);
  Advance(30);
  // The end of the exit request is what closes the stay and queues the report, not the end of the
  // exit itself. The request keeps its own code 5101, while the exit path reduces it to 1.
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestExitRoom), 5101);

  const auto body = OnlyBody();
  const auto& e = body.msg_path_enter_room();
  EXPECT_EQ(e.uint64_start_time(), hostCall);
  std::vector<uint64_t> times = {e.uint64_start_time(),
                                 e.uint64_init_audio_start_time(),
                                 e.uint64_init_audio_end_time(),
                                 e.uint64_send_request_token_cmd_start_time(),
                                 e.uint64_send_request_token_cmd_end_time(),
                                 e.uint64_send_request_acc_ip_cmd_start_time(),
                                 e.uint64_send_request_acc_ip_cmd_end_time(),
                                 e.uint64_send_request_enter_room_cmd_start_time(),
                                 e.uint64_send_request_enter_room_cmd_end_time(),
                                 e.uint64_end_time()};
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;
  EXPECT_EQ(e.int32_end_ret(), 0);
  const auto& x = body.msg_path_exit_room();
  EXPECT_EQ(x.int32_end_ret(), 1);  // any non-zero exit code
  EXPECT_EQ(x.int32_send_request_exit_room_cmd_ret(), 5101);
  // The exit has no end tick of its own: it shares the one of the request that closed it, 30 after
  // that request began.
  EXPECT_EQ(x.uint64_end_time(), x.uint64_send_request_exit_room_cmd_end_time());
  EXPECT_EQ(x.uint64_end_time() - x.uint64_send_request_exit_room_cmd_start_time(), 30u);
  EXPECT_TRUE(x.has_uint64_uninit_audio_end_time());
  // Joining runs from the host's call to the end of the enter: 50 + 5 + 5 + 3 * (10 + 10) + 10 =
  // 130. The exit steps do not count.
  EXPECT_EQ(body.msg_basic_info().joining_duration(), 50u + 5 + 5 + 60 + 10);
  EXPECT_EQ(body.uint32_sdk_app_id(), 1400000042u);
  EXPECT_EQ(body.str_room_num(), "4321");
  EXPECT_EQ(body.msg_user_info().tinyid(), kLocalTiny);
  EXPECT_EQ(body.msg_user_info().identifier(), "local-user");
  // The stay's state is gone afterwards.
  zvmorvik::KeyPointReqBody left;
  EXPECT_FALSE(m_->bodyForTesting(&left));
  EXPECT_TRUE(m_->errorCodesForTesting().empty());
}

TEST_F(KeyPointTest, RequestStepsNeedTheirStartAndTheLastEndWins) {
  m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);
  // An end without a matching start leaves no end time behind, so a stray late answer cannot
  // produce a step that has an end but no beginning.
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestToken), -1);  // no start: ignored
  EXPECT_FALSE(Current().msg_path_enter_room.has_uint64_send_request_token_cmd_end_time);
  m_->tagKeyPointStart(KP(ZVEKeyPoint::RequestToken), -1);
  Advance(10);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestToken), -1);
  Advance(10);
  // The second end overwrites both the result and the end tick while the start stays put, so the
  // step lasts 10 + 10 = 20 and the earlier -1 disappears.
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestToken), 0);
  const auto e = Current().msg_path_enter_room;
  EXPECT_EQ(e.int32_send_request_token_cmd_ret, 0);
  EXPECT_EQ(e.uint64_send_request_token_cmd_end_time - e.uint64_send_request_token_cmd_start_time, 20u);
}

TEST_F(KeyPointTest, StayWithoutEnterEndIsDiscardedButItsReentersGo) {
  LogCapture logs;
  m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);
  // A reenter that never finishes is still handed over by the next stay.
  m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterRoom), -1);
  Advance(100);
  // Starting a new enter while the old one has no end drops the old body with a log line. Its
  // reenter is queued all the same as content type 1003, and no 1001 packet follows.
  m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);  // the next stay closes this one
  EXPECT_EQ(LogCapture::Count("enter room not complete! discard key point report"), 1u);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].content_type, 1003u);
  EXPECT_EQ(packets[0].reenter.reenter_paths_size(), 1);
}

TEST_F(KeyPointTest, SevenReentersGoInBatchesOfFiveAndTwoBeforeTheBody) {
  EnterRoom();
  for (int i = 0; i < 7; ++i) {
    m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterRoom), -1);
    // Reasons 1 to 7 and ports 8000 to 8006 differ per round, so the checks below can tell which
    // reenter landed in which batch and at what position.
    m_->setReenterRoomReason(static_cast<uint32_t>(i + 1));
    m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterAccIp), -1);
    // While a reenter is open, the access address goes into that reenter's path: round 6 sets port
    // 8006, and it is read back from the last path of the second batch.
    m_->setAccServerIP(0x7F000001, 8000 + static_cast<uint32_t>(i));
    Advance(10);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::ReenterAccIp), 0);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterEnterRoom), -1);
    Advance(10);
    // A successful enter step closes the reenter by itself, with no separate end for the reenter
    // as a whole.
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::ReenterEnterRoom), 0);
  }
  EXPECT_FALSE(m_->isReenteringRoom());
  ExitRoom();
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].content_type, 1003u);
  EXPECT_EQ(packets[1].content_type, 1003u);
  EXPECT_EQ(packets[2].content_type, 1001u);
  // Seven paths are cut at five per packet, giving 5 and 2, and both go ahead of the body. The
  // first batch carries the user and basic information as well, so it can be read without the body
  // packet.
  ASSERT_EQ(packets[0].reenter.reenter_paths_size(), 5);
  ASSERT_EQ(packets[1].reenter.reenter_paths_size(), 2);
  EXPECT_EQ(packets[0].reenter.reenter_paths(0).uint32_reenter_reason(), 1u);
  EXPECT_EQ(packets[1].reenter.reenter_paths(1).uint32_reenter_reason(), 7u);
  EXPECT_EQ(packets[1].reenter.reenter_paths(1).uint32_acc_port(), 8006u);
  EXPECT_EQ(packets[0].reenter.msg_user_info().tinyid(), kLocalTiny);
  EXPECT_EQ(packets[0].reenter.msg_basic_info().sdk_version(), "1.0.0");
  // Packets are numbered in queue order.
  EXPECT_EQ(packets[1].seq, packets[0].seq + 1);
  EXPECT_EQ(packets[2].seq, packets[1].seq + 1);
}

TEST_F(KeyPointTest, TwelveReentersKeepTen) {
  LogCapture logs;
  EnterRoom();
  for (int i = 0; i < 12; ++i) {
    m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterRoom), -1);
    // A new reenter opens even when ten are already stored. The limit shows only in the number of
    // finished paths, with one log line for each of the two given up.
    EXPECT_TRUE(m_->isReenteringRoom());
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::ReenterRoom), 0);
  }
  EXPECT_EQ(m_->finishedReentersForTesting(), 10u);
  EXPECT_EQ(LogCapture::Count("Abandom Reenter Path: "), 2u);
}

TEST_F(KeyPointTest, ReenterAccessStepClosesTheReenterOnlyOnFailure) {
  EnterRoom();
  m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterRoom), -1);
  m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterAccIp), -1);
  // Success at the access step leaves the reenter open, because the enter step is still to come;
  // only the failing end below closes it.
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::ReenterAccIp), 0);
  EXPECT_TRUE(m_->isReenteringRoom());
  EXPECT_EQ(m_->finishedReentersForTesting(), 0u);
  // The step is repeated within the same reenter, so one path results and not two. The later code
  // 3 replaces the earlier 0 and also becomes the end result of the path.
  m_->tagKeyPointStart(KP(ZVEKeyPoint::ReenterAccIp), -1);
  m_->tagKeyPointEnd(KP(ZVEKeyPoint::ReenterAccIp), 3);
  EXPECT_FALSE(m_->isReenteringRoom());
  ExitRoom();
  const auto packets = Packets();
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(packets[0].reenter.reenter_paths_size(), 1);
  EXPECT_EQ(packets[0].reenter.reenter_paths(0).int32_end_ret(), 3);
  EXPECT_EQ(packets[0].reenter.reenter_paths(0).int32_send_request_acc_ip_cmd_ret(), 3);
}

// Puts one remote user into an entered room before each test. The number in kUser and the text
// "777" passed to the tagging calls must name the same user, or the lookups find nothing.
class RemoteMilestoneTest : public KeyPointTest {
 protected:
  static constexpr uint64_t kUser = 777;
  // The base setup has to run first, since the calls after it use the module it prepares. The last
  // argument marks the user as part of the enter answer, which the milestone paths depend on.
  void SetUp() override {
    KeyPointTest::SetUp();
    EnterRoom();
    m_->addRemoteUserInfo("bob", kUser, 1 | 8, true);  // main video and audio
  }
  // Finds the path of the test user, or null when there is none. The pointer refers into the body
  // passed in, so it must be fetched again after that body is reassigned.
  const path_recv_video* Video(const zvmorvik::KeyPointReqBody& body) {
    for (const auto& p : body.path_recv_video) {
      if (p.msg_user_info.tinyid == kUser) return &p;
    }
    return nullptr;
  }
};

TEST_F(RemoteMilestoneTest, RepeatedFirstPacketBeforeRenderVoidsTheMeasurement) {
  m_->setRemoteQuality("777", QT(ZVEQualityType::VideoRequest), 0, KivoStreamTypeBigVideo);
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstPacket));
  Advance(10);
  auto body = Current();
  ASSERT_NE(Video(body), nullptr);
  EXPECT_EQ(Video(body)->uint64_recv_first_udt_pkg_time, Now() - 10);
  EXPECT_EQ(Video(body)->msg_user_info.identifier, "bob");
  // A second first-packet tag before the render sets the stored time to 0 but keeps its flag,
  // which marks the measurement as void. The third tag does not start it afresh, and the frame and
  // render that follow are not recorded.
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstPacket));
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstPacket));
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstFrame));
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstRender));
  body = Current();
  EXPECT_TRUE(Video(body)->has_uint64_recv_first_udt_pkg_time);
  EXPECT_EQ(Video(body)->uint64_recv_first_udt_pkg_time, 0u);
  EXPECT_FALSE(Video(body)->has_uint64_reassemble_first_frame_time);
  EXPECT_FALSE(Video(body)->has_uint64_render_first_frame_time);
}

TEST_F(RemoteMilestoneTest, FullVideoRoadIsTimedAndStampedWithTheEnterStart) {
  m_->setRemoteQuality("777", QT(ZVEQualityType::VideoRequest), 0, KivoStreamTypeBigVideo);
  for (ZVEKeyPoint kp : {ZVEKeyPoint::VideoFirstPacket, ZVEKeyPoint::VideoFirstFrame,
                         ZVEKeyPoint::VideoFirstDecode, ZVEKeyPoint::VideoFirstRender}) {
    Advance(25);
    m_->tagKeyPointVideo("777", KP(kp));
  }
  // The start is read before leaving, because the current body is gone once the exit has been
  // queued.
  const uint64_t enterStart = Current().msg_path_enter_room.uint64_start_time;
  ExitRoom();
  const auto body = OnlyBody();
  ASSERT_EQ(body.path_recv_video_size(), 1);
  const auto& v = body.path_recv_video(0);
  EXPECT_EQ(v.uint64_reassemble_first_frame_time() - v.uint64_recv_first_udt_pkg_time(), 25u);
  EXPECT_EQ(v.uint64_decode_first_frame_time() - v.uint64_reassemble_first_frame_time(), 25u);
  EXPECT_EQ(v.uint64_render_first_frame_time() - v.uint64_decode_first_frame_time(), 25u);
  EXPECT_EQ(v.uint64_start_enter_room_time(), enterStart);
}

TEST_F(RemoteMilestoneTest, UserMissingFromTheEnterAnswerOnlyFillsTheStateTable) {
  // With false as the last argument the user is known but was not in the enter answer. The tick
  // still reaches the state table, but no path is created for either medium.
  m_->addRemoteUserInfo("carol", 888, 1 | 8, false);
  m_->tagKeyPointVideo("888", KP(ZVEKeyPoint::VideoFirstPacket));
  m_->tagKeyPointAudio("888", KP(ZVEKeyPoint::AudioFirstPacket));
  EXPECT_EQ(m_->stateForTesting(888, 3200102), Now());
  const auto body = Current();
  EXPECT_TRUE(body.path_recv_video.empty());
  EXPECT_TRUE(body.path_recv_audio.empty());
}

TEST_F(RemoteMilestoneTest, RenderRequestedLateAfterTheUserWasAddedIsVoided) {
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstPacket));
  Advance(2000);
  // The request comes 2000 after the user was added, so a render time would mostly measure that
  // wait. State 4008702 becomes 1 and the path stays, but without milestones. Here the
  // first-packet flag is off, unlike the repeated-packet case, where it stays on with a time of 0.
  m_->setRemoteQuality("777", QT(ZVEQualityType::VideoRequest), 0, KivoStreamTypeBigVideo);
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstFrame));
  m_->tagKeyPointVideo("777", KP(ZVEKeyPoint::VideoFirstRender));
  EXPECT_EQ(m_->stateForTesting(kUser, 4008702), 1u);
  const auto body = Current();
  ASSERT_NE(Video(body), nullptr);
  EXPECT_FALSE(Video(body)->has_uint64_recv_first_udt_pkg_time);
  EXPECT_FALSE(Video(body)->has_uint64_reassemble_first_frame_time);
  EXPECT_FALSE(Video(body)->has_uint64_render_first_frame_time);
}

TEST_F(RemoteMilestoneTest, AudioMilestonesNeedThePublishedAudioBit) {
  // Bit 8 is missing from this user's published streams, so the audio packet tagged next makes no
  // path and user 777 has the only one.
  m_->addRemoteUserInfo("dave", 999, 1, true);  // video only
  m_->tagKeyPointAudio("999", KP(ZVEKeyPoint::AudioFirstPacket));
  m_->tagKeyPointAudio("777", KP(ZVEKeyPoint::AudioFirstPacket));
  Advance(40);
  m_->tagKeyPointAudio("777", KP(ZVEKeyPoint::AudioFirstPlay));
  // Once the first play is recorded, another packet neither moves nor voids the times; the
  // difference stays 40.
  m_->tagKeyPointAudio("777", KP(ZVEKeyPoint::AudioFirstPacket));  // after play: nothing
  const auto body = Current();
  ASSERT_EQ(body.path_recv_audio.size(), 1u);
  const auto& a = body.path_recv_audio[0];
  EXPECT_EQ(a.msg_user_info.tinyid, kUser);
  EXPECT_EQ(a.uint64_play_first_frame_time - a.uint64_recv_first_udt_pkg_time, 40u);
}

TEST_F(RemoteMilestoneTest, TinyIdTextsThatAreNotDecimalAreIgnored) {
  // A lenient parser would turn " 777", "777 " and the hexadecimal 0x309 into 777, the user who
  // does exist, and a path would appear. An empty result therefore proves that the whole text must
  // be decimal digits.
  for (const char* text : {"", "77a", " 777", "-777", "777 ", "0x309"}) {
    m_->tagKeyPointVideo(text, KP(ZVEKeyPoint::VideoFirstPacket));
    m_->tagKeyPointAudio(text, KP(ZVEKeyPoint::AudioFirstPacket));
    m_->setRemoteQuality(text, QT(ZVEQualityType::AudioPlayDb), 10, KivoStreamTypeAudio);
    ZVCKeyPointReportProxy::tagKeyPointVideo(nullptr, KP(ZVEKeyPoint::VideoFirstPacket));
  }
  const auto body = Current();
  EXPECT_TRUE(body.path_recv_video.empty());
  EXPECT_TRUE(body.path_recv_audio.empty());
  EXPECT_TRUE(body.quality_statistics.empty());
}

TEST_F(KeyPointTest, ErrorCodesKeepTenDistinctAndGoOutAscending) {
  EnterRoom();
  // Thirteen calls hold twelve distinct codes, since 5005 comes twice and is stored once. The list
  // is full after 6, so 7 and 8 are dropped: the earliest ten are kept, not the smallest.
  for (int32_t code : {5005, -4002, 5005, 1103, 2106, 1, 2, 3, 4, 5, 6, 7, 8}) m_->setErrorCode(code);
  EXPECT_EQ(m_->errorCodesForTesting(),
            (std::vector<int32_t>{-4002, 1, 2, 3, 4, 5, 6, 1103, 2106, 5005}));
  m_->setLocalQuality(QT(ZVEQualityType::EncoderType), 1, KivoStreamTypeBigVideo);
  ExitRoom();
  const auto body = OnlyBody();
  ASSERT_EQ(body.error_code_size(), 10);
  // Strict comparison covers two rules at once in the sent report: the codes are ascending and
  // none is repeated.
  for (int i = 1; i < body.error_code_size(); ++i) EXPECT_LT(body.error_code(i - 1), body.error_code(i));
  // 1103 means the hardware encoder failed.
  EXPECT_EQ(body.msg_local_statistics().uint32_video_hw_encode_succeed(), 0u);
}

TEST_F(KeyPointTest, CdnStepsAndBasicInformation) {
  EnterRoom();
  // The third argument tells the phase: 1 opens a step and 2 closes it. Both calls for sequence 41
  // merge into one entry, with start 111, end 222 and result -3, while 42 forms a second entry
  // with operation type 2 for the stop.
  m_->tagKeyPoint(41, KP(ZVEKeyPoint::StartPublishCdn), 1, 111, 0);
  m_->tagKeyPoint(41, KP(ZVEKeyPoint::StartPublishCdn), 2, 222, -3);
  m_->tagKeyPoint(42, KP(ZVEKeyPoint::StopPublishCdn), 1, 333, 0);
  m_->setBasicInfo(static_cast<int32_t>(ZVEBasicInfoType::ClientIp), 0x0A000001);
  m_->setBasicInfo(static_cast<int32_t>(ZVEBasicInfoType::InfoClientIp), 0x0A000002);
  m_->setBasicInfo(static_cast<int32_t>(ZVEBasicInfoType::TaskCost), 1);
  m_->setBasicInfo(static_cast<int32_t>(ZVEBasicInfoType::TaskCost), 2);
  // No reenter is open here, so the access address and port go into the report body and not into a
  // reenter path.
  m_->setAccServerIP(0x7F000001, 8080);
  ExitRoom();
  const auto body = OnlyBody();
  ASSERT_EQ(body.msg_path_publish_cdn().publish_cdn_info_size(), 2);
  const auto& start = body.msg_path_publish_cdn().publish_cdn_info(0);
  EXPECT_EQ(start.uint32_seq(), 41u);
  EXPECT_EQ(start.uint32_optype(), 1u);
  EXPECT_EQ(start.uint64_start_time(), 111u);
  EXPECT_EQ(start.uint64_end_time(), 222u);
  EXPECT_EQ(start.int32_end_ret(), -3);
  EXPECT_EQ(body.msg_path_publish_cdn().publish_cdn_info(1).uint32_optype(), 2u);
  EXPECT_EQ(body.uint32_client_ip(), 0x0A000001u);
  EXPECT_EQ(body.uint32_info_client_ip(), 0x0A000002u);
  EXPECT_EQ(body.msg_basic_info().avg_task_cost(), 1u);  // (1 + 2) / 2
  EXPECT_EQ(body.uint32_acc_ip(), 0x7F000001u);
  EXPECT_EQ(body.uint32_acc_port(), 8080u);
  EXPECT_EQ(body.msg_basic_info().device_name(), "box");
  EXPECT_EQ(body.msg_basic_info().scene(), 3u);
}

}  // namespace
}  // namespace zvmorvik::kptest
