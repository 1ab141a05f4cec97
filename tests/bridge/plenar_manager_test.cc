// The viewer manager between a fake web view, the engine wrapper over a
// fake room object, and a host listener: the page's actions, the room
// events in both directions, and the viewer's life.
#include "bridge/plenar_manager.h"

#include <json/reader.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_test_util.h"
#include "bridge/fake_cloud.h"
#include "bridge/fake_web_view.h"
#include "bridge/kivo_engine.h"
#include "bridge/plenar_log.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::bridge {
namespace {

using test::FakeCloud;
using test::FakeWebView;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Parses text with JsonCpp. Malformed JSON is a non-fatal expectation that prints the text, so the
// test goes on with whatever value the reader left.
Json::Value FromJson(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Records each host call as a text, and whether it ran on the main queue.
class RecordingHost : public PlenarStateDelegate {
 public:
  // The default turns on every bit of the set, so a host claims all methods unless a test passes a
  // narrower set.
  explicit RecordingHost(MethodSet implemented = MethodSet().set()) : implemented_(implemented) {}
  MethodSet implementedMethods() const override { return implemented_; }
  void onEnterRoom(int64_t r) override { add("enter(" + std::to_string(r) + ")"); }
  void onExitRoom(int64_t r) override { add("exit(" + std::to_string(r) + ")"); }
  // Records the extra data only as present or absent: code -1 with a detail object becomes
  // "error(-1,<message>,ext)", and the object's contents are not compared.
  void onError(int64_t c, const std::string& m, const std::optional<Json::Value>& e) override {
    add("error(" + std::to_string(c) + "," + m + "," + (e ? "ext" : "none") + ")");
  }
  void onRemoteUserEnterRoom(const std::string& u) override { add("userEnter(" + u + ")"); }
  void onRemoteUserLeaveRoom(const std::string& u, int64_t r) override {
    add("userLeave(" + u + "," + std::to_string(r) + ")");
  }
  void onFirstAudioFrame(const std::string& u) override { add("firstAudio(" + u + ")"); }
  void onNetworkQuality(const std::string& u, int64_t q) override {
    add("quality(" + u + "," + std::to_string(q) + ")");
  }
  void onExitVR() override { add("exitVR"); }

  // Returns a copy made under the lock, because the main queue may still be adding calls while the
  // test thread reads.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool allOnMain() const { return allOnMain_; }

 private:
  // Checks the thread before taking the lock. The flag goes from true to false and is not set
  // back, so one call off the main queue stays visible to the end of the test.
  void add(std::string call) {
    if (!platform::IsMainThread()) allOnMain_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  MethodSet implemented_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Atomic because allOnMain() reads it without taking mutex_.
  std::atomic<bool> allOnMain_{true};
};

// Starts each test with a viewer open on web_, an engine driving cloud_ and host_ as the listener.
// The manager and the log are process-wide shared objects, so whatever SetUp or a test sets on
// them has to be undone in TearDown.
class PlenarManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before openViewer so that the lines written while opening are captured too; the first
    // test counts them.
    console_.Install(PlenarLog::shared());
    // Has to be in place before openViewer, which makes the engine. Every engine made in a test
    // wraps the same cloud_, so one call list covers all of them.
    manager().setEngineFactoryForTesting([this]() -> std::shared_ptr<RTCEngineProtocol> {
      // Combining with the earlier value keeps a single creation off the main queue visible, even
      // if later engines are made on it.
      enginesMadeOnMain_ = enginesMadeOnMain_ && platform::IsMainThread();
      return KIVOEngine::create(FakeCloud::FactoryFor(cloud_));
    });
    manager().setViewerStateDelegate(host_);
    manager().openViewer(web_);
    // Drops the room calls made by opening, such as the log level and the delegate, so that tests
    // can compare the whole list with just what they caused.
    cloud_->ClearCalls();
  }
  // Closes the viewer while the console capture is still installed, then resets what the shared
  // manager keeps.
  void TearDown() override {
    manager().destroyViewer();
    // The factory lambda holds a raw pointer to this fixture, so it must be gone before the
    // fixture is destroyed.
    manager().setEngineFactoryForTesting(nullptr);
    // Without this a host allowed by one test could still be allowed in the next.
    manager().setAllowedOrigins({});
    test::ConsoleCapture::Uninstall(PlenarLog::shared());
  }
  static PlenarManager& manager() { return PlenarManager::shared(); }

  // Plays the room object's side on its delegate queue (the main queue).
  void Room(const std::function<void(api::KIVOCloudDelegate&)>& event) {
    // A closed or never opened viewer leaves the room without a delegate; the check below then
    // ends this helper with a failure instead of dereferencing null.
    auto delegate = cloud_->delegate();
    ASSERT_TRUE(delegate != nullptr);
    // Blocks until the event has been handled, so a test can check host and page calls right after
    // Room() returns.
    platform::DispatchQueue::Main().SyncRun([&] { event(*delegate); });
  }
  // Post() returns true when a handler is registered under the name. It says nothing about whether
  // the handler accepted the message.
  void PostAction(const std::string& json) { ASSERT_TRUE(web_->Post("Plenar", FromJson(json))); }
  // Pastes params in as raw JSON, so a test can also send a value that is not an object.
  void Enter(const std::string& params) {
    PostAction(R"({"action":"enterRoom","params":)" + params + "}");
  }
  // Cuts each script down to the listener call: "if(...){window.WQMessageListener.onExitRoom(0)}"
  // becomes "onExitRoom(0)". A script of another shape is returned whole, so a comparison shows
  // it.
  std::vector<std::string> PageCalls() {
    std::vector<std::string> calls;
    for (const auto& script : web_->Scripts()) {
      const std::string prefix = "{window.WQMessageListener.";
      // The opening brace is part of the prefix, so the two mentions of the listener inside the if
      // condition do not match.
      const size_t at = script.text.find(prefix);
      // The last -1 drops the closing brace of the guarded block.
      calls.push_back(at == std::string::npos ? script.text : script.text.substr(at + prefix.size(),
                                                 script.text.size() - at - prefix.size() - 1));
    }
    return calls;
  }
  std::vector<std::string> Logged(std::string_view text) {
    (void)PlenarLog::shared().openFilePathForTesting();
    return console_.Matching(text);
  }
  // Forgets every line logged so far (once written).
  void ClearLog() {
    (void)PlenarLog::shared().openFilePathForTesting();
    console_.Clear();
  }

  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeWebView> web_ = FakeWebView::Create();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  test::ConsoleCapture console_;
  bool enginesMadeOnMain_ = true;
};

// Relies on SetUp having opened the viewer; the test itself only looks at what that left behind.
TEST_F(PlenarManagerTest, OpeningAttachesAnEngineAndThePageChannel) {
  EXPECT_TRUE(web_->HasHandler("Plenar"));
  EXPECT_TRUE(enginesMadeOnMain_);  // the host called from the test thread
  EXPECT_EQ(1u, Logged("[API] openViewer\n").size());
  EXPECT_EQ(1u, Logged("[RTC] initialize: ").size());
}

// Runs good and bad parameters through one open viewer. A good request reaches the room and tells
// nobody yet; a bad one never reaches the room but is answered to both host and page with -900001.
TEST_F(PlenarManagerTest, EnterRequestsAreCheckedBeforeTheRoomSeesThem) {
  struct Case {
    const char* params;
    const char* enterCall;  // what the room object gets; null: refused
  };
  // Numbers and text are both accepted and surrounding white space is cut, including a no-break
  // space: " 12345 " gives 12345, 42 gives "42" and 1001.9 gives "1001". An app id of -5 becomes 0
  // and still passes. An empty userSig passes, while a missing or non-text one is refused, as is a
  // roomId of blanks.
  const std::vector<Case> cases = {
      {R"({"sdkAppId":" 12345 ","userId":42,"roomId":"1001","userSig":"x"})",
       "enterRoom(sdkAppId=12345 userId=42 strRoomId=1001 roomId=0 role=20 scene=2)"},
      {R"({"sdkAppId":"\n12345\t","userId":"u\u00a0","roomId":1001.9,"userSig":""})",
       "enterRoom(sdkAppId=12345 userId=u strRoomId=1001 roomId=0 role=20 scene=2)"},
      {R"({"sdkAppId":-5,"userId":true,"roomId":"r","userSig":"x"})",
       "enterRoom(sdkAppId=0 userId=1 strRoomId=r roomId=0 role=20 scene=2)"},
      {R"({"sdkAppId":"1","userId":"u","roomId":"   ","userSig":"x"})", nullptr},
      {R"({"sdkAppId":"1","userId":"u","roomId":"1001"})", nullptr},
      {R"({"sdkAppId":"1","userId":"u","roomId":"1001","userSig":5})", nullptr},
      {R"({"userId":"u","roomId":"1001","userSig":"x"})", nullptr},
      {R"({"sdkAppId":"1","userId":null,"roomId":"1001","userSig":"x"})", nullptr},
      {R"({"sdkAppId":"1","userId":"u","roomId":[1],"userSig":"x"})", nullptr},
      {R"({"sdkAppId":"1","userId":1e300,"roomId":"1","userSig":"x"})", nullptr},
      {R"("not an object")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    cloud_->ClearCalls();
    // Host and page records grow over the whole table, so each row is judged by the difference;
    // only the room's calls are cleared per row.
    const size_t hostBefore = host_->Calls().size();
    const size_t pageBefore = web_->Scripts().size();
    Enter(c.params);
    if (c.enterCall != nullptr) {
      // Audio is started and volume reports are switched on before the room is entered, and this
      // order is part of the check.
      EXPECT_THAT(cloud_->Calls(),
                  ElementsAre("startLocalAudio(1)", "enableAudioVolumeEvaluation(2000)", c.enterCall));
      // Success is not announced here. Host and page hear of it when the room object itself
      // reports onEnterRoom.
      EXPECT_EQ(hostBefore, host_->Calls().size());
      EXPECT_EQ(pageBefore, web_->Scripts().size());
    } else {
      EXPECT_THAT(cloud_->Calls(), IsEmpty());
      ASSERT_EQ(hostBefore + 1, host_->Calls().size());
      EXPECT_EQ("enter(-900001)", host_->Calls().back());
      ASSERT_EQ(pageBefore + 1, web_->Scripts().size());
      EXPECT_EQ("onEnterRoom(-900001)", PageCalls().back());
    }
  }
  // Eight of the eleven rows have no enterCall, and each of those writes one line at each of the
  // three stages.
  EXPECT_EQ(8u, Logged("[Web->SDK] enterRoom rejected: missing or invalid "
                       "sdkAppId/userId/roomId/userSig\n").size());
  EXPECT_EQ(8u, Logged("[RTC] enterRoom invalid params: notify onEnterRoom(-900001)\n").size());
  EXPECT_EQ(8u, Logged("[SDK->App] onEnterRoom(-900001)\n").size());
  EXPECT_TRUE(host_->allOnMain());
}

// The user id is stored only for a request that passes the checks. The second request names "43"
// but has no userSig, so "42" stays.
TEST_F(PlenarManagerTest, RefusedEnterKeepsTheLastEnteredUser) {
  Enter(R"({"sdkAppId":"1","userId":"42","roomId":"1001","userSig":"x"})");
  EXPECT_EQ(std::optional<std::string>("42"), manager().lastEnteredRoomUserIdForTesting());
  Enter(R"({"sdkAppId":"1","userId":"43","roomId":"1001"})");
  EXPECT_EQ(std::optional<std::string>("42"), manager().lastEnteredRoomUserIdForTesting());
}

// The host gets exit(0) twice for one page exit: first when the page asks, then when the room
// confirms. The page is told only at the confirmation.
TEST_F(PlenarManagerTest, PageExitTellsTheHostAtOnceAndAgainWhenTheRoomReportsIt) {
  Enter(R"({"sdkAppId":"1","userId":"42","roomId":"1001","userSig":"x"})");
  cloud_->ClearCalls();
  PostAction(R"({"action":"exitRoom"})");
  EXPECT_THAT(cloud_->Calls(), ElementsAre("stopLocalAudio", "exitRoom"));
  EXPECT_THAT(host_->Calls(), ElementsAre("exit(0)"));
  EXPECT_THAT(PageCalls(), IsEmpty());
  // The stored user id is cleared by the request itself, without waiting for the room's answer.
  EXPECT_EQ(std::nullopt, manager().lastEnteredRoomUserIdForTesting());

  Room([](api::KIVOCloudDelegate& d) { d.onExitRoom(0); });
  EXPECT_THAT(host_->Calls(), ElementsAre("exit(0)", "exit(0)"));
  EXPECT_THAT(PageCalls(), ElementsAre("onExitRoom(0)"));
  // One room callback but two host lines, because the first host call came from the page's request
  // and not from the room.
  EXPECT_EQ(1u, Logged("[RTC-CB] onExitRoom(0)\n").size());
  EXPECT_EQ(2u, Logged("[SDK->App] onExitRoom(0)\n").size());
}

// Shows the values as the room receives them. A mute of 1 counts as true and the text "+1" as
// route 1, while route 2 arrives as 0.
TEST_F(PlenarManagerTest, OtherPageActions) {
  PostAction(R"({"action":"muteLocalAudio","params":{"mute":1}})");
  PostAction(R"({"action":"setAudioRoute","params":{"route":"+1"}})");
  PostAction(R"({"action":"setAudioRoute","params":{"route":2}})");
  PostAction(R"({"action":"onExitVr"})");
  EXPECT_THAT(cloud_->Calls(), ElementsAre("muteLocalAudio(true)", "setAudioRoute(1)", "setAudioRoute(0)"));
  EXPECT_THAT(host_->Calls(), ElementsAre("exitVR"));
  EXPECT_EQ(1u, Logged("[Web->SDK] onExitVr from Web\n").size());
  EXPECT_EQ(1u, Logged("[SDK->App] onExitVR()\n").size());
}

// Sends room events down both paths. The page gets strings as escaped script literals, the host
// gets the raw bytes, and some events end in the log.
TEST_F(PlenarManagerTest, RoomEventsReachThePageAndTheHost) {
  Enter(R"({"sdkAppId":"1","userId":"42","roomId":"1001","userSig":"x"})");
  // Holds a quote, a backslash, a slash, a newline and the line separator U+2028, the characters
  // most likely to break a script literal.
  const std::string peer = "peer\"\\/\n\xE2\x80\xA8";
  json::Object ext;
  ext["detail"] = json::Value("d");
  Room([&](api::KIVOCloudDelegate& d) {
    d.onEnterRoom(350);
    d.onRemoteUserEnterRoom(peer);
    d.onFirstAudioFrame(peer);
    // The extra object reaches the host but not the page, whose onError carries just the code and
    // the message.
    d.onError(-1, "it \"failed\"", ext);
    d.onRemoteUserLeaveRoom(peer, 1);
    // This event and the three after it have no page or host call; the exact lists below would
    // fail if one appeared, and their log lines are checked separately.
    d.onWarning(1104, "w", json::Object());
    d.onUserAudioAvailable(peer, true);
    d.onConnectionLost();
    d.onMicDidReady();
  });
  // Built from three pieces because a raw string would keep \xE2 as four characters. The separator
  // stays unescaped in the expected literal.
  const std::string literal = R"("peer\"\\\/\n)" "\xE2\x80\xA8" R"(")";
  EXPECT_THAT(PageCalls(),
              ElementsAre("onEnterRoom(350)", "onRemoteUserEnterRoom(" + literal + ")",
                          "onFirstAudioFrame(" + literal + ")", R"(onError(-1, "it \"failed\""))",
                          "onRemoteUserLeaveRoom(" + literal + ", 1)"));
  EXPECT_THAT(host_->Calls(),
              ElementsAre("enter(350)", "userEnter(" + peer + ")", "firstAudio(" + peer + ")",
                          "error(-1,it \"failed\",ext)", "userLeave(" + peer + ",1)"));
  EXPECT_EQ(1u, Logged("[RTC-CB] onWarning(1104, w)\n").size());
  EXPECT_EQ(1u, Logged("[RTC-CB] onUserAudioAvailable(" + peer + ", true)\n").size());
  EXPECT_EQ(1u, Logged("[RTC-CB] onConnectionLost\n").size());
  EXPECT_EQ(1u, Logged("[RTC-CB] onMicDidReady\n").size());
  EXPECT_EQ(1u, Logged("[SDK->App] onRemoteUserLeaveRoom(" + peer + ", reason=1)\n").size());
  EXPECT_TRUE(host_->allOnMain());
}

// The room reports the local user with an empty id. The page gets the stored entered user id in
// its place, while the host gets the empty id as it came.
TEST_F(PlenarManagerTest, LocalQualityGoesToThePageUnderTheEnteredUser) {
  auto quality = [](std::optional<std::string> id, int64_t q) {
    auto info = std::make_shared<api::KIVOQualityInfo>();
    info->userId = std::move(id);
    info->quality = q;
    return info;
  };
  // Before any enter the local id is empty on both sides.
  Room([&](api::KIVOCloudDelegate& d) { d.onNetworkQuality(quality(std::nullopt, 1), {}); });
  Enter(R"({"sdkAppId":"1","userId":42,"roomId":"1001","userSig":"x"})");
  Room([&](api::KIVOCloudDelegate& d) {
    // The first argument is the local user, the list holds the remote ones. Their calls come out
    // in that order.
    d.onNetworkQuality(quality("", 2), {quality(" peer\n", 3)});
  });
  EXPECT_THAT(PageCalls(), ElementsAre(R"(onNetworkQuality("", 1))", R"(onNetworkQuality("42", 2))",
                                       R"(onNetworkQuality("peer", 3))"));
  // The host's ids are not trimmed either: " peer\n" arrives whole, where the page gets "peer".
  EXPECT_THAT(host_->Calls(), ElementsAre("quality(,1)", "quality(,2)", "quality( peer\n,3)"));
  EXPECT_EQ(1u, Logged("[SDK->App] onNetworkQuality(, quality=2)\n").size());
}

// Calls the delegate directly from a worker thread, unlike Room(), to check that the manager
// itself moves the work to the main queue and keeps its order.
TEST_F(PlenarManagerTest, EventsFromAnotherThreadReachTheHostOnTheMainQueueInOrder) {
  auto delegate = cloud_->delegate();
  ASSERT_TRUE(delegate != nullptr);
  std::thread roomQueue([&] {
    for (int i = 0; i < 20; ++i) delegate->onEnterRoom(i);
  });
  // Joining shows that the events were handed over, not that the main queue has run them, hence
  // the waits below.
  roomQueue.join();
  // Has to stop the test on failure, since the loop below indexes twenty entries.
  ASSERT_TRUE(test::WaitUntil([&] { return host_->Calls().size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ("enter(" + std::to_string(i) + ")", host_->Calls()[i]);
  EXPECT_TRUE(host_->allOnMain());
  // Waited for separately, because the page scripts need not be finished when the last host call
  // is.
  ASSERT_TRUE(test::WaitUntil([&] { return web_->Scripts().size() == 20; }));
  for (const auto& script : web_->Scripts()) EXPECT_TRUE(script.onMainQueue);
}

// Events are logged before the manager looks at whether the host implements the method, so the
// line appears even when no call follows.
TEST_F(PlenarManagerTest, HostMethodsItLacksAreSkippedAfterTheirLine) {
  // The enum value is the bit index, so this host claims onExitRoom and nothing else.
  PlenarStateDelegate::MethodSet onlyExit;
  onlyExit.set(static_cast<size_t>(PlenarStateDelegate::Method::kOnExitRoom));
  auto partial = std::make_shared<RecordingHost>(onlyExit);
  manager().setViewerStateDelegate(partial);
  Room([](api::KIVOCloudDelegate& d) {
    d.onEnterRoom(1);
    d.onExitRoom(0);
  });
  EXPECT_THAT(partial->Calls(), ElementsAre("exit(0)"));
  EXPECT_EQ(1u, Logged("[SDK->App] onEnterRoom(1)\n").size());
  // A released host: the line only.
  partial.reset();
  Room([](api::KIVOCloudDelegate& d) { d.onEnterRoom(2); });
  EXPECT_EQ(1u, Logged("[SDK->App] onEnterRoom(2)\n").size());
}

// Both engines drive the same cloud_, so its one call list shows that the old engine is fully
// taken down before the new one is set up.
TEST_F(PlenarManagerTest, ASecondViewerClosesTheFirstCompletely) {
  auto second = FakeWebView::Create("fake-view-2");
  // Removes SetUp's own openViewer and registration lines, which would otherwise head the list
  // compared below.
  ClearLog();
  manager().openViewer(second);
  EXPECT_THAT(cloud_->Calls(),
              ElementsAre("stopLocalAudio", "exitRoom", "setDelegate(none)", "destroySharedIntance",
                          "setLogLevel(6)", "setDelegate(set)"));
  EXPECT_FALSE(web_->HasHandler("Plenar"));
  EXPECT_TRUE(second->HasHandler("Plenar"));
  // "openViewer", then the whole close, then the new channel.
  std::vector<std::string> api;
  // Cuts off whatever the log puts before the tag, so the lines can be compared exactly.
  for (const std::string& line : Logged("[API] ")) api.push_back(line.substr(line.find("[API] ")));
  EXPECT_THAT(api, ElementsAre("[API] openViewer\n\n", "[API] destroyViewer\n\n",
                               "[API] removeScriptMessageHandler: Plenar\n\n",
                               "[API] registerScriptMessageHandler: Plenar\n\n"));
}

// The first destroyViewer ends the fixture's viewer. The second, after both records are cleared,
// is the one under test, and TearDown makes a third.
TEST_F(PlenarManagerTest, DestroyingAClosedViewerOnlyLogsAndClosesTheLog) {
  manager().destroyViewer();
  cloud_->ClearCalls();
  ClearLog();
  manager().destroyViewer();
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
  // Read without flushing the log first, so the line has to be written by the time destroyViewer
  // returns.
  EXPECT_THAT(console_.Lines(), ElementsAre(HasSubstr("[API] destroyViewer\n")));
  // An empty path means that no log file is open.
  EXPECT_EQ("", PlenarLog::shared().openFilePathForTesting());
  // Page actions and volumes of a closed viewer reach nothing.
  manager().setAudioCaptureVolume(80);
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
  // The volume call is still logged although there is no engine left to take it.
  EXPECT_EQ(1u, Logged("[API] setAudioCaptureVolume(80)\n").size());
}

// No clamping on the way: 150 and -3 reach the room as given.
TEST_F(PlenarManagerTest, VolumesPassUnchanged) {
  manager().setAudioCaptureVolume(150);
  manager().setAudioPlayoutVolume(-3);
  EXPECT_THAT(cloud_->Calls(), ElementsAre("setAudioCaptureVolume(150)", "setAudioPlayoutVolume(-3)"));
  EXPECT_EQ(1u, Logged("[API] setAudioPlayoutVolume(-3)\n").size());
}

// Sends the same message twice from a frame of another origin, before and after its host is
// allowed.
TEST_F(PlenarManagerTest, AllowListWidensTheSenderCheckOnly) {
  const std::string enter =
      R"({"action":"enterRoom","params":{"sdkAppId":"1","userId":"u","roomId":"1","userSig":"x"}})";
  ASSERT_TRUE(web_->Post("Plenar", FromJson(enter), FakeWebView::SubFrame({"https", "partner.example", 443})));
  EXPECT_THAT(cloud_->Calls(), IsEmpty());
  // A refused sender gets no onEnterRoom(-900001) either, unlike a request with bad parameters
  // from an accepted frame.
  EXPECT_THAT(host_->Calls(), IsEmpty());
  manager().setAllowedOrigins({"partner.example"});
  ASSERT_TRUE(web_->Post("Plenar", FromJson(enter), FakeWebView::SubFrame({"https", "partner.example", 443})));
  // Matched loosely because the audio calls made before entering are in the list as well.
  EXPECT_THAT(cloud_->Calls(), Contains(HasSubstr("enterRoom(")));
}

// Covers a whole enter, from the page message to the room's answer, and searches all captured
// lines together.
TEST_F(PlenarManagerTest, TheSignatureAppearsInNoLine) {
  Enter(R"({"sdkAppId":"1","userId":"42","roomId":"1001","userSig":"sig-abcdefgh"})");
  Room([](api::KIVOCloudDelegate& d) { d.onEnterRoom(10); });
  (void)Logged("");
  EXPECT_THAT(console_.All(), Not(HasSubstr("sig-abcdefgh")));
  // The signature has 12 characters. Without this check the one above would also pass if nothing
  // had been logged.
  EXPECT_THAT(console_.All(), HasSubstr("<len:12>"));
}

}  // namespace
}  // namespace kivo::bridge
