// Leaving, switching rooms, the role switch, other rooms, the receive mode
// and the quit on termination, through a scripted room core.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "platform/application.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

// Records every call the room object makes on its core, in order.
class CallCore : public KIVORoomCore {
 public:
  CallCore() : KIVORoomCore(nullptr) {}
  int Init(std::weak_ptr<zvmorvik::KIVONetwork::Delegate>,
           const zvmorvik::_KIVONetworkInitParam&) override {
    return add("Init");
  }
  int EnterRoom(const zvmorvik::_KIVONetworkEnterRoomParam& p) override {
    return add("EnterRoom:" + std::to_string(p.roomId));
  }
  int ExitRoom() override { return add("ExitRoom"); }
  void RemoveUpStream(KivoStreamType type) override { add("RemoveUpStream:" + std::to_string(type)); }
  // Leaves no entry, so the exact call lists below need not account for streams being added.
  void AddUpStream(const std::vector<KivoStreamType>&) override {}
  void ChangeRole(uint32_t role) override { add("ChangeRole:" + std::to_string(role)); }
  void ConnectOtherRoom(const std::string& param) override { add("ConnectOtherRoom:" + param); }
  void DisconnectOtherRoom() override { add("DisconnectOtherRoom"); }
  void SwitchRoom(const zvmorvik::SwitchRoomConfig& c) override {
    // The fields are joined with bars and empty ones stay visible: room 300 with only a signature
    // gives "SwitchRoom:300||sig2|".
    add("SwitchRoom:" + std::to_string(c.roomId) + "|" + c.strRoomId + "|" + c.userSig + "|" +
        c.privateMapKey);
  }
  int requestQuitRoom(zvmorvik::JQ_QuitRoomReason reason) override {
    return add("requestQuitRoom:" + std::to_string(reason));
  }
  // While held, the room object's wait for the core's remaining exit
  // reports lasts until ReleaseExitReports().
  void AfterExitReports(std::function<void()> done) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdExitReports_) {
      lock.unlock();
      done();
      return;
    }
    pendingExitReports_ = std::move(done);
  }
  void HoldExitReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdExitReports_ = true;
  }
  void ReleaseExitReports() {
    // Moved out under the lock and run after it, for the same reason as above. It is empty when no
    // wait was pending, hence the check. The callback runs on the test's thread.
    std::function<void()> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holdExitReports_ = false;
      done = std::move(pendingExitReports_);
    }
    if (done) done();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // Returns 0 so that the overrides with a result can record and report success in one statement.
  int add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    return 0;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool holdExitReports_ = false;
  std::function<void()> pendingExitReports_;
};

// Errors and warnings are not overridden here, so the event lists hold only enter, exit, switch
// and other-room notices.
class Host : public KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t r) override { push("enter:" + std::to_string(r)); }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onSwitchRoom(int32_t code, const std::string& msg) override {
    push("switch:" + std::to_string(code) + ":" + msg);
  }
  void onConnectOtherRoom(const std::string& userId, int32_t code, const std::string& msg) override {
    push("connect:" + userId + ":" + std::to_string(code) + ":" + msg);
  }
  void onDisConnectOtherRoom(int32_t code, const std::string& msg) override {
    push("disconnect:" + std::to_string(code) + ":" + msg);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A remote controller that counts what the room object asks of it.
class CountingRender : public KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate>) override {}
  void clearNotifyDelegate() override { ++cleared; }
  void stop() override { ++stopped; }
  // Plain counters; the tests read them only after settle(). They belong to the fixture's two
  // renders and keep adding up when inRoom() is called again.
  int cleared = 0;
  int stopped = 0;
};

class CloudExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    old_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType, uint32_t) {
      // Keeps only the latest core. Each test has a single room object, created just below, so
      // core_ is the one it uses.
      core_ = std::make_shared<CallCore>();
      return core_;
    });
    cloud_ = KIVOCloudImpl::initInternal(KIVOCloudImpl::createQueue());
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
  }
  void TearDown() override {
    // The room object is shut down and its queued work finished before the factory is put back, as
    // the factory refers to this fixture.
    cloud_->destroyClean();
    settle();
    KIVORoomCore::SetFactory(old_);
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      cloud_->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  void onQueue(std::function<void()> f) { cloud_->_queue->Sync(std::move(f)).wait(); }
  // Puts the object in room 100 with one remote user "bob" whose main and
  // sub-stream controllers are `main_` and `sub_`.
  void inRoom() {
    // Sets the state directly instead of entering, so there is no will-terminate observer and no
    // enter event. The mutes, the stream list and the audio flag are given non-default values so
    // that an exit has something to reset. It can be called again after an exit to start another
    // stay.
    onQueue([&] {
      auto p = std::make_shared<KIVOParams>();
      p->roomId = 100;
      p->userId = "alice";
      cloud_->_param = p;
      cloud_->_roomState = 2;
      cloud_->_roomInfo->roomId = 100;
      auto bob = std::make_shared<KIVOUserInfo>();
      bob->userId = "bob";
      bob->audioMuted = 1;
      bob->mainVideoMuted = 1;
      bob->setRender(main_);
      bob->subRender = sub_;
      cloud_->_roomInfo->addUser(bob, "bob");
      cloud_->_remoteAudioMute = 1;
      cloud_->_streamsTypes = {KivoStreamTypeAudio};
      cloud_->_startedLocalAudio = true;
      cloud_->currentRole = 20;  // an anchor
      cloud_->targetRole = 20;
    });
    // Call lists start empty from here, so a test sees only what happens after the room was set
    // up.
    core_->Clear();
  }

  test::TempDir dir_;
  KIVORoomCore::Factory old_;
  std::shared_ptr<CallCore> core_;
  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("ExitHostQueue");
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<KIVOCloudImpl> cloud_;
  std::shared_ptr<CountingRender> main_ = std::make_shared<CountingRender>();
  std::shared_ptr<CountingRender> sub_ = std::make_shared<CountingRender>();
};

// The state is still 0 here, so exitRoom has no room to leave: no host event and no core call, and
// bob stays in the user list.
TEST_F(CloudExitTest, ExitOutsideARoomOnlyClearsMuteStates) {
  onQueue([&] {
    auto bob = std::make_shared<KIVOUserInfo>();
    bob->audioMuted = 1;
    bob->subVideoMuted = 2;
    cloud_->_roomInfo->addUser(bob, "bob");
    cloud_->_remoteAudioMute = 1;
    cloud_->_remoteVideoMute = 2;
  });
  core_->Clear();
  cloud_->exitRoom();
  settle();
  EXPECT_TRUE(host_->Events().empty());
  EXPECT_TRUE(core_->Calls().empty());
  onQueue([&] {
    auto bob = cloud_->_roomInfo->userForId("bob");
    // A failed assertion returns from the lambda only, which is enough to protect the lines below
    // from a null user.
    ASSERT_TRUE(bob);
    EXPECT_EQ(0, bob->audioMuted);
    EXPECT_EQ(0, bob->subVideoMuted);
    EXPECT_EQ(0, cloud_->_remoteAudioMute);
    EXPECT_EQ(0, cloud_->_remoteVideoMute);
  });
}

TEST_F(CloudExitTest, ExitLeavesAtOnceAndTellsTheHostOnceCaptureHasStopped) {
  inRoom();
  // Marks capture as still running, which holds back the exit notice until
  // onLocalAudioCaptureStopped.
  onQueue([&] { cloud_->exitedRoomFlags = KIVOCloudImpl::kExitedCaptureRunning; });
  cloud_->exitRoom();
  settle();
  // The up streams are removed before the room is left. All four types are removed although only
  // audio was listed in _streamsTypes.
  EXPECT_EQ((std::vector<std::string>{"RemoveUpStream:1", "RemoveUpStream:2", "RemoveUpStream:3",
                                      "RemoveUpStream:7", "ExitRoom"}),
            core_->Calls());
  onQueue([&] {
    // The object is already reset at this point, before the host has heard of the exit; only the
    // notice waits.
    EXPECT_EQ(0u, cloud_->_roomState);
    EXPECT_EQ(nullptr, cloud_->_param);
    EXPECT_EQ(0u, cloud_->_roomInfo->roomId);
    EXPECT_TRUE(cloud_->_roomInfo->allUsers().empty());
    EXPECT_TRUE(cloud_->_streamsTypes.empty());
    EXPECT_FALSE(cloud_->_startedLocalAudio);
    EXPECT_EQ(0, cloud_->_remoteAudioMute);
    EXPECT_EQ(0u, cloud_->_willTerminateToken);
  });
  EXPECT_EQ(1, main_->cleared);
  EXPECT_EQ(1, main_->stopped);
  EXPECT_EQ(1, sub_->stopped);
  // Capture still runs: no notice yet, not even when the core confirms.
  EXPECT_TRUE(host_->Events().empty());
  cloud_->onExitRoom(0, "");
  settle();
  EXPECT_TRUE(host_->Events().empty());
  // Reported stopped twice on purpose: the first releases the pending notice, the second must not
  // produce another.
  onQueue([&] { cloud_->onLocalAudioCaptureStopped(); });
  onQueue([&] { cloud_->onLocalAudioCaptureStopped(); });
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0"}), host_->Events());
}

TEST_F(CloudExitTest, ExitWithCaptureOffTellsAtOnceAndAKickOutGivesItsReason) {
  inRoom();
  // No capture flag is set this time, so the notice needs no further report.
  cloud_->exitRoom();
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0"}), host_->Events());
  // A second stay; the core's list is cleared, while the host's goes on, so its first entry is
  // still the exit above.
  inRoom();
  cloud_->onKickOut(1, "");
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0", "exit:1"}), host_->Events());
  // A kick-out asks nothing of the core but removes the up streams.
  EXPECT_EQ((std::vector<std::string>{"RemoveUpStream:1", "RemoveUpStream:2", "RemoveUpStream:3",
                                      "RemoveUpStream:7"}),
            core_->Calls());
}

TEST_F(CloudExitTest, AKickOutFollowingTheCoresExitReportLeavesWithItsReason) {
  // The core reports the room's end before the kick-out itself; the room
  // object waits for the core's remaining reports before it reports the
  // exit, so the kick-out runs the exit path and its reason reaches the
  // host, once.
  inRoom();
  core_->HoldExitReports();
  // With the reports held, this starts the wait and tells the host nothing yet, which lets the
  // kick-out overtake it.
  cloud_->onExitRoom(0, "");
  cloud_->onKickOut(1, "bye");
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:1"}), host_->Events());
  EXPECT_EQ(1, main_->stopped);  // the whole exit path ran
  // The held callback runs now, after the exit was already reported, and must not add a second
  // notice with reason 0.
  core_->ReleaseExitReports();
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:1"}), host_->Events());

  // A server exit without a kick-out is reported once its wait is over.
  host_->Clear();
  inRoom();
  // Needed again, because releasing also ends the hold.
  core_->HoldExitReports();
  cloud_->onExitRoom(0, "");
  settle();
  EXPECT_TRUE(host_->Events().empty());
  core_->ReleaseExitReports();
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0"}), host_->Events());
}

TEST_F(CloudExitTest, AKickOutAfterTheReportedExitDoesNotColourTheNextExit) {
  inRoom();
  // Nothing is held, so the wait is over at once and the exit is reported before the kick-out
  // arrives.
  cloud_->onExitRoom(0, "");
  settle();
  // Too late to report anything. Its reason 1 must not be stored either, or the exit of the next
  // stay would come out as "exit:1".
  cloud_->onKickOut(1, "");
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0"}), host_->Events());
  inRoom();
  cloud_->exitRoom();
  settle();
  EXPECT_EQ((std::vector<std::string>{"exit:0", "exit:0"}), host_->Events());
}

TEST_F(CloudExitTest, EnteringAnotherRoomLeavesTheOldOneQuietlyAndKeepsCapture) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = "alice";
  p->userSig = "sig";
  p->roomId = 100;
  cloud_->enterRoom(p, 0);
  settle();
  cloud_->onEnterRoom(0, "");
  settle();
  // Adds bob, the audio flag and the stream list on top of the real enter, and clears the core's
  // calls from it.
  inRoom();
  host_->Clear();
  // A copy, so that changing the room leaves the first enter's parameters alone.
  auto other = p->copy();
  other->roomId = 200;
  cloud_->enterRoom(other, 0);
  settle();
  std::vector<std::string> calls = core_->Calls();
  std::vector<std::string> expected{"RemoveUpStream:1", "RemoveUpStream:2", "RemoveUpStream:3",
                                    "RemoveUpStream:7", "ExitRoom"};
  ASSERT_GE(calls.size(), expected.size());
  // Only the first five calls are fixed: leaving comes before anything done for the new room. The
  // size check above keeps the range inside the list.
  EXPECT_EQ(expected, std::vector<std::string>(calls.begin(), calls.begin() + 5));
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "EnterRoom:200"));
  onQueue([&] {
    // Unlike a plain exit, which resets this flag, a switch keeps local audio running while the
    // old room's users go.
    EXPECT_TRUE(cloud_->_startedLocalAudio);
    EXPECT_TRUE(cloud_->_roomInfo->allUsers().empty());
  });
  cloud_->onExitRoom(0, "");  // the core's report of the old room
  settle();
  EXPECT_TRUE(host_->Events().empty());
}

TEST_F(CloudExitTest, SwitchRoomChecksTheTargetThenSendsTheRecord) {
  struct Case {
    uint32_t roomId;
    std::optional<std::string> text;
    std::string sig;
    std::string event;  // "" when the core gets the record
    std::string sent;   // "" when nothing is sent
  };
  // The cases run in order on one object and build on each other. The third is refused because
  // inRoom() put the object in room 100, the fifth because the fourth had just moved it to "abc".
  // 4294967295 means that the text id counts; it is sent as 0 next to the text. With a real number
  // such as 300 the text is ignored and sent empty.
  const Case cases[] = {
      {0, std::nullopt, "", "switch:-3301:Invalid room id", ""},
      {4294967295u, "", "", "switch:-3301:Invalid room id", ""},
      {100, std::nullopt, "", "switch:0:Switch room to the same one", ""},
      {4294967295u, "abc", "", "", "SwitchRoom:0|abc||"},
      {4294967295u, "abc", "", "switch:0:Switch room to the same one", ""},
      {300, "ignored", "sig2", "", "SwitchRoom:300||sig2|"},
  };
  inRoom();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.roomId) + "/" + c.text.value_or("(null)"));
    host_->Clear();
    core_->Clear();
    auto config = std::make_shared<KIVOSwitchRoomConfig>();
    config->roomId = c.roomId;
    config->strRoomId = c.text;
    config->userSig = c.sig;
    cloud_->switchRoom(config);
    settle();
    EXPECT_EQ(c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event},
              host_->Events());
    EXPECT_EQ(c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent},
              core_->Calls());
    // Runs for the fourth case only; the fifth names the same text but sends nothing.
    if (c.text == "abc" && !c.sent.empty()) {
      onQueue([&] {
        // The object keeps 4294967295 as its number, although the record sent to the core said 0.
        EXPECT_EQ(4294967295u, cloud_->_param->roomId);
        EXPECT_EQ(4294967295u, cloud_->_roomInfo->roomId);
        EXPECT_EQ("abc", cloud_->_strRoomId);
        EXPECT_TRUE(cloud_->_roomInfo->allUsers().empty());
      });
      // The old room's users are dropped and their renders stopped with the switch itself, without
      // waiting for an answer from the core.
      EXPECT_EQ(1, main_->stopped);
    }
  }
  onQueue([&] {
    EXPECT_EQ(300u, cloud_->_param->roomId);
    // The text id of the former room must go, or a later switch to "abc" would be taken for the
    // same room.
    EXPECT_EQ("", cloud_->_strRoomId);
    EXPECT_EQ("sig2", cloud_->_param->userSig);
  });
  // A missing configuration is answered like an invalid room id, not ignored.
  cloud_->switchRoom(nullptr);
  settle();
  EXPECT_EQ("switch:-3301:Invalid room id", host_->Events().back());
}

TEST_F(CloudExitTest, TheAudienceCannotConnectOtherRooms) {
  inRoom();
  // Set after inRoom(), which makes the user an anchor.
  onQueue([&] { cloud_->currentRole = 21; });
  // The user named in the refusal is read from the JSON text. It is taken only from a string
  // member of an object; a number, an array as root or text that is not JSON gives an empty name,
  // and the refusal is still sent.
  const std::pair<std::string, std::string> texts[] = {
      {R"({"roomId":7,"userId":"bob"})", "bob"},
      {R"({"userId":5})", ""},
      {R"([{"userId":"bob"}])", ""},
      {"not json", ""},
  };
  for (const auto& [text, userId] : texts) {
    host_->Clear();
    cloud_->connectOtherRoom(text);
    settle();
    EXPECT_EQ((std::vector<std::string>{"connect:" + userId +
                                        ":-3330:ignore connect other room,for role audience"}),
              host_->Events())
        << text;
  }
  host_->Clear();
  cloud_->disconnectOtherRoom();
  // No text at all gives no event, so the list holds just the answer to the disconnect.
  cloud_->connectOtherRoom(std::nullopt);
  settle();
  EXPECT_EQ((std::vector<std::string>{"disconnect:-3330:ignore disconnect other room,for role audience"}),
            host_->Events());
  EXPECT_TRUE(core_->Calls().empty());

  onQueue([&] { cloud_->currentRole = 20; });
  // As an anchor the text goes to the core exactly as given.
  cloud_->connectOtherRoom(std::string(R"({"userId":"bob"})"));
  cloud_->disconnectOtherRoom();
  settle();
  EXPECT_EQ((std::vector<std::string>{R"(ConnectOtherRoom:{"userId":"bob"})", "DisconnectOtherRoom"}),
            core_->Calls());
}

TEST_F(CloudExitTest, ReceiveModeAndRole) {
  // Without video the mode goes up by 1, without audio by 2, starting from 1: audio only is 2,
  // video only is 3 and neither is 4.
  const struct {
    bool audio, video;
    int32_t mode;
  } modes[] = {{true, true, 1}, {true, false, 2}, {false, true, 3}, {false, false, 4}};
  for (const auto& m : modes) {
    cloud_->setDefaultStreamRecvMode(m.audio, m.video);
    onQueue([&] { EXPECT_EQ(m.mode, cloud_->_recvMode); });
  }
  EXPECT_TRUE(core_->Calls().empty());  // used at the next enter only

  inRoom();
  cloud_->switchRole(21);
  settle();
  onQueue([&] {
    // The wish is stored at once, while the current role stays 20: the core has only been asked
    // and has not answered.
    EXPECT_EQ(21, cloud_->targetRole);
    EXPECT_EQ(20, cloud_->currentRole);
  });
  EXPECT_EQ((std::vector<std::string>{"ChangeRole:21"}), core_->Calls());
}

TEST_F(CloudExitTest, TerminationAsksTheCoreToQuitWhileObserving) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = "alice";
  p->userSig = "sig";
  p->roomId = 100;
  // A real enter is needed here, because it registers the will-terminate observer; inRoom() does
  // not.
  cloud_->enterRoom(p, 0);
  settle();
  platform::PostApplicationWillTerminate();
  auto quits = [&] {
    auto calls = core_->Calls();
    return std::count(calls.begin(), calls.end(), "requestQuitRoom:2");
  };
  // Polls for up to ten seconds instead of using settle(), and goes on as soon as exactly one quit
  // request has arrived.
  ASSERT_TRUE(test::WaitUntil([&] { return quits() == 1; }, std::chrono::seconds(10)));

  onQueue([&] { cloud_->requestQuitRoomWhenTerminated = false; });
  cloud_->onTerminate();
  EXPECT_EQ(1, quits());

  // Leaving removes the observer.
  cloud_->onEnterRoom(0, "");
  cloud_->exitRoom();
  settle();
  onQueue([&] { EXPECT_EQ(0u, cloud_->_willTerminateToken); });
}

}  // namespace
}  // namespace kivo::api
