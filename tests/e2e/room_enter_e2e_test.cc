// Two room facades enter one room of the local room service: by key
// agreement, then again with the token records their delegates persisted;
// an enter refused by the service, and a room channel left plain.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "signaling/records/jq_query_records.h"
#include "support/test_support.h"
#include "e2e/silent_room_delegate.h"

namespace zvmorvik::e2e {
namespace {

// Each test builds its clients through the fixture's Enter, then polls the delegate's recorded
// calls until the enter result shows up. Delegate callbacks are turned into strings, so an
// expectation compares text such as "onEnterRoom(0,)" with that record. The delegate also keeps
// the token bytes it receives, and the first test hands them to a second pair of clients and
// compares the service's counters around that run. SetUp has to select the local service's
// environment before a client is created, and rules set on room() go in before Enter.
constexpr uint32_t kRoom = 4321;

// A delegate that records the enter results and persists through
// store/query into its own settings map.
class PersistingDelegate : public SilentRoomDelegate {
 public:
  // The newest persisted record, and every one in order.
  std::string Token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.empty() ? std::string() : tokens_.back();
  }
  std::vector<std::string> Tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
  }
  void onRequestToken(int code, const std::string& m, uint64_t, const ZVCopyOnWriteBuffer& t) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Failed or empty results are not stored, so Token() returns the last usable record; the
      // call itself is still logged below, after this lock is released.
      if (code == 0 && !t.empty()) tokens_.emplace_back(reinterpret_cast<const char*>(t.cdata()), t.size());
    }
    Add("onRequestToken(" + std::to_string(code) + "," + m + "," + (t.empty() ? "empty" : "bytes") + ")");
  }
  void onRequestAccIP(int code, const std::string& m, bool isAcc) override {
    Add("onRequestAccIP(" + std::to_string(code) + "," + m + "," + (isAcc ? "1" : "0") + ")");
  }
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onTryToReconnect() override { Add("onTryToReconnect"); }
  void store(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[key] = value;
  }
  // Returns 1 on a hit and 0 for an unknown key, leaving *value untouched in that case; a null
  // value turns the call into a plain existence check.
  int query(const std::string& key, std::string* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = settings_.find(key);
    if (it == settings_.end()) return 0;
    if (value) *value = it->second;
    return 1;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> settings_;
  std::vector<std::string> tokens_;
};

// Returns 0 when the record does not decode, so callers must rule out 0 before they compare ids.
uint64_t TinyIdOf(const std::string& token) {
  std::vector<uint8_t> bytes(token.begin(), token.end());
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  JQ_NetworkResult record;
  if (!record.DecodeStruct(&buf)) return 0;
  return record.uint64_tinyid;
}

struct Client {
  std::shared_ptr<KIVONetwork> network;
  std::shared_ptr<PersistingDelegate> delegate;
};

class RoomEnterE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    // A fatal failure here keeps the test body from running, so no client enters with a rejected
    // environment.
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }

  Client Enter(const std::string& user, const std::string& token) {
    Client client;
    client.network = std::make_shared<KIVONetwork>(2u, 0x01200003u);
    client.delegate = std::make_shared<PersistingDelegate>();
    _KIVONetworkInitParam init;
    init.sdkAppId = 1400000001;
    init.userId = user;
    init.userSig = "signature-of-" + user;
    // An empty token leaves init.token unset, which is how the first run is made to use key
    // agreement; Init must come before EnterRoom.
    if (!token.empty()) init.token.SetData(reinterpret_cast<const uint8_t*>(token.data()), token.size());
    client.network->Init(client.delegate, init);
    _KIVONetworkEnterRoomParam param;
    param.roomId = kRoom;
    param.role = 20;
    client.network->EnterRoom(param);
    return client;
  }

  // Matches only code 0 with an empty message: code 0 with message "x" would be recorded as
  // "onEnterRoom(0,x)".
  static bool Entered(Client& c) { return c.delegate->Has("onEnterRoom(0,)"); }

  bool Lists(uint64_t tinyId) {
    for (const auto& m : room().members(kRoom))
      if (m.tiny_id == tinyId) return true;
    return false;
  }
};

TEST_F(RoomEnterE2ETest, TwoFacadesEnterByKeyAgreementThenByTheirPersistedTokens) {
  std::string token_a;
  // The tokens live outside the block because both first-run clients are released at its end,
  // before the second pair enters.
  std::string token_b;
  {
    Client a = Enter("alice", "");
    Client b = Enter("bob", "");
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(a) && Entered(b); }, std::chrono::seconds(20)));
    for (Client* c : {&a, &b}) {
      EXPECT_TRUE(c->delegate->Has("onRequestToken(0,,bytes)"));
      EXPECT_TRUE(c->delegate->Has("onRequestAccIP(0,,1)"));
    }
    token_a = a.delegate->Token();
    token_b = b.delegate->Token();
    ASSERT_NE(TinyIdOf(token_a), 0u);
    ASSERT_NE(TinyIdOf(token_b), 0u);
    EXPECT_TRUE(room().waitFor([&] { return Lists(TinyIdOf(token_a)) && Lists(TinyIdOf(token_b)); }));
    EXPECT_EQ(TinyIdOf(token_a), room().tinyIdFor("alice"));
    EXPECT_EQ(TinyIdOf(token_b), room().tinyIdFor("bob"));
  }
  // Baseline for the second run: with N answered so far, the check after it expects exactly N + 2,
  // one for each new client.
  const uint64_t queries = room().counters(0x3001).answered;
  {
    Client a = Enter("alice", token_a);
    Client b = Enter("bob", token_b);
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(a) && Entered(b); }, std::chrono::seconds(20)));
    // The reused token is reported first, with the persisted bytes.
    const auto calls = a.delegate->Calls();
    // Stops the test before calls[0] would index an empty list.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "onRequestToken(0,,bytes)");
    ASSERT_FALSE(a.delegate->Tokens().empty());
    EXPECT_EQ(a.delegate->Tokens()[0], token_a);
  }
  // One access query per facade; no key agreement on the second run.
  EXPECT_EQ(room().counters(0x3001).answered, queries + 2);
  EXPECT_EQ(room().openFailures(), 0u);
}

TEST_F(RoomEnterE2ETest, AnEnterRefusedByTheServiceIsReportedWithoutRetry) {
  // Set before Enter so that the first attempt already meets the refusal.
  room().failCommand(0x2001, -100013, 0, 10);
  Client a = Enter("erin", "");
  ASSERT_TRUE(kivo::test::WaitUntil([&] {
    // rfind with position 0 is a starts-with test, so the message after the code may be anything.
    for (const auto& c : a.delegate->Calls())
      if (c.rfind("onEnterRoom(-100013,", 0) == 0) return true;
    return false;
  }, std::chrono::seconds(20)));
  EXPECT_FALSE(a.delegate->Has("onTryToReconnect"));
  EXPECT_NE(a.network->impl()->state(), KIVONetworkImpl::Statu_Retrying);
  // One answered command means the refused enter was not sent again up to this point.
  EXPECT_EQ(room().counters(0x2001).answered, 1u);
  EXPECT_EQ(room().openFailures(), 0u);
}

TEST_F(RoomEnterE2ETest, EntryWorksOnAPlainRoomChannel) {
  room().setNoCrypt(true);
  Client a = Enter("frank", "");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(a); }, std::chrono::seconds(20)));
  // Polled, because the service's member list is separate state from the client's own enter
  // result.
  EXPECT_TRUE(room().waitFor([&] { return Lists(room().tinyIdFor("frank")); }));
  EXPECT_EQ(room().openFailures(), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e
