// Cloud mix through the room's signaling against a fake signaling: the
// layout check, the start request built from a layout (inputs, local camera
// plus screen, output fields, session ids), automatic and explicit stops,
// the answers' code normalisation, and a start given before the enter that
// goes out after an anchor's enter only.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "room/com/kivo_transcoding_config.h"
#include "room/room_enter_fixture.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {
namespace {

using room_test::RoomEnterTest;

// MD5 of "4321_alice_main" and "4321_alice_aux".
constexpr const char* kMainSession = "7cb180dfe09a99f4d4f3ce6ce159cc62";
constexpr const char* kAuxSession = "6b77204184e3033970b42330ba29a56f";
// The text a stop reports when no mix is running; it follows the code in onCancelTranscoding.
constexpr const char* kNoMix = "cancel: stopLiveMixTranscoding error, should call startMixTranscoding before";

// Room id, input type, stream type and the pure-audio flag keep their defaults; tests that need
// them set them on the result.
KIVOMixUserInternal User(const std::string& id, int x, int y, int w, int h, int z = 1) {
  KIVOMixUserInternal u;
  u.userId = id;
  u.x = x;
  u.y = y;
  u.width = w;
  u.height = h;
  u.zOrder = z;
  return u;
}

// Bitrate and streamId are left at their defaults. With no streamId the session id comes from the
// room and user, not from an output stream. Mode 1 tells a stored layout from a cleared one, which
// reads mode 0.
KIVOTranscodingConfigInternal Layout(std::vector<KIVOMixUserInternal> users, int w = 640, int h = 360) {
  KIVOTranscodingConfigInternal c;
  c.mode = 1;
  c.videoWidth = w;
  c.videoHeight = h;
  c.videoFramerate = 15;
  c.videoGOP = 2;
  c.audioSampleRate = 48000;
  c.audioBitrate = 64;
  c.audioChannels = 1;
  c.mixUsers = std::move(users);
  return c;
}

class CloudMixTest : public RoomEnterTest {
 protected:
  // The fake clock goes in before the base set-up, so that whatever is built there already reads
  // it. The report module is a singleton shared by the tests of the process, so codes left by an
  // earlier test are cleared.
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    RoomEnterTest::SetUp();
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
  }
  // A first enter whose answer enables the server mix.
  void EnterWithServerMix(uint32_t role = 20) {
    // Role 20 enters as an anchor; the audience test passes 21, for which a stored mix is not
    // sent.
    _KIVONetworkEnterRoomParam param = DefaultParam();
    param.role = role;
    fake_->setEnterResult(1);
    Enter(param);
    const JQ_NetworkResult token = room_test::Token(77);
    const auto access = room_test::Access();
    // Plays the server's side of an enter in order: token, access addresses, then the room answer
    // with uint32_res_8 set, after which mcuMix() must hold.
    Deliver([token, access](KIvoSignalSink& sink) {
      // The captured token is const inside the lambda while the sink takes a pointer it may write
      // through, hence the copy.
      JQ_NetworkResult t = token;
      sink.onRequestToken(0, "", &t);
      sink.onRequestACCIP(0, "", &access, room_test::V4Server(), nullptr);
      JQ_CreateRoomAndInRes res;
      // This number is part of the session ids: kMainSession is the MD5 of a text that begins with
      // 4321.
      res.uint32_roomnum = 4321;
      res.uint32_res_8 = 1;
      sink.onRequestEnterRoom(0, "", &res, room_test::V4Server());
    });
    ASSERT_TRUE(core().mcuMix());
  }
  // Null asks for a stop, a layout for a start or an update. Settle lets the core finish, so the
  // requests and callbacks can be checked right after the call.
  void Set(const KIVOTranscodingConfigInternal* config) {
    network_->setMixTranscodingConfig(config);
    Settle();
  }
  // Requests pile up over a test, so the sizes checked are totals since its beginning and index 1
  // is the second start.
  std::vector<JQ_StartMcuMixReq> Starts() { return fake_->startMixRequests(); }
  std::vector<JQ_StopMcuMixReq> Stops() { return fake_->stopMixRequests(); }
  FakeClock clock_;
};

TEST_F(CloudMixTest, LayoutCheckKeepsUsersInsideThePicture) {
  struct Case {
    KIVOMixUserInternal user;
    bool ok;
  };
  KIVOMixUserInternal audio = User("p", -5, -5, -1, -1);
  audio.pureAudio = 1;
  const std::vector<Case> cases = {
      {User("a", 320, 0, 320, 360), true},   // ends exactly at the right edge
      {User("a", 321, 0, 320, 360), false},  // one pixel more
      {User("a", 0, 1, 640, 360), false},    // one pixel below
      {User("a", 0, 0, 640, 360), true},
      {User("a", -1, 0, 10, 10), false},
      {User("a", 0, 0, 10, -10), false},
      {audio, true},  // pure audio: the rectangle is not looked at
  };
  for (const Case& c : cases) {
    const KIVOTranscodingConfigInternal config = Layout({c.user});
    // Starts with a leftover text, so an accepted layout passes only if the check empties the
    // string rather than leaving it alone.
    std::string err = "stale";
    bool ok = false;
    room_test::OnWork(core(), [&](KIVONetworkImpl& self) { ok = self.checkMixTranscodingConfig(err, &config); });
    EXPECT_EQ(ok, c.ok) << c.user.x << "," << c.user.y;
    if (!c.ok) {
      EXPECT_EQ(err, "checkMixTranscodingConfig layout param error, mix user:a rect(" + std::to_string(c.user.x) + "," +
                         std::to_string(c.user.y) + "," + std::to_string(c.user.width) + "," +
                         std::to_string(c.user.height) + "), out video resolution(640*360)");
    } else {
      EXPECT_TRUE(err.empty());
    }
  }
}

TEST_F(CloudMixTest, RefusedLayoutIsReportedAndNeitherStoredNorSent) {
  EnterWithServerMix();
  // A good layout goes first, so that there is a stored one the refused layout could wrongly
  // replace.
  const KIVOTranscodingConfigInternal good = Layout({User("alice", 0, 0, 640, 360)});
  Set(&good);
  ASSERT_EQ(Starts().size(), 1u);
  // Bob's right edge is 1 + 640 = 641, one past the width of 640. Mode 3 differs from the stored
  // layout's 1, so the mode check below would show an overwrite.
  KIVOTranscodingConfigInternal bad = Layout({User("bob", 1, 0, 640, 360)});
  bad.mode = 3;
  Set(&bad);
  EXPECT_TRUE(Has("onTranscodingUpdated(-3324,start: checkMixTranscodingConfig layout param error, mix user:bob "
                  "rect(1,0,640,360), out video resolution(640*360))"));
  // The same refusal has two codes: the delegate gets -3324, the key-point report -4004.
  const auto codes = ZVCKeyPointReportModule::getInstance()->errorCodesForTesting();
  EXPECT_NE(std::find(codes.begin(), codes.end(), -4004), codes.end());
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(core().mixConfig().mode, 1);
  EXPECT_EQ(core().mixConfig().mixUsers[0].userId, "alice");
}

TEST_F(CloudMixTest, StartCarriesTheLayoutAndRepeatsUnderOneSession) {
  EnterWithServerMix();
  // The expected request times are computed from the fake clock, so they can be compared exactly.
  const uint64_t t = static_cast<uint64_t>(clock_.UtcMs());
  // Bob's empty rectangle is accepted because he is audio only, and it still takes the second
  // place among the inputs.
  KIVOMixUserInternal bob = User("bob", 0, 0, 0, 0, 2);
  bob.pureAudio = 1;
  KIVOMixUserInternal carol = User("carol", 10, 20, 30, 40, 3);
  // Carol names a room of her own, which must be sent as given; alice names none and gets the
  // current room, 4321.
  carol.roomId = "other";
  carol.inputType = 3;
  KIVOTranscodingConfigInternal config = Layout({User("alice", 0, 0, 640, 360), bob, carol});
  config.videoBitrate = 0;
  config.backgroundColor = 0x102030;
  config.backgroundImage = "img";
  Set(&config);
  Set(&config);  // same millisecond: an update of the running mix

  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(Stops().empty());
  const JQ_StartMcuMixReq& req = starts[0];
  EXPECT_EQ(req.output_session_id, kMainSession);
  EXPECT_EQ(starts[1].output_session_id, kMainSession);
  EXPECT_EQ(req.uint64_request_time, t);
  // Both requests fall into millisecond t. The second is moved on to t + 1, so request times keep
  // rising even when the clock stands still.
  EXPECT_EQ(starts[1].uint64_request_time, t + 1);
  ASSERT_EQ(req.rpt_input_stream.size(), 3u);
  EXPECT_EQ(req.rpt_input_stream[0].str_roomid, "4321");
  // Alice is neither audio only nor a screen, which maps to input type 0.
  EXPECT_EQ(req.rpt_input_stream[0].input_type, 0u);
  EXPECT_EQ(req.rpt_input_stream[0].image_width, 640u);
  EXPECT_EQ(req.rpt_input_stream[1].input_type, 4u);  // pure audio
  EXPECT_EQ(req.rpt_input_stream[2].str_roomid, "other");
  EXPECT_EQ(req.rpt_input_stream[2].input_type, 4u);  // API type 3
  EXPECT_EQ(req.rpt_input_stream[2].location_x, 10u);
  EXPECT_EQ(req.rpt_input_stream[2].location_y, 20u);
  EXPECT_EQ(req.rpt_input_stream[2].image_zorder, 3u);
  const JQ_OutputStreamParam& out = req.msg_output_stream;
  EXPECT_EQ(out.output_stream_type, 0u);
  EXPECT_EQ(out.output_stream_width, 640u);
  EXPECT_EQ(out.output_stream_height, 360u);
  EXPECT_EQ(out.output_stream_bitrate_kbps, 0u);  // a hand-made layout carries the 0
  EXPECT_EQ(out.output_stream_background_color, 0x102030u);
  EXPECT_EQ(out.output_stream_background_image, "img");
  EXPECT_EQ(out.output_stream_audio_samplerate, 48000u);
  EXPECT_EQ(out.uint32_output_ext14, 2u);
  EXPECT_EQ(out.uint32_output_ext15, 0u);
  // No answer has been delivered yet: the mix is pending and its session known from the time the
  // request is sent.
  EXPECT_TRUE(core().mixPending());
  EXPECT_EQ(core().runningMix().uint64_session_id, kMainSession);
}

TEST_F(CloudMixTest, LocalCameraAndScreenMarkTheScreenEntry) {
  EnterWithServerMix();
  // The screen entry (stream type 2) is listed before the camera, so neither the session nor the
  // marking can depend on the camera coming first.
  KIVOMixUserInternal sub = User("alice", 0, 0, 320, 180, 2);
  sub.streamType = 2;
  const KIVOTranscodingConfigInternal config = Layout({sub, User("alice", 320, 0, 320, 180, 1)});
  Set(&config);
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].output_session_id, kMainSession);  // "main" wins over "aux"
  // API stream type 2 goes out as 1. Input type 5 marks the screen because the same user's camera
  // is in the layout too; the camera keeps 0.
  EXPECT_EQ(starts[0].rpt_input_stream[0].stream_type, 1u);
  EXPECT_EQ(starts[0].rpt_input_stream[0].input_type, 5u);
  EXPECT_EQ(starts[0].rpt_input_stream[1].input_type, 0u);

  // The screen alone mixes under the aux session, after an automatic stop
  // of the main one.
  const KIVOTranscodingConfigInternal screen = Layout({sub});
  Set(&screen);
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Starts()[1].output_session_id, kAuxSession);
  // Without the camera next to it the screen is sent as input type 0, not 5, although the plain
  // mapping of stream type 2 gives 5.
  EXPECT_EQ(Starts()[1].rpt_input_stream[0].input_type, 0u);
  ASSERT_EQ(Stops().size(), 1u);
  EXPECT_EQ(Stops()[0].uint64_session_id, kMainSession);
  // The stop of the old session must carry an earlier time than the new start, even though the
  // test does not advance the clock between them.
  EXPECT_LT(Stops()[0].uint64_request_time, Starts()[1].uint64_request_time);
}

TEST_F(CloudMixTest, OwnOutputStreamIsItsOwnSession) {
  EnterWithServerMix();
  // With a streamId set, that id itself serves as the session in place of an MD5, and the output
  // type becomes 1 where a layout without one has 0.
  KIVOTranscodingConfigInternal config = Layout({User("bob", 0, 0, 640, 360)});
  config.streamId = "mixed-1";
  Set(&config);
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].output_session_id, "mixed-1");
  EXPECT_EQ(Starts()[0].msg_output_stream.output_stream_type, 1u);
  EXPECT_EQ(Starts()[0].msg_output_stream.output_stream_id, "mixed-1");
  EXPECT_EQ(core().runningMix().output_stream_type, 1u);
}

TEST_F(CloudMixTest, StopNeedsARunningMixAndEndsItOnAnswer) {
  EnterWithServerMix();
  // A stop with nothing running is refused locally: the delegate hears -3324 and no request goes
  // out.
  Set(nullptr);
  EXPECT_TRUE(Has(std::string("onCancelTranscoding(-3324,") + kNoMix + ")"));
  EXPECT_TRUE(Stops().empty());

  const KIVOTranscodingConfigInternal config = Layout({User("alice", 0, 0, 640, 360)});
  Set(&config);
  // Giving the stop clears the stored layout and the pending mark at once. The session id outlives
  // them and is dropped when the answer arrives.
  Set(nullptr);
  ASSERT_EQ(Stops().size(), 1u);
  EXPECT_EQ(Stops()[0].uint64_session_id, kMainSession);
  EXPECT_FALSE(core().mixPending());
  EXPECT_EQ(core().mixConfig().mode, 0);
  // The session stays until the stop is answered.
  EXPECT_EQ(core().runningMix().uint64_session_id, kMainSession);
  Deliver([](KIvoSignalSink& sink) { sink.onRequestStopMCUMix(0, "ok"); });
  EXPECT_TRUE(Has("onCancelTranscoding(0,cancel: ok)"));
  EXPECT_TRUE(core().runningMix().uint64_session_id.empty());
}

TEST_F(CloudMixTest, AnswersAreNormalised) {
  struct Case {
    bool start;
    int code;
    std::string reported;
  };
  // 0 and -3322 reach the delegate as they are. The other codes here become -3324, with the
  // server's number kept in brackets before the text: 1001 gives "[1001] m".
  const std::vector<Case> cases = {
      {true, 0, "onTranscodingUpdated(0,start: m)"},
      {true, -3322, "onTranscodingUpdated(-3322,start: m)"},
      {true, 1001, "onTranscodingUpdated(-3324,start: [1001] m)"},
      {false, -3322, "onCancelTranscoding(-3322,cancel: m)"},
      {false, 7, "onCancelTranscoding(-3324,cancel: [7] m)"},
  };
  for (const Case& c : cases) {
    Deliver([c](KIvoSignalSink& sink) {
      if (c.start) {
        sink.onRequestStartMCUMix(c.code, "m");
      } else {
        sink.onRequestStopMCUMix(c.code, "m");
      }
    });
    // Reports accumulate over the cases, so the one just caused is the last.
    EXPECT_EQ(Calls().back(), c.reported);
  }
}

TEST_F(CloudMixTest, StartBeforeEnteringGoesOutAfterAnAnchorsEnter) {
  const KIVOTranscodingConfigInternal config = Layout({User("alice", 0, 0, 640, 360)});
  // Outside a room the layout is stored and marked pending. It cannot be sent yet, as the session
  // id needs the room number from the enter answer.
  Set(&config);
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(core().mixPending());
  EnterWithServerMix();
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].output_session_id, kMainSession);
  EXPECT_TRUE(Stops().empty());  // a fresh session: no automatic stop
}

TEST_F(CloudMixTest, StartBeforeEnteringIsNeverSentForAnAudience) {
  const KIVOTranscodingConfigInternal config = Layout({User("alice", 0, 0, 640, 360)});
  // The layout is accepted and stored as for an anchor; the role given at the enter is what keeps
  // it from being sent.
  Set(&config);
  EnterWithServerMix(21);
  EXPECT_TRUE(Starts().empty());
}

TEST_F(CloudMixTest, LeavingForgetsTheMix) {
  EnterWithServerMix();
  const KIVOTranscodingConfigInternal config = Layout({User("alice", 0, 0, 640, 360)});
  Set(&config);
  network_->ExitRoom();
  Settle();
  // The exit is asynchronous, so the test waits for its callback and then settles once more before
  // it reads the mix state.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Has("onExitRoom(0,)"); }));
  Settle();
  EXPECT_FALSE(core().mixPending());
  EXPECT_TRUE(core().runningMix().uint64_session_id.empty());
  EXPECT_EQ(core().mixConfig().mode, 0);
  EXPECT_TRUE(core().mixConfig().mixUsers.empty());
}

TEST(TranscodingConfigText, RendersOutputAndNumberedUsers) {
  // The values 1 to 5 all differ, so two fields swapped in the text would show. Users are numbered
  // from 1 in list order.
  KIVOTranscodingConfigInternal c = Layout({User("a", 1, 2, 3, 4, 5)});
  KIVOMixUserInternal b = User("b", 0, 0, 0, 0, 0);
  b.pureAudio = 1;
  b.streamType = 2;
  c.mixUsers.push_back(b);
  EXPECT_EQ(c.to_string(),
            "mode:1, appId:0, bizId:0, width:640, height:360, bitrate:0, fps:15, gop:2, backgroundColor:0, "
            "backgroundImage:, audio_samplerate:48000, audio_bitrate:64, audio_channel:1, streamId: "
            "mixUser1:[userId:a, roomId:, rect:(x:1-y:2-w:3-h:4), zOrder:5, pureAudio:0, streamType:0] "
            "mixUser2:[userId:b, roomId:, rect:(x:0-y:0-w:0-h:0), zOrder:0, pureAudio:1, streamType:2]");
  // A long user id is cut with its piece.
  KIVOTranscodingConfigInternal longer;
  // The id alone has 400 characters, yet the user's whole piece adds 259 to the text of an empty
  // configuration. The limit applies to the piece with its labels, not to the id by itself.
  longer.mixUsers.push_back(User(std::string(400, 'x'), 0, 0, 0, 0));
  const std::string text = longer.to_string();
  EXPECT_EQ(text.size(), KIVOTranscodingConfigInternal().to_string().size() + 259);
}

TEST(TranscodingConfigText, InputTypeMapping) {
  struct Case {
    int inputType;
    bool pureAudio;
    int streamType;
    int expected;
  };
  // Input types 1, 2 and 3 decide alone and give 0, 5 and 4: the first row yields 0 despite pure
  // audio and a screen stream. With 0 the flags decide, pure audio (4) before screen (5), and
  // otherwise the result is 0. The unlisted 7 with a plain stream also gives 0.
  const std::vector<Case> cases = {{1, true, 2, 0}, {2, false, 0, 5}, {3, false, 0, 4},
                                   {0, true, 2, 4}, {0, false, 2, 5}, {0, false, 0, 0},
                                   {7, false, 1, 0}};
  for (const Case& c : cases) {
    KIVOMixUserInternal u;
    u.inputType = c.inputType;
    u.pureAudio = c.pureAudio;
    u.streamType = c.streamType;
    EXPECT_EQ(GetMixUserInputType(u), c.expected) << c.inputType << c.pureAudio << c.streamType;
  }
}

}  // namespace
}  // namespace zvmorvik
