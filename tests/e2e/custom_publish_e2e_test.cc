// Custom messages, JSON commands, publishing and the CDN relay against the
// local room service: members' messages reach the others with the sender's
// user id and the room number, under fresh nonces; a JSON answer is merged
// into the user data; a facade that publishes its aux stream before
// entering carries it in its enter request and hears the success once; a
// CDN start reaches the service while its URL's credentials never reach a
// client log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "room-service/pb_message.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/kivo_network_records.h"
#include "support/test_support.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr const char* kSecret = "key=secret";

class CustomDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onSendCustomCmdMsgResult(uint32_t cmd, uint32_t seq, int code, const std::string&) override {
    Add("sent(" + std::to_string(cmd) + "," + std::to_string(seq) + "," + std::to_string(code) + ")");
  }
  void onRecvCustomCmdMsg(const ZVSMsgItem& item) override {
    Add("recv(" + std::to_string(item.cmdId) + "," + item.data + ",user " + item.userId + ",room " + item.extra +
        ")");
  }
  void onReceiveCustomJsonCMD(int code, const std::string& json) override {
    Add("json(" + std::to_string(code) + "," + json + ")");
  }
  void onStartPublishing(int code, const std::string& m) override {
    Add("onStartPublishing(" + std::to_string(code) + "," + m + ")");
  }
  void onStreamPublished(int code, const std::string& m) override {
    Add("onStreamPublished(" + std::to_string(code) + "," + m + ")");
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

using Client = RoomClient<CustomDelegate>;

// Every client log line that mentions the relay credentials (any thread).
struct SecretLines {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    // Never destroyed: see tests/support/log_lines.h.
    static auto* lines = new std::vector<std::string>;
    return *lines;
  }
  static void Hook(ZVELogLevel, const char*, const char* message) {
    if (message == nullptr || std::string(message).find(kSecret) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(message);
  }
  static std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
};

class CustomPublishE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    zvf_log_set_hooker(&SecretLines::Hook);
  }
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    TestRoomFixture::TearDown();
  }
  static bool Entered(Client& c) { return c.delegate->Count("onEnterRoom(0,)") > 0; }
  // The room number the service gave room kRoom, as decimal text.
  std::string RoomNumberText() {
    const auto members = room().members(kRoom);
    return members.empty() ? std::string() : std::to_string(members.front().roomnum);
  }
};

TEST_F(CustomPublishE2ETest, MessagesCommandsPublishingAndRelayThroughTheService) {
  Client a = EnterRoomClient<CustomDelegate>("alice", kRoom, 20, 1);
  Client b = EnterRoomClient<CustomDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return Entered(a) && Entered(b); }, kDeadline));
  // B hears A only once A is in its member list; the enter report can come
  // before the work loop merged the list.
  const uint64_t ida = room().tinyIdFor("alice");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : b.network->impl()->membersSnapshot()) {
          if (m.tinyId == ida) return true;
        }
        return false;
      },
      kDeadline));
  const std::string room_text = RoomNumberText();
  ASSERT_FALSE(room_text.empty());

  // One message, then 99 more of the same command: all arrive in order
  // under the sender's name, each acknowledged, and no nonce repeats.
  a.network->sendCustomCmdMsg(1, "hi", true, true);
  const std::string first = "recv(1,hi,user alice,room " + room_text + ")";
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has(first); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->CountPrefix("sent(1,") == 1; }, kDeadline));
  for (int i = 1; i < 100; ++i) a.network->sendCustomCmdMsg(1, "m" + std::to_string(i), true, true);
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->CountPrefix("recv(1,") == 100; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->CountPrefix("sent(1,") == 100; }, kDeadline));
  std::vector<std::string> received;
  for (const auto& c : b.delegate->Calls()) {
    if (c.rfind("recv(1,", 0) == 0) received.push_back(c);
  }
  ASSERT_EQ(received.size(), 100u);
  EXPECT_EQ(received.front(), first);
  EXPECT_EQ(received.back(), "recv(1,m99,user alice,room " + room_text + ")");
  // Each message acknowledged once, with success.
  std::set<std::string> acknowledged;
  for (const auto& c : a.delegate->Calls()) {
    if (c.rfind("sent(", 0) != 0) continue;
    EXPECT_EQ(c.substr(c.size() - 3), ",0)") << c;
    acknowledged.insert(c);
  }
  EXPECT_EQ(acknowledged.size(), 100u);
  EXPECT_EQ(room().nonceReuses(), 0u);
  EXPECT_EQ(a.delegate->CountPrefix("recv("), 0);  // the sender does not hear itself

  // A JSON command answered by the service.
  room().setJsonCommandAnswer("{\"a\":1}");
  a.network->SendCustomJsonCMD("{\"q\":1}", "{\"cmd\":\"x\"}");
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("json(0,{\"cmd\":\"x\",\"resultData\":{\"a\":1}})"); },
                        kDeadline));

  // A third facade publishes its aux stream before entering.
  Client c;
  c.network = std::make_shared<KIVONetwork>(2u, 0x01200003u);
  c.delegate = std::make_shared<CustomDelegate>();
  _KIVONetworkInitParam init;
  init.sdkAppId = 1400000001;
  init.userId = "carol";
  init.userSig = "signature-of-carol";
  c.network->Init(c.delegate, init);
  c.network->startPublishing("c-aux", KivoStreamTypeSubVideo);
  EnterRoomAs(*c.network, kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return Entered(c); }, kDeadline));
  const uint64_t idc = room().tinyIdFor("carol");
  const std::vector<uint8_t> enter = room().lastRequestBody(0x2001, idc);
  testroom::PbMessage body;
  testroom::PbMessage request;
  ASSERT_TRUE(testroom::PbMessage::Parse(enter.data(), enter.size(), &body));
  ASSERT_TRUE(body.Message(2, &request));
  json::Value business = json::Deserialize(request.Bytes(6));
  EXPECT_EQ(business["Str_uc_params"]["userdefine_streamid_aux"].ToString(), "c-aux") << request.Bytes(6);
  EXPECT_EQ(c.delegate->Count("onStartPublishing(0,Send to server successfully)"), 1);
  EXPECT_EQ(room().counters(0x2029).received, 0u);  // carried by the enter, not sent again

  // The CDN relay of A's main stream.
  KIVOPublishCDNParamInternal cdn;
  cdn.appId = 1400;
  cdn.bizId = 9;
  cdn.url = std::string("rtmp://127.0.0.1/live/alice?") + kSecret;
  a.network->startPublishCDNStream(cdn);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->CountPrefix("onStreamPublished(0,") == 1; }, kDeadline));
  EXPECT_GE(room().counters(0x2021).received, 1u);
  const std::vector<uint8_t> relay = room().lastRequestBody(0x2021, ida);
  const std::string relay_text(relay.begin(), relay.end());
  EXPECT_NE(relay_text.find(cdn.url), std::string::npos);
  a.network->stopPublishCDNStream();
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x2023).received >= 1; }, kDeadline));
  EXPECT_TRUE(SecretLines::Seen().empty()) << SecretLines::Seen().front();
}

}  // namespace
}  // namespace zvmorvik::e2e
