// Cloud mix end to end: two anchors in one room of the local room service.
// With the service's cloud mix switched on, A's layout goes out as a
// server-mix start (0x2025) under A's main session and a null layout as a
// stop (0x2027) of that session; without it, the same layout goes to a
// loopback HTTPS transcoding service named in the environment override.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/util/zvc_md5.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "room-service/pb_message.h"
#include "room-service/test_room_fixture.h"
#include "room/com/kivo_transcoding_config.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/transcoding_service.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

// Checks which way a mix layout leaves client A, and that the result comes back to A's delegate.
// EnterBoth brings A and B into the room and confirms through mcuMix() which route A will use.
// Each test then sends the same ALayout(), one decoding the signaling bodies the room service
// received, the other reading the HTTP request a scripted service recorded. Core state is read
// through OnWork, while delegate calls are matched as recorded strings.
constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

class MixDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onTranscodingUpdated(int code, const std::string& m) override {
    Add("onTranscodingUpdated(" + std::to_string(code) + "," + m + ")");
  }
  void onCancelTranscoding(int code, const std::string& m) override {
    Add("onCancelTranscoding(" + std::to_string(code) + "," + m + ")");
  }
  // Counts the recorded calls that start with prefix; rfind with position 0 can match only at the
  // beginning. It serves where the end of the message is not fixed, as after "start: ".
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

using Client = RoomClient<MixDelegate>;

// Runs `read` on the core's work loop and returns its answer.
template <typename T>
T OnWork(Client& c, std::function<T(KIVONetworkImpl&)> read) {
  // The promise is shared because std::promise cannot be copied while the posted callable may be,
  // and the task must still own it when it runs. The caller blocks until the value is set, so core
  // state is read on the work loop and not on the test thread.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  c.network->impl()->PostOnWork([promise, read](KIVONetworkImpl& self) { promise->set_value(read(self)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// The layout both tests send. A has a 640x360 picture, the full canvas, and B is audio only
// without a size, so the requests must show both kinds of input. The checks below repeat these
// numbers: a change to the size, appId, bizId or user order has to be made there too.
KIVOTranscodingConfigInternal ALayout() {
  KIVOTranscodingConfigInternal c;
  c.mode = 1;
  c.appId = 1300;
  c.bizId = 7788;
  c.videoWidth = 640;
  c.videoHeight = 360;
  c.videoBitrate = 600;
  c.videoFramerate = 15;
  c.videoGOP = 2;
  c.audioSampleRate = 48000;
  c.audioBitrate = 64;
  c.audioChannels = 1;
  KIVOMixUserInternal a;
  a.userId = "A";
  a.width = 640;
  a.height = 360;
  a.zOrder = 1;
  KIVOMixUserInternal b;
  b.userId = "B";
  b.pureAudio = 1;
  b.zOrder = 2;
  c.mixUsers = {a, b};
  return c;
}

class CloudMixE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    // The base SetUp runs first because the override JSON comes from its room service. A result
    // other than 0 is fatal, so no test body runs with the override unapplied.
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }
  // Matches the string MixDelegate records for code 0 with an empty message.
  static bool Entered(Client& c) { return c.delegate->Count("onEnterRoom(0,)") > 0; }
  // Both anchors in the room, each with its enter steps done.
  void EnterBoth(Client* a, Client* b, bool mcuMix) {
    *a = EnterRoomClient<MixDelegate>("A", kRoom, 20, 1);
    *b = EnterRoomClient<MixDelegate>("B", kRoom, 20, 1);
    // ASSERT_TRUE returns from the enclosing function without a value, so EnterBoth has to be void
    // and hands the clients back through pointers.
    ASSERT_TRUE(WaitUntil([&] { return Entered(*a) && Entered(*b); }, kDeadline));
    // The callback alone is not taken as proof that entering is finished; A's own state and enter
    // count are polled on its work loop before a layout may be sent.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return OnWork<bool>(*a, [](KIVONetworkImpl& self) {
            return self.state() == KIVONetworkImpl::Statu_InRoom && self.enterCount() >= 1;
          });
        },
        kDeadline));
    EXPECT_EQ(OnWork<bool>(*a, [](KIVONetworkImpl& self) { return self.mcuMix(); }), mcuMix);
  }
};

TEST_F(CloudMixE2ETest, ServerMixStartsAndStopsOverTheSignaling) {
  // Set before either client enters, since EnterBoth checks mcuMix() as soon as A is in.
  room().setCloudMix(true);
  Client a, b;
  EnterBoth(&a, &b, true);
  const uint64_t ida = room().tinyIdFor("A");
  // Room, user and "main" joined by underscores, then hashed. The room is spelled out here, so it
  // does not follow a change to kRoom.
  const std::string session = getMD5("4321_A_main");

  const KIVOTranscodingConfigInternal layout = ALayout();
  a.network->setMixTranscodingConfig(&layout);
  // The body can be fetched only after the service has counted a start request.
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2025).received >= 1; }, kDeadline));
  const std::vector<uint8_t> start = room().lastRequestBody(0x2025, ida);
  testroom::PbMessage body, req, output;
  ASSERT_TRUE(testroom::PbMessage::Parse(start.data(), start.size(), &body));
  // The start request sits in field 32 of the body, the stop request in field 33.
  ASSERT_TRUE(body.Message(32, &req));
  EXPECT_EQ(req.Bytes(2), session);
  std::vector<testroom::PbMessage> inputs;
  ASSERT_TRUE(req.Messages(4, &inputs));
  // Fatal, because the next lines index both inputs. They keep the order of mixUsers, A before B.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].Bytes(2), "A");
  EXPECT_EQ(inputs[1].Bytes(2), "B");
  EXPECT_EQ(inputs[1].Varint(9), 4u);  // pure audio
  ASSERT_TRUE(req.Message(3, &output));
  EXPECT_EQ(output.Varint(3), 640u);
  EXPECT_EQ(output.Varint(4), 360u);
  EXPECT_EQ(output.Varint(14), 2u);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->CountPrefix("onTranscodingUpdated(0,start: ") == 1; }, kDeadline));

  a.network->setMixTranscodingConfig(nullptr);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2027).received >= 1; }, kDeadline));
  const std::vector<uint8_t> stop = room().lastRequestBody(0x2027, ida);
  testroom::PbMessage stop_body, stop_req;
  ASSERT_TRUE(testroom::PbMessage::Parse(stop.data(), stop.size(), &stop_body));
  ASSERT_TRUE(stop_body.Message(33, &stop_req));
  EXPECT_EQ(stop_req.Bytes(2), session);
  EXPECT_GT(stop_req.Varint(1), req.Varint(1));  // request times rise
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->CountPrefix("onCancelTranscoding(0,cancel: ") == 1; }, kDeadline));
  // After the stop is confirmed, A must no longer hold a session id for a running mix.
  EXPECT_TRUE(OnWork<bool>(a, [](KIVONetworkImpl& self) { return self.runningMix().uint64_session_id.empty(); }));
  // Only A asked for the mix, so B's delegate must not hear of an update.
  EXPECT_EQ(b.delegate->CountPrefix("onTranscodingUpdated("), 0);
}

TEST_F(CloudMixE2ETest, WithoutServerMixTheTranscodingServiceMixes) {
  kivo::test::ScriptedTranscodingService service;
  // One scripted answer for the one request expected. Its message "success" reaches the delegate
  // as "start: success".
  service.Script({kivo::test::ScriptedTranscodingService::Answer("{\"code\":0,\"message\":\"success\"}")});
  Client a, b;
  EnterBoth(&a, &b, false);
  // Entering alone must not send a server-mix start; the same count is checked again after the
  // layout has gone out.
  EXPECT_EQ(room().counters(0x2025).received, 0u);

  const KIVOTranscodingConfigInternal layout = ALayout();
  a.network->setMixTranscodingConfig(&layout);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onTranscodingUpdated(0,start: success)"); }, kDeadline));
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  const std::string& target = requests[0].target;
  // The comparison stops at "random=", since the value after it is not fixed by the test. The
  // remaining parameters are searched for separately.
  EXPECT_EQ(target.rfind("/v3/liveinterface/set_live_mix_transcoding?sdkappid=1400000001&random=", 0), 0u) << target;
  for (const char* key : {"&usersig=signature-of-A", "&parivMapKey="}) {
    EXPECT_NE(target.find(key), std::string::npos) << key << " in " << target;
  }
  const std::string& text = requests[0].body;
  // appid is the layout's appId, and its bizId 7788 leads the domain. The check ends before the
  // event id's value.
  EXPECT_EQ(text.rfind("{\"appid\":1300,\"domain\":\"7788.push.test\",\"event_id\":", 0), 0u) << text;
  json::Value sent = json::Deserialize(text);
  json::Array inputs = sent["input_stream_list"].ToArray();
  // The canvas comes first and the two users follow, so A is at index 1 and B at index 2.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0]["input_stream_id"].ToString(), "canvas1");
  // A's stream id: the business id and MD5("4321_A_main").
  EXPECT_EQ(inputs[1]["input_stream_id"].ToString(), "7788_" + getMD5("4321_A_main"));
  EXPECT_EQ(inputs[2]["input_stream_id"].ToString(), "7788_" + getMD5("4321_B_main"));
  // B's pureAudio flag becomes input type 4 here, the same value the signaling request carries in
  // field 9.
  EXPECT_EQ(inputs[2]["layout_params"]["input_type"].ToInt(), 4);
  EXPECT_EQ(room().counters(0x2025).received, 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e
