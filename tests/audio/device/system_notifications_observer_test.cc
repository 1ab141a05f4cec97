// The route and lifelong observers on the virtual session, with their
// delegate queue on a manual clock: subscription lifetime, the 2 s status
// tick, the route-change report (2030 JSON and recorder events),
// interruptions, application activity, the run helpers and bad notices.
#include "audio/device/system_notifications_observer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/system_text_util.h"
#include "audio/engine/audio_event_codes.h"
#include "base/log/zvc_log.h"
#include "base/loop/log_line_recorder.h"
#include "base/loop/message_loop.h"
#include "base/loop/message_loop_test_clock.h"
#include "device_test_util.h"
#include "platform/application.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using kivo::test::FlushLoop;
using kivo::test::LoopTestClock;
using kivo::test::WaitUntil;
using Details = AudioHardwareSystemNotificationsCallback::RouteChangeDetails;

// Records what the manager would be handed and answers with `result`.
struct FakeRouteCallback : AudioHardwareSystemNotificationsCallback {
  // A null pointer is stored as empty details, so the number of calls stays right even when
  // nothing is passed. The lock is needed because the observer calls in from its queue while the
  // test thread reads.
  DeviceErrorApple OnRouteChanged(const Details* d) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(d ? *d : Details{});
    return result;
  }
  // Returns a copy taken under the lock, so a test can go through it while the queue is free to
  // add more.
  std::vector<Details> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Details> calls;
  // Holds success unless a test replaces it. A failure set here must show up in the text of the
  // 2030 report.
  DeviceErrorApple result;
};

// The JSON starts right after this text. As it is an array, sizeof also counts the closing null
// character, hence the "- 1" wherever the prefix is cut off.
constexpr char k2030Prefix[] = "audio|Event|local|AudioDevice: current play device changed ";

// The loop runs on its own thread but takes its time from the manual clock, so the periodic tick
// and delayed blocks come due only when a test advances that clock.
class ObserverTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    loop = MessageLoop::CreateWithClockForTesting("ObserverLoop", clock.Source());
  }
  void TearDown() override {
    // The observers go first, while their queue and the virtual session still exist. Quitting the
    // loop comes next, and the base fixture is taken down last.
    route.reset();
    lifelong.reset();
    loop->Quit();
    DeviceTest::TearDown();
  }
  // Creates the observer without starting it. Tests can thus count subscriptions or change the
  // session before the first start call.
  void MakeRouteObserver() {
    route = AudioHardwareSystemNotificationsObserver::Create(loop);
    route->setCallback(&callback);
  }
  // Every notice posted so far delivered and handled on the queue.
  void Settle() {
    // The order matters: delivering a notice is what puts work on the loop, so a flush done before
    // the session is idle could miss that work.
    session().WaitIdle();
    ASSERT_TRUE(FlushLoop(*loop));
  }
  void Advance(int64_t ms) {
    clock.AdvanceMs(ms);
    // Handling one task may post another, so the loop is flushed several times before the test
    // looks at the results.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FlushLoop(*loop));
  }
  // The JSON of the only 2030 event.
  Json::Value Only2030() {
    // The count check does not end the function, so the empty case needs its own return before the
    // first report is read.
    auto reports = events->WithCode(kAudioEventPlayDeviceChanged);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return {};
    const std::string& msg = reports[0].msg;
    // Searching backwards from position 0 can match only at the start, which makes this a "begins
    // with" test.
    EXPECT_EQ(msg.rfind(k2030Prefix, 0), 0u) << msg;
    Json::Value root;
    Json::CharReaderBuilder builder;
    // Strict mode refuses loose JSON such as comments, so a badly escaped port name in the report
    // makes the parse fail instead of slipping through.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string json = msg.substr(sizeof(k2030Prefix) - 1);
    EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors)) << json;
    return root;
  }
  // Posts a route-change notice as the platform would, or a malformed one.
  static void PostRouteChange(P::NotificationUserInfo info) {
    // Goes straight to the notification center. The virtual session's own route stays as it is, so
    // only the notice's content claims a change.
    P::NotificationCenter::Default().Post(P::AVAudioSessionRouteChangeNotification, std::move(info));
  }
  // Copies the current route and swaps in a single output. Used as the previous route, it makes
  // the output look changed while the inputs stay equal, so the report has no capture part.
  static P::AVAudioSessionRouteDescription RouteWithOutput(const std::string& port) {
    P::AVAudioSessionRouteDescription r = P::VirtualAudioSession::sharedInstance().currentRoute();
    r.outputs = {{port, "x"}};
    return r;
  }

  // Declared before the loop that reads it, so it is destroyed after the loop.
  LoopTestClock clock;
  std::shared_ptr<MessageLoop> loop;
  // The observer is given a plain pointer to this member. It is declared before the observer and
  // therefore outlives it.
  FakeRouteCallback callback;
  std::shared_ptr<AudioHardwareSystemNotificationsObserver> route;
  std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> lifelong;
};

// --- Subscription and status tick

TEST_F(ObserverTest, FirstStartedSideSubscribesAndLastStoppedSideEndsIt) {
  MakeRouteObserver();
  // Counted after creation but before any start, so the difference shows what starting adds.
  const size_t base = P::NotificationCenter::Default().ObserverCount();
  route->startCaptureObservation(nullptr);
  route->startPlayObservation(nullptr);
  EXPECT_EQ(P::NotificationCenter::Default().ObserverCount(), base + 1);
  EXPECT_TRUE(route->isObserving());
  // The first tick needs no clock movement; flushing the queue is enough to run it.
  ASSERT_TRUE(FlushLoop(*loop));
  EXPECT_EQ(events->WithCode(kAudioEventSetHardwarePlayVolume).size(), 1u);  // one timer, one first tick

  route->stopCaptureObservation();
  EXPECT_TRUE(route->isObserving());
  // A tick reports the volume only when it changed. Without a new value here, a silent tick could
  // not be told from a stopped timer.
  session().SetOutputVolume(0.25f);
  Advance(2000);
  EXPECT_EQ(events->WithCode(kAudioEventSetHardwarePlayVolume).size(), 2u);

  route->stopPlayObservation();
  EXPECT_FALSE(route->isObserving());
  EXPECT_EQ(P::NotificationCenter::Default().ObserverCount(), base);
  // Again a new volume, so a timer still alive would have something to report during the 4000 ms,
  // which cover two periods.
  session().SetOutputVolume(0.75f);
  Advance(4000);
  EXPECT_EQ(events->WithCode(kAudioEventSetHardwarePlayVolume).size(), 2u);  // the timer is gone

  // A real route change after the last stop must not reach the callback.
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kWiredHeadset);
  Settle();
  EXPECT_TRUE(callback.Calls().empty());
}

TEST_F(ObserverTest, StartingTheOnlySideAgainKeepsOneSubscriptionAndTimer) {
  MakeRouteObserver();
  const size_t base = P::NotificationCenter::Default().ObserverCount();
  route->startCaptureObservation(nullptr);
  // The same side is started twice. The second start must neither add a subscription nor count as
  // a second side.
  route->startCaptureObservation(nullptr);
  EXPECT_EQ(P::NotificationCenter::Default().ObserverCount(), base + 1);
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kWiredHeadset);
  Settle();
  // A doubled subscription would deliver this one plug notice twice.
  EXPECT_EQ(callback.Calls().size(), 1u);
  session().SetOtherAudioPlaying(true);
  Advance(2000);
  EXPECT_EQ(events->WithCode(kAudioEventOtherAppStartPlaying).size(), 1u);
}

TEST_F(ObserverTest, StatusTickReportsChangesOnlyAndStoresTheState) {
  // This category and mode route the output to the receiver, so the first tick should find the
  // earpiece and VOIP mode.
  ASSERT_TRUE(session().setCategoryMode(P::AVAudioSessionCategoryPlayAndRecord, P::AVAudioSessionModeVoiceChat, 0,
                                        nullptr));
  MakeRouteObserver();
  route->startPlayObservation(nullptr);
  ASSERT_TRUE(FlushLoop(*loop));
  // The first tick runs at once: a non-zero volume is news.
  auto volume = events->WithCode(kAudioEventSetHardwarePlayVolume);
  ASSERT_EQ(volume.size(), 1u);
  EXPECT_EQ(volume[0].msg, std::string(kAudioTagEventLocal) + "AudioDevice: set hardware(system) play volume 50");
  EXPECT_EQ(route->playHardwareVolume(), 50);
  EXPECT_TRUE(route->isInVOIPMode());
  EXPECT_EQ(route->playDeviceType(), kDeviceEarPhone);
  EXPECT_FALSE(route->isOtherAPPPlaying());
  // The stored flag starts as "not playing", so finding no other audio is no change and gives no
  // event.
  EXPECT_TRUE(events->WithCode(kAudioEventOtherAppStartPlaying).empty());

  // Both changes fall between two ticks. The other-audio flag is noticed by the tick, so no event
  // may appear before it runs.
  session().SetOtherAudioPlaying(true);
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kWiredHeadset);
  Settle();
  // Stops 1 ms short of the 2 s period; the next single millisecond makes the tick due. Together
  // they pin the period exactly.
  Advance(1999);
  EXPECT_TRUE(events->WithCode(kAudioEventOtherAppStartPlaying).empty());
  Advance(1);
  auto start = events->WithCode(kAudioEventOtherAppStartPlaying);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].msg, std::string(kAudioTagEventLocal) + "AudioDevice: other app start playing(iOS) ");
  EXPECT_TRUE(route->isOtherAPPPlaying());
  EXPECT_EQ(route->playDeviceType(), kDeviceWiredHeadSet);
  EXPECT_EQ(events->WithCode(kAudioEventSetHardwarePlayVolume).size(), 1u);  // unchanged volume: silent

  // The flag goes back, and one more full period must report the stop under its own event code.
  session().SetOtherAudioPlaying(false);
  Advance(2000);
  auto stop = events->WithCode(kAudioEventOtherAppStopPlaying);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].msg, std::string(kAudioTagEventLocal) + "AudioDevice: other app stop playing(iOS) ");
}

// --- Route-change report

TEST_F(ObserverTest, WiredHeadsetPlugReportsJsonAndRecords1001) {
  MakeRouteObserver();
  route->startCaptureObservation(nullptr);
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kWiredHeadset);
  Settle();

  auto calls = callback.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Reason 1 is the value the report below prints as NewDeviceAvailable.
  EXPECT_EQ(calls[0].reason, 1u);
  EXPECT_TRUE(calls[0].has_new_output_port_type);
  // The callback gets the full port constant, while the report text shows the name without its
  // common prefix.
  EXPECT_EQ(calls[0].new_output_port_type, P::AVAudioSessionPortHeadphones);

  const std::string msg = events->WithCode(kAudioEventPlayDeviceChanged).at(0).msg;
  // The headset brings its own microphone, so the text has a capture part as well. The whole
  // string is compared, which also fixes the order of the keys and the absence of spaces between
  // them.
  EXPECT_EQ(msg.substr(sizeof(k2030Prefix) - 1),
            "{\"info\":\"device change, play device change from [BuiltInSpeaker] to [Headphones], capture device "
            "change from [BuiltInMic] to [HeadsetMic], reason [NewDeviceAvailable]\",\"isChangedToHeadset\":true}");
  EXPECT_TRUE(Only2030()["isChangedToHeadset"].asBool());

  // Settle covers the session and the loop but does not promise that the recorder has its message
  // yet, so the test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return !recorder->Msgs().empty(); }));
  auto msgs = recorder->Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  // Event 1001 stands for the wired headset. Its parameter is 1 when the device arrives and 0 when
  // it leaves.
  EXPECT_EQ(msgs[0].event_id(), 1001u);
  EXPECT_EQ(msgs[0].uint32_param1(), 1u);
}

TEST_F(ObserverTest, BluetoothLeavingForTheSpeakerRecords1002WithZero) {
  // Plugged in and delivered before the observer exists, so the unplug is the one change it sees.
  session().PlugOutput(P::VirtualAudioSession::OutputKind::kBluetoothHeadset);
  session().WaitIdle();
  MakeRouteObserver();
  route->startPlayObservation(nullptr);
  session().Unplug();
  Settle();
  Json::Value report = Only2030();
  // The input is the same before and after, so the text names only the play device.
  EXPECT_EQ(report["info"].asString(),
            "device change, play device change from [BluetoothA2DP] to [BuiltInSpeaker], reason "
            "[OldDeviceUnavailable]");
  EXPECT_FALSE(report["isChangedToHeadset"].asBool());
  ASSERT_TRUE(report.isMember("isChangedToHeadset"));
  ASSERT_TRUE(WaitUntil([&] { return !recorder->Msgs().empty(); }));
  auto msgs = recorder->Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  // Bluetooth has its own event, 1002, and the parameter 0 marks the device as gone.
  EXPECT_EQ(msgs[0].event_id(), 1002u);
  EXPECT_EQ(msgs[0].uint32_param1(), 0u);
}

TEST_F(ObserverTest, FailedHandlingAndNonPlugReasonsAreReportedWithoutHeadsetKey) {
  // The error is returned by the callback, so the report must carry both the route change and the
  // failure to handle it.
  callback.result = DeviceErrorApple(-50, "override failed");
  MakeRouteObserver();
  route->startPlayObservation(nullptr);
  // Changing the category moves the output from the speaker to the receiver. The ports differ, so
  // a report follows although no device was plugged in or removed.
  ASSERT_TRUE(session().setCategory(P::AVAudioSessionCategoryPlayAndRecord, nullptr));  // reason 3
  Settle();
  Json::Value report = Only2030();
  EXPECT_EQ(report["info"].asString(),
            "device change, play device change from [BuiltInSpeaker] to [BuiltInReceiver], reason "
            "[CategoryChange], but failed to handle it, override failed[error:-50]");
  // The headset key and the recorder event belong to a device arriving or leaving. A category
  // change gets neither.
  EXPECT_FALSE(report.isMember("isChangedToHeadset"));
  EXPECT_TRUE(recorder->Msgs().empty());
}

TEST_F(ObserverTest, ChangeWithoutPortChangeIsHandledButNotReported) {
  MakeRouteObserver();
  route->startPlayObservation(nullptr);
  // The previous route equals the current one, so the notice gives a reason but no difference in
  // ports.
  PostRouteChange({{P::AVAudioSessionRouteChangeReasonKey, uint64_t{4}},
                   {P::AVAudioSessionRouteChangePreviousRouteKey, session().currentRoute()}});
  Settle();
  auto calls = callback.Calls();
  // The callback still has to run, since handling a notice does not depend on a port change. It is
  // told through the flag that there is no new output port.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].reason, 4u);
  EXPECT_FALSE(calls[0].has_new_output_port_type);
  EXPECT_TRUE(events->WithCode(kAudioEventPlayDeviceChanged).empty());
}

// Malformed or unusual notices: logged, classified or named as the rules
// say, never a crash.
TEST_F(ObserverTest, UnusualRouteChangeNoticesAreHandledSafely) {
  struct Case {
    const char* name;
    P::NotificationUserInfo info;
    uint64_t reason;             // what the callback sees
    bool reported;               // a 2030 event follows
    std::string info_tail;       // end of the report's text
    int recorded;                // recorder event id, 0 none
  };
  // Equal to the current route through the whole test, so a case that uses it as the previous
  // route shows no change.
  const auto speaker = session().currentRoute();
  // The reason counts only when stored as uint64_t: the plain int 2 reaches the callback as 0 and
  // prints as Unknown. A number without a name, even the largest one, is passed on unchanged.
  // Without a usable previous route the callback still runs, but there is nothing to compare and
  // no report. The last port name holds a quote and a brace to test the JSON escaping.
  const std::vector<Case> cases = {
      {"no reason key", {{P::AVAudioSessionRouteChangePreviousRouteKey, speaker}}, 0, false, "", 0},
      {"reason of another type",
       {{P::AVAudioSessionRouteChangeReasonKey, 2},
        {P::AVAudioSessionRouteChangePreviousRouteKey, RouteWithOutput("X")}},
       0, true, "reason [Unknown]", 0},
      {"reason 5",
       {{P::AVAudioSessionRouteChangeReasonKey, uint64_t{5}},
        {P::AVAudioSessionRouteChangePreviousRouteKey, RouteWithOutput(P::AVAudioSessionPortHDMI)}},
       5, true, "reason [Unknown]", 0},
      {"reason beyond any table",
       {{P::AVAudioSessionRouteChangeReasonKey, ~uint64_t{0}},
        {P::AVAudioSessionRouteChangePreviousRouteKey, RouteWithOutput(P::AVAudioSessionPortHDMI)}},
       ~uint64_t{0}, true, "reason [Unknown]", 0},
      {"no previous route", {{P::AVAudioSessionRouteChangeReasonKey, uint64_t{2}}}, 2, false, "", 0},
      {"previous route of another type",
       {{P::AVAudioSessionRouteChangeReasonKey, uint64_t{2}},
        {P::AVAudioSessionRouteChangePreviousRouteKey, std::string("Headphones")}},
       2, false, "", 0},
      // A port type never seen before counts as a wired headset.
      {"unknown port text left",
       {{P::AVAudioSessionRouteChangeReasonKey, uint64_t{2}},
        {P::AVAudioSessionRouteChangePreviousRouteKey, RouteWithOutput("AVAudioSessionPortFutureThing\"}")}},
       2, true, "from [FutureThing\"}] to [BuiltInSpeaker], reason [OldDeviceUnavailable]", 1001},
  };
  MakeRouteObserver();
  route->startPlayObservation(nullptr);
  // Lets the first status tick finish, so its volume event is not mixed into the first case.
  ASSERT_TRUE(FlushLoop(*loop));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events->Clear();
    callback.calls.clear();
    // The event list is cleared for each case but the recorder is not, so its growth is measured
    // against this count.
    const size_t recorded_before = recorder->Msgs().size();
    PostRouteChange(c.info);
    Settle();
    auto calls = callback.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].reason, c.reason);
    auto reports = events->WithCode(kAudioEventPlayDeviceChanged);
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      const std::string text = Only2030()["info"].asString();
      // Compares just the end of the text. The std::min keeps the start position from wrapping
      // below zero when the text is shorter than the expected tail.
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.info_tail.size())), c.info_tail);
    }
    if (c.recorded != 0) {
      ASSERT_TRUE(WaitUntil([&] { return recorder->Msgs().size() > recorded_before; }));
      EXPECT_EQ(recorder->Msgs().back().event_id(), static_cast<uint32_t>(c.recorded));
      // The recorded case has reason 2, a device leaving, hence the 0.
      EXPECT_EQ(recorder->Msgs().back().uint32_param1(), 0u);
    } else {
      EXPECT_EQ(recorder->Msgs().size(), recorded_before);
    }
  }
}

// --- Lifelong observer

struct FakeDelegate : AudioHardwareSystemNotificationsLifelongObserverDelegate {
  // Keeps the argument of each call, so a test can check how often the delegate was called as well
  // as what it was told. The tests read the list after flushing the queue that makes the calls.
  DeviceErrorApple onInterruption(bool interrupted) override {
    args.push_back(interrupted);
    return result;
  }
  std::vector<bool> args;
  DeviceErrorApple result;
};

TEST_F(ObserverTest, InterruptionBeginsAndEndsThroughTheDelegate) {
  // The lifelong observer has no start call; it listens from its creation on.
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  auto delegate = std::make_shared<FakeDelegate>();
  // A failed restart is used because its text must end up in the resume event.
  delegate->result = DeviceErrorApple(-1, "restart failed");
  lifelong->setDelegate(delegate);

  session().BeginInterruption();
  // Waiting for the session is enough here: the flag and the event for the beginning are set as
  // the notice is delivered, without a turn of the queue.
  session().WaitIdle();
  EXPECT_TRUE(lifelong->isInterrupted());
  auto began = events->WithCode(kAudioEventInterrupted);
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(began[0].msg, std::string(kAudioTagEventLocal) + "AudioDevice: interrupted by other app or system ");

  session().EndInterruption();
  // The end is different, as the delegate is called on the queue, so the loop must be flushed too.
  Settle();
  EXPECT_FALSE(lifelong->isInterrupted());
  // A single false means that the delegate heard about the end only. The beginning is recorded by
  // the observer without asking it.
  EXPECT_EQ(delegate->args, std::vector<bool>{false});
  auto ended = events->WithCode(kAudioEventResumeFromInterruption);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].msg,
            std::string(kAudioTagEventLocal) + "AudioDevice: resume from interruption restart failed[error:-1]");
}

TEST_F(ObserverTest, InterruptionEndWithoutDelegateOnlyClearsTheFlag) {
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  auto released = std::make_shared<FakeDelegate>();
  lifelong->setDelegate(released);
  // The observer does not own its delegate, so releasing it here leaves the observer with none.
  released.reset();
  session().BeginInterruption();
  session().EndInterruption();
  Settle();
  // The flag must clear even with nobody to resume the audio. The resume event reports the
  // delegate's result, so it is left out.
  EXPECT_FALSE(lifelong->isInterrupted());
  EXPECT_TRUE(events->WithCode(kAudioEventResumeFromInterruption).empty());
}

TEST_F(ObserverTest, InterruptionNoticesOfUnknownShapeAreIgnored) {
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  auto delegate = std::make_shared<FakeDelegate>();
  lifelong->setDelegate(delegate);
  // The test starts inside an interruption. If one of the bad notices were taken for an end, the
  // flag would drop and show it.
  session().BeginInterruption();
  session().WaitIdle();
  // Removes the event of the real beginning, so the final check can demand that nothing was
  // reported.
  events->Clear();
  const std::vector<P::NotificationUserInfo> bad = {
      {{P::AVAudioSessionInterruptionTypeKey, uint64_t{2}}},
      {{P::AVAudioSessionInterruptionTypeKey, std::string("ended")}},
      {{P::AVAudioSessionInterruptionTypeKey, 0}},  // right value, wrong type
      {},
  };
  for (const auto& info : bad) P::NotificationCenter::Default().Post(P::AVAudioSessionInterruptionNotification, info);
  ASSERT_TRUE(FlushLoop(*loop));
  EXPECT_TRUE(lifelong->isInterrupted());
  EXPECT_TRUE(delegate->args.empty());
  EXPECT_TRUE(events->Calls().empty());
}

TEST_F(ObserverTest, ApplicationActivityFollowsTheStateNotices) {
  // Created before the observer, so lines written from its creation on are counted.
  kivo::test::LogLineRecorder logs;
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  ASSERT_TRUE(WaitUntil([&] { return lifelong->isAPPActive(); }));  // read at creation

  P::SetApplicationState(P::ApplicationState::kBackground);
  // The flag and the log line may not show up at the same moment, so the wait asks for both.
  ASSERT_TRUE(WaitUntil([&] { return !lifelong->isAPPActive() && logs.Count("application enters background") == 1; }));
  EXPECT_EQ(logs.Count("AudioEngine:Device application becomes inactive"), 1);

  P::SetApplicationState(P::ApplicationState::kActive);
  ASSERT_TRUE(WaitUntil([&] { return lifelong->isAPPActive(); }));
  EXPECT_EQ(logs.Count("AudioEngine:Device application becomes active"), 1);

  // Losing and regaining the media services is checked through the log alone, with one line
  // expected for each.
  session().LoseMediaServices();
  session().ResetMediaServices();
  session().WaitIdle();
  EXPECT_EQ(logs.Count("AudioEngine:Device media services were lost!!!"), 1);
  EXPECT_EQ(logs.Count("AudioEngine:Device media services were reset!!!"), 1);
}

TEST_F(ObserverTest, RunHelpersUseTheDelegateQueueAndSkipAGoneObserver) {
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  // A plain bool is enough, because syncRun returns only after the block has run on the queue.
  bool on_queue = false;
  lifelong->syncRun([&](auto&) { on_queue = loop->BelongsToCurrentThread(); });
  EXPECT_TRUE(on_queue);

  // syncRun on the queue itself runs at once.
  std::atomic<int> nested{0};
  // The result shows the order. The inner block sets 1, then the outer one computes 1 * 10 + 2 =
  // 12. Had the inner block been queued for later, the outer one would have computed 0 * 10 + 2
  // first. Waiting for the queue from the queue itself would never end.
  lifelong->asyncRun([&](auto& self) {
    self.syncRun([&](auto&) { nested = 1; });
    nested = nested * 10 + 2;
  });
  ASSERT_TRUE(FlushLoop(*loop));
  EXPECT_EQ(nested, 12);

  std::atomic<bool> later{false};
  lifelong->runAfter(500, [&](auto&) { later = true; });
  // Stops 1 ms before the delay is over, so the block may not have run yet.
  Advance(499);
  EXPECT_FALSE(later);
  Advance(1);
  EXPECT_TRUE(later);

  // A block still queued when the observer goes is skipped.
  kivo::test::Gate gate;
  // Blocks the loop, which guarantees that the next block is still waiting when the observer is
  // released.
  loop->PostTask([&] { gate.Wait(); });
  std::atomic<bool> ran{false};
  lifelong->asyncRun([&](auto&) { ran = true; });
  // This is the last owning reference, so a queued block must not keep the observer alive.
  lifelong.reset();
  gate.Open();
  ASSERT_TRUE(FlushLoop(*loop));
  EXPECT_FALSE(ran);

  // No queue, or a queue that has quit: nothing runs and nothing hangs.
  auto no_queue = AudioHardwareSystemNotificationsLifelongObserver::Create(nullptr);
  no_queue->syncRun([&](auto&) { ran = true; });
  no_queue->asyncRun([&](auto&) { ran = true; });
  // The loop quits before this observer is created on it, so its syncRun has no running queue to
  // wait for. Reaching the check below shows that the call returned, and the one flag covers all
  // three calls.
  loop->Quit();
  lifelong = AudioHardwareSystemNotificationsLifelongObserver::Create(loop);
  lifelong->syncRun([&](auto&) { ran = true; });
  EXPECT_FALSE(ran);
}

// --- Text helpers

TEST(SystemTextUtilTest, EnumNamesPrefixesAndSplitting) {
  // The third argument is the table's length and limits the search: with length 0 even the listed
  // value 0 is Unknown. A null table must give the same answer although the length says 2.
  const SystemEnumPair pairs[] = {{0, "ReasonZero"}, {4, "ReasonFour"}};
  EXPECT_EQ(SystemEnumToString(4, pairs, 2), "ReasonFour");
  EXPECT_EQ(SystemEnumToString(5, pairs, 2), "Unknown");
  EXPECT_EQ(SystemEnumToString(0, pairs, 0), "Unknown");
  EXPECT_EQ(SystemEnumToString(0, nullptr, 2), "Unknown");

  // The prefix is removed only when the whole of it is there. A text equal to the prefix becomes
  // empty, and one shorter than the prefix comes back as it was.
  EXPECT_EQ(RemoveStringPrefix("AVAudioSessionPortHDMI", "AVAudioSessionPort"), "HDMI");
  EXPECT_EQ(RemoveStringPrefix("HDMI", "AVAudioSessionPort"), "HDMI");
  EXPECT_EQ(RemoveStringPrefix("AVAudioSessionPort", "AVAudioSessionPort"), "");
  EXPECT_EQ(RemoveStringPrefix("Port", "AVAudioSessionPort"), "Port");
  EXPECT_EQ(RemoveStringPrefix("", "x"), "");
  EXPECT_EQ(RemoveStringPrefix("abc", ""), "abc");

  using V = std::vector<std::string>;
  // Each character of the second argument separates on its own, and empty pieces are dropped, so
  // ",,a;;b," gives just a and b. With no separators the text stays in one piece.
  EXPECT_EQ(str_util::split("iPhone12,1", ","), (V{"iPhone12", "1"}));
  EXPECT_EQ(str_util::split(",,a;;b,", ",;"), (V{"a", "b"}));
  EXPECT_EQ(str_util::split("", ","), V{});
  EXPECT_EQ(str_util::split(",;,", ",;"), V{});
  EXPECT_EQ(str_util::split("whole", ""), V{"whole"});
}

}  // namespace
}  // namespace zvmorvik::audio::test
