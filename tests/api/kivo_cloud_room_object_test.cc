// The room object's lifecycle, proxy, queue helpers, log front and room
// results, driven through a scripted room core.
#include <dirent.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_room_core.h"
#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "base/time/zvc_time.h"
#include "platform/user_defaults.h"
#include "telemetry/key_point_report.h"
#include "support/test_support.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

using platform::DispatchQueue;

// A room core that records the lifecycle calls it gets.
class ScriptedCore : public KIVORoomCore {
 public:
  ScriptedCore() : KIVORoomCore(nullptr) {}
  // The token bytes are copied out while the parameter is alive, so a test can compare them after
  // initNetwork has returned. A later Init replaces them, and an empty token leaves lastToken
  // empty. The return of 0 lets the caller go on as after a successful start.
  int Init(std::weak_ptr<zvmorvik::KIVONetwork::Delegate>,
           const zvmorvik::_KIVONetworkInitParam& param) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("Init");
    lastToken.assign(param.token.cdata(), param.token.cdata() + param.token.size());
    return 0;
  }
  int ExitRoom() override { return record("ExitRoom"); }
  int Uninit() override { return record("Uninit"); }
  // Hands out a copy made under the lock, since the engine queue may still be appending while a
  // test compares.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<uint8_t> lastToken;

 private:
  int record(const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
    return 0;
  }
};

// Log lines seen by the raw hook (tests that read the log).
using SeenLines = kivo::test::LogLines;

// Turns the callbacks it overrides into strings in one list, so a test checks the order between
// different kinds of callback as well as their values. An onError(-3317, "x") becomes
// "error:-3317:x"; the role entry leaves the message out.
class RecordingHost : public KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override { push("enter:" + std::to_string(result)); }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onError(int32_t code, const std::string& msg, const json::Object&) override {
    push("error:" + std::to_string(code) + ":" + msg);
  }
  void onSwitchRole(int32_t code, const std::string&) override { push("role:" + std::to_string(code)); }
  void onStartPublishing(int32_t code, const std::string& msg) override {
    push("publish:" + std::to_string(code) + ":" + msg);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Size() { return Events().size(); }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The fixture swaps in a factory of scripted cores and keeps them in order of creation, so core(0)
// belongs to the first object that asked for one. Tests change an object's fields through onQueue,
// feed core results in by calling its methods directly, and read the host's list after settle.
class RoomObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    // The lambda captures the fixture, so TearDown has to put the old factory back before the
    // fixture goes. terminal_ and version_ are plain fields that hold the latest request; read
    // them once the threads that make objects are joined.
    oldFactory_ = KIVORoomCore::SetFactory([this](zvmorvik::KivoTerminalType terminal, uint32_t version) {
      terminal_ = terminal;
      version_ = version;
      ++made_;
      auto core = std::make_shared<ScriptedCore>();
      std::lock_guard<std::mutex> lock(coresMutex_);
      cores_.push_back(core);
      return core;
    });
  }
  void TearDown() override {
    // The shared object goes first, while the scripted factory and the log hook are still in
    // place.
    KIVOCloud::destroySharedIntance();
    KIVORoomCore::SetFactory(oldFactory_);
    zvf_log_set_hooker(nullptr);
  }

  // A sub-room object on its own engine queue, host callbacks on `hostQueue_`.
  std::shared_ptr<KIVOCloudImpl> makeRoom() {
    auto cloud = KIVOCloudImpl::initInternal(KIVOCloudImpl::createQueue());
    cloud->setDelegateQueueValue(hostQueue_);
    cloud->setDelegateValue(host_);
    return cloud;
  }
  // Runs `f` on the object's engine queue and blocks until it has returned, so captures by
  // reference are fine and the test sees the writes afterwards.
  void onQueue(const std::shared_ptr<KIVOCloudImpl>& cloud, std::function<void()> f) {
    cloud->_queue->Sync(std::move(f)).wait();
  }
  // An engine step can post to the host queue, and that callback can post back to the engine. One
  // round drains one hop each way; three rounds cover such chains. Without this an assertion on
  // host_ or on the room state would race with steps still queued.
  void settle(const std::shared_ptr<KIVOCloudImpl>& cloud) {
    for (int i = 0; i < 3; ++i) {
      cloud->_queue->Sync([] {}).wait();
      hostQueue_->Sync([] {}).wait();
    }
  }
  // The index is the order of creation; at() throws for a core that was never made instead of
  // reading past the end.
  std::shared_ptr<ScriptedCore> core(size_t i) {
    std::lock_guard<std::mutex> lock(coresMutex_);
    return cores_.at(i);
  }

  test::TempDir dir_;
  KIVORoomCore::Factory oldFactory_;
  // Atomic because objects may be made on threads other than the test's, as in the two-thread
  // test.
  std::atomic<int> made_{0};
  zvmorvik::KivoTerminalType terminal_ = 0;
  uint32_t version_ = 0;
  std::mutex coresMutex_;
  std::vector<std::shared_ptr<ScriptedCore>> cores_;
  // A new object calls its host on the main queue unless told otherwise (DefaultsAfterInit checks
  // this). With a queue of its own the fixture can drain the callbacks in settle.
  KIVODispatchQueuePtr hostQueue_ = DispatchQueue::Create("TestHostQueue");
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

// Major sits from bit 24, minor in the four bits from bit 20, and the last component in the low 16
// bits. For 8.9.10372 that is 0x08000000 + 0x00900000 + 0x2884. Values too big for their field are
// cut: minor 17 is 0b10001 and keeps 1, and 70000 keeps 4464. With four components the third one,
// 4, does not show up in the result.
TEST(PackedVersion, FollowsTheBitLayout) {
  struct Case {
    const char* text;
    uint32_t packed;
  } cases[] = {
      {"8.9.10372", 0x08902884u},
      {"8.9", 0x08900000u},                        // two components: patch 0
      {"1.17.5", (1u << 24) | (1u << 20) | 5u},    // minor 17 contributes 1
      {"2.3.4.70000", (2u << 24) | (3u << 20) | (70000u & 0xFFFFu)},  // last component
      {"", 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.packed, KIVOCloudImpl::packedVersion(c.text)) << c.text;
}

TEST_F(RoomObjectTest, SharedInstanceIsCreatedOnceAcrossThreads) {
  // Two threads race for the first object. Both must get the same handle and the factory must run
  // once; a check-then-create without a lock could give two.
  std::shared_ptr<KIVOCloud> seen[2];
  std::thread a([&] { seen[0] = KIVOCloud::sharedInstance(); });
  std::thread b([&] { seen[1] = KIVOCloud::sharedInstance(); });
  // Both joins come before the checks, because `seen`, terminal_ and version_ have no lock of
  // their own.
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(1, made_.load());
  EXPECT_EQ(2u, terminal_);
  EXPECT_EQ(KIVOCloudImpl::packedVersion(zvf_get_sdk_version()), version_);
  // Making the shared object must also have given the key point module a path.
  EXPECT_FALSE(zvmorvik::ZVCKeyPointReportModule::getInstance()->initPathForTesting().empty());
}

TEST_F(RoomObjectTest, DestroyedProxyLogsAndReturnsZero) {
  zvf_log_set_hooker(&SeenLines::Hook);
  auto proxy = KIVOCloud::sharedInstance();
  KIVOCloud::destroySharedIntance();
  KIVOCloud::destroySharedIntance();  // nothing more
  // The handle outlives its object. Calls on it return a neutral value for their type, here 0,
  // false and null, and leave a log line. The four calls below account for the count of at least
  // 4.
  EXPECT_EQ(0, proxy->getAudioCaptureVolume());
  EXPECT_FALSE(proxy->isCameraZoomSupported());
  EXPECT_EQ(nullptr, proxy->getDeviceManager());
  proxy->exitRoom();
  EXPECT_GE(SeenLines::Count("Calling method on destroyed KIVOCloud"), 4u);
  auto next = KIVOCloud::sharedInstance();
  // The new object comes with a new handle and a second core. The old handle is not bound to it:
  // its cloudInstance stays null, so a host that kept it cannot reach the new room by accident.
  EXPECT_NE(proxy, next);
  EXPECT_EQ(2, made_.load());
  auto oldImpl = std::static_pointer_cast<KIVOCloudProxy>(proxy)->cloudInstance();
  EXPECT_EQ(nullptr, oldImpl);
  // A proxy around nothing (failed initialisation) behaves the same.
  KIVOCloudProxy empty(nullptr);
  EXPECT_EQ(0, empty.getAudioPlayoutVolume());
}

// State 2 is a room that was entered, so teardown must leave it before shutting the core down:
// ExitRoom, then Uninit. In state 0 there is nothing to leave and Uninit stands alone. Init is
// missing from both lists because initNetwork is not called here.
TEST_F(RoomObjectTest, TearDownRunsWhenTheProxyHeldTheLastReference) {
  for (uint64_t state : {2u, 0u}) {
    auto proxy = KIVOCloud::sharedInstance();
    auto impl = std::static_pointer_cast<KIVOCloudProxy>(proxy)->cloudInstance();
    ASSERT_NE(nullptr, impl);
    KIVODispatchQueuePtr queue = impl->_queue;
    onQueue(impl, [&] { impl->_roomState = state; });
    std::weak_ptr<KIVOCloudImpl> weak = impl;
    // The local references are dropped first, so that destroySharedIntance lets go of what is left
    // and triggers the teardown.
    impl.reset();
    proxy.reset();
    KIVOCloud::destroySharedIntance();
    // Teardown may finish on another thread after destroySharedIntance has returned, so the test
    // polls for the object's end before it reads the core's calls.
    ASSERT_TRUE(test::WaitUntil([&] { return weak.expired(); }));
    // made_ - 1 is the newest core: index 0 in the first pass and 1 in the second, as each pass
    // makes a fresh object.
    auto calls = core(made_ - 1)->Calls();
    if (state == 2) {
      EXPECT_EQ((std::vector<std::string>{"ExitRoom", "Uninit"}), calls);
    } else {
      EXPECT_EQ((std::vector<std::string>{"Uninit"}), calls);
    }
  }
}

// Linux lists one entry per thread of the process under this directory, named by its numeric id.
// The test on the first character skips "." and "..". The result is 0 when the directory cannot be
// opened.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(RoomObjectTest, CreateDestroyCyclesLeaveNoThreads) {
  // One cycle runs before the count, so threads that start with the first object and then stay for
  // the life of the process belong to the baseline and are not taken for leaks.
  KIVOCloud::sharedInstance();
  KIVOCloud::destroySharedIntance();
  ASSERT_TRUE(test::WaitUntil([&] { return made_ == 1; }));
  const size_t before = threadCount();
  for (int i = 0; i < 200; ++i) {
    KIVOCloud::sharedInstance();
    KIVOCloud::destroySharedIntance();
  }
  // Queue threads may end some time after the destroy call, hence the long wait. The comparison is
  // <= because the baseline may itself include a thread of the first cycle that was still on its
  // way out.
  EXPECT_TRUE(test::WaitUntil([&] { return threadCount() <= before; }, std::chrono::seconds(30)))
      << threadCount() << " > " << before;
}

TEST_F(RoomObjectTest, DefaultsAfterInit) {
  auto main = KIVOCloudImpl::initInternal();
  // Passing a queue makes a sub-room object. It shares the main object's engine queue, starts in
  // role 21 instead of 20 and gets no capture of its own; the other defaults are the same for
  // both.
  auto sub = KIVOCloudImpl::initInternal(main->_queue);
  for (const auto& cloud : {main, sub}) {
    // Until told otherwise, an object is its own publisher for all four stream types.
    for (uint32_t type : {2u, 3u, 7u, 1u}) EXPECT_EQ(cloud, cloud->_currentPublishClouds.get(type));
    EXPECT_EQ(1, cloud->_qosMode);
    EXPECT_EQ(2, cloud->_qosPreference);
    EXPECT_EQ(-1, cloud->_netType);
    EXPECT_EQ(1, cloud->_recvMode);
    EXPECT_EQ(100, cloud->captureVolume);
    EXPECT_EQ(100, cloud->playoutVolume);
    EXPECT_EQ(104u, cloud->_smallVideoEncParam->videoResolution);
    EXPECT_EQ(1u, cloud->_smallVideoEncParam->resMode);
    // The small stream starts with the big stream's frame rate, so this compares with the config
    // and not with a fixed number.
    EXPECT_EQ(static_cast<uint32_t>(cloud->_config->videoFps), cloud->_smallVideoEncParam->videoFps);
    EXPECT_EQ(100u, cloud->_smallVideoEncParam->videoBitrate);
    EXPECT_EQ(DispatchQueue::MainHandle(), cloud->delegateQueue());
    EXPECT_EQ(1, cloud->_framework);
  }
  EXPECT_EQ(20, main->currentRole);
  EXPECT_EQ(20, main->targetRole);
  EXPECT_EQ(21, sub->currentRole);
  EXPECT_EQ(21, sub->targetRole);
  EXPECT_NE(nullptr, main->_capture);
  EXPECT_NE(nullptr, main->_subStreamCapture);
  EXPECT_EQ(nullptr, sub->_capture);
  EXPECT_EQ("KIVOEngineQueue", main->_queue->name());
}

TEST_F(RoomObjectTest, FrameRateCapsAndWeakQueueSteps) {
  auto cloud = makeRoom();
  // The camera's limit caps the configured rate: with 30 configured and a limit of 15 the result
  // is 15. A limit of 0 means that none is known, and the configured 30 stands.
  cloud->_config->videoFps = 30;
  cloud->_cameraMaxCaptureFps = 15;
  EXPECT_EQ(15, cloud->getBigStreamVideoFPS());
  cloud->_cameraMaxCaptureFps = 0;
  EXPECT_EQ(30, cloud->getBigStreamVideoFPS());

  // A step posted while the object lives but run after it is gone is dropped.
  std::atomic<bool> ran{false};
  KIVODispatchQueuePtr queue = cloud->_queue;
  // The gate holds the queue, so the step posted next is certain to be still waiting when the
  // object is released. share() gives a copyable future; a plain one would make the lambda
  // move-only.
  std::promise<void> gate;
  queue->Async([f = gate.get_future().share()] { f.wait(); });
  cloud->asyncRun([&] { ran = true; });
  cloud.reset();
  gate.set_value();
  // This runs behind both earlier steps, so once it returns the posted step has had its turn and
  // was skipped.
  queue->Sync([] {}).wait();
  EXPECT_FALSE(ran.load());
}

TEST_F(RoomObjectTest, NullDelegateQueueDropsCallbacks) {
  auto cloud = makeRoom();
  // A null queue means that callbacks are dropped. They must not fall back to the queue set
  // before, which is the one drained below.
  cloud->setDelegateQueueValue(nullptr);
  std::atomic<bool> ran{false};
  cloud->asyncRunOnDelegateQueue([&] { ran = true; });
  hostQueue_->Sync([] {}).wait();
  EXPECT_FALSE(ran.load());
}

TEST_F(RoomObjectTest, DelegateWithoutStatisticsStopsTheTimer) {
  auto cloud = makeRoom();
  struct NoStats : KIVOCloudDelegate {
    // An empty set tells the object that the host implements none of the methods, though the base
    // class has bodies for them.
    MethodSet implementedMethods() const override { return MethodSet(); }
  };
  for (std::shared_ptr<KIVOCloudDelegate> d : {std::shared_ptr<KIVOCloudDelegate>(std::make_shared<NoStats>()),
                                               std::shared_ptr<KIVOCloudDelegate>()}) {
    // Each pass needs a new timer, since the pass before ended with it removed. It is put in place
    // on the engine queue, where the object works with it.
    onQueue(cloud, [&] { cloud->_statisticTimer = std::make_shared<platform::DispatchTimer>(cloud->_queue); });
    cloud->setDelegate(d);
    settle(cloud);
    EXPECT_EQ(nullptr, cloud->_statisticTimer);
  }
}

// ---- log front ----

class CollectingLogDelegate : public KIVOLogDelegate {
 public:
  void onLog(const std::string& log, int64_t, const std::string& module) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(log);
    modules.push_back(module);
    thread = std::this_thread::get_id();
    // This logs while `mu` is held. std::mutex is not recursive, so the delegate relies on the log
    // front not handing it a line that is logged from inside onLog; a nested delivery would lock
    // up here.
    if (logInside) zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "from inside onLog");
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> modules;
  std::thread::id thread;
  bool logInside = false;
};

TEST(LogFront, DelegateGetsEveryLineSynchronously) {
  auto d = std::make_shared<CollectingLogDelegate>();
  d->logInside = true;
  // The level belongs to the process and not to this test, so it is kept and put back at the end.
  int oldLevel = ZVCLog::getLevel();
  KIVOCloud::setLogDelegate(d);
  KIVOCloud::setLogLevel(6);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "line %d", 42);
  {
    std::lock_guard<std::mutex> lock(d->mu);
    ASSERT_FALSE(d->lines.empty());
    // Reading the line right after zvf_log, with no wait, checks that delivery is finished before
    // the call returns; the thread id below checks that it happened on the caller's thread.
    EXPECT_EQ("line 42", d->lines.back());  // the inside line did not recurse
    EXPECT_EQ("KIVOCloud", d->modules.back());
    EXPECT_EQ(std::this_thread::get_id(), d->thread);
  }
  KIVOCloud::setLogDelegate(nullptr);
  size_t count = d->lines.size();
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "after clearing");
  EXPECT_EQ(count, d->lines.size());
  KIVOCloud::setLogLevel(oldLevel);

  // A delegate without onLog receives nothing.
  struct Mute : KIVOLogDelegate {
    // The override below exists, yet the set says it does not. The front must go by the set, so
    // `calls` stays 0.
    MethodSet implementedMethods() const override { return MethodSet(); }
    void onLog(const std::string&, int64_t, const std::string&) override { ++calls; }
    int calls = 0;
  };
  auto mute = std::make_shared<Mute>();
  KIVOCloud::setLogDelegate(mute);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "unheard");
  KIVOCloud::setLogDelegate(nullptr);
  EXPECT_EQ(0, mute->calls);
}

// ---- room results ----

TEST_F(RoomObjectTest, EnterSuccessAndFailures) {
  auto cloud = makeRoom();
  // The success result carries the time the enter took, counted from this start. The exact value
  // varies, so the test checks the prefix and then the number behind the six characters of
  // "enter:".
  cloud->_enterStartingTime = zvf_gettickcount();
  cloud->onEnterRoom(0, "");
  settle(cloud);
  EXPECT_EQ(2u, cloud->_roomState);
  // The host's list is never cleared in this test, so the sizes below are running totals: 1, 3, 5,
  // 7 and 8.
  auto events = host_->Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0u, events[0].rfind("enter:", 0));
  EXPECT_GE(std::stoll(events[0].substr(6)), 0);

  // A caller-thread parameter error keeps the room state.
  cloud->reportEnterParamError(-3317, "enter room sdkAppId invalid.");
  settle(cloud);
  EXPECT_EQ(2u, cloud->_roomState);
  events = host_->Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("enter:-3317", events[1]);
  EXPECT_EQ("error:-3317:enter room sdkAppId invalid.", events[2]);

  // -3340 reaches the host twice, state unchanged.
  zvmorvik::ZVCKeyPointReportModule::getInstance()->clearForTesting();
  cloud->onEnterRoom(-3340, "enter the same room.");
  settle(cloud);
  EXPECT_EQ(2u, cloud->_roomState);
  events = host_->Events();
  ASSERT_EQ(5u, events.size());
  EXPECT_EQ("enter:-3340", events[3]);
  // The calls were cleared just before, so an end of 30001 found here could come only from the
  // repeated enter. That result must not close the key point of the enter that succeeded.
  for (const auto& call : zvmorvik::ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
    EXPECT_FALSE(call.kind == zvmorvik::ZVCKeyPointReportModule::Call::kEnd && call.id == 30001);
  }

  // A core failure: onEnterRoom, onError, then one onExitRoom once capture
  // stopped, carrying the enter's code (the host never was in the room).
  onQueue(cloud, [&] {
    // Puts the object in the middle of an enter with capture already running. That flag is what
    // holds the exit notice back until capture reports its stop.
    cloud->_roomState = 1;
    cloud->_param = std::make_shared<KIVOParams>();
    cloud->exitedRoomFlags = KIVOCloudImpl::kExitedCaptureRunning;
  });
  cloud->onEnterRoom(-100013, "core says no");
  settle(cloud);
  EXPECT_EQ(0u, cloud->_roomState);
  events = host_->Events();
  ASSERT_EQ(7u, events.size());
  EXPECT_EQ("enter:-100013", events[5]);
  EXPECT_EQ("error:-100013:core says no", events[6]);
  onQueue(cloud, [&] { cloud->onLocalAudioCaptureStopped(); });
  settle(cloud);
  events = host_->Events();
  ASSERT_EQ(8u, events.size());
  EXPECT_EQ("exit:-100013", events[7]);
}

TEST_F(RoomObjectTest, ExitBookkeeping) {
  auto cloud = makeRoom();
  // The core's exit waits for capture to stop, then one notice.
  onQueue(cloud, [&] {
    cloud->_roomState = 2;
    cloud->exitedRoomFlags = KIVOCloudImpl::kExitedCaptureRunning;
  });
  cloud->onExitRoom(0, "");
  settle(cloud);
  // The core has left, but the capture flag is still set, so the host must not have heard anything
  // yet.
  EXPECT_EQ(0u, host_->Size());
  onQueue(cloud, [&] { cloud->onLocalAudioCaptureStopped(); });
  // The second stop finds no exit pending and must not produce another "exit:0".
  onQueue(cloud, [&] { cloud->onLocalAudioCaptureStopped(); });
  settle(cloud);
  EXPECT_EQ((std::vector<std::string>{"exit:0"}), host_->Events());

  // Kick-out with capture off: one onExitRoom with the code; -5 survives.
  for (int code : {7, -5}) {
    // A kick-out ends the room, so the state and the parameters are set afresh for each code.
    onQueue(cloud, [&] {
      cloud->_roomState = 2;
      cloud->_param = std::make_shared<KIVOParams>();
    });
    cloud->onKickOut(code, "kicked");
    settle(cloud);
    EXPECT_EQ("exit:" + std::to_string(code), host_->Events().back());
  }
  // One notice from the exit above and one for each of the two kick-outs. The switching case below
  // must leave this total as it is.
  EXPECT_EQ(3u, host_->Size());

  // An exit during a room switch only clears the flag.
  onQueue(cloud, [&] {
    cloud->_roomState = 2;
    cloud->_isSwitchingRoom = true;
  });
  cloud->onExitRoom(0, "");
  settle(cloud);
  EXPECT_FALSE(cloud->_isSwitchingRoom);
  EXPECT_EQ(3u, host_->Size());
}

TEST_F(RoomObjectTest, TokenIsStoredAsDataAndReadAtEveryInit) {
  zvf_log_set_hooker(&SeenLines::Hook);
  auto cloud = makeRoom();
  std::vector<uint8_t> token(300);
  // The pattern makes real binary data: it wraps at 256 and has a zero byte at index 73 (73 * 7 +
  // 1 = 512). Code that treated the token as a C string would cut it there and fail the
  // comparison.
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 7 + 1);
  zvmorvik::ZVCopyOnWriteBuffer buffer(token.data(), token.size());
  cloud->onRequestToken(0, "OK", 77, &buffer);
  settle(cloud);
  // A missing entry becomes an empty vector, so it fails as an ordinary mismatch.
  EXPECT_EQ(token, platform::UserDefaults::Standard().GetData("KIVO.0x0.Token").value_or(std::vector<uint8_t>{}));
  onQueue(cloud, [&] { cloud->initNetwork(1400000000, "alice", "sig"); });
  EXPECT_EQ(token, core(0)->lastToken);
  EXPECT_GE(SeenLines::Count("length:300"), 1u);
  std::string tokenText(token.begin(), token.end());
  // The log may give the token's length but not its content; the first 16 bytes are enough to find
  // a leak.
  EXPECT_EQ(0u, SeenLines::Count(tokenText.substr(0, 16)));

  zvmorvik::ZVCopyOnWriteBuffer empty;
  // A failed request with an empty token removes the stored entry, so an old token is not offered
  // again.
  cloud->onRequestToken(-1, "failed", 0, &empty);
  settle(cloud);
  EXPECT_FALSE(platform::UserDefaults::Standard().Has("KIVO.0x0.Token"));
  // The same core gets a second Init and must now see no token. This shows that the token is read
  // from the store at each Init and not kept from the first one.
  onQueue(cloud, [&] { cloud->initNetwork(1400000000, "alice", "sig"); });
  EXPECT_TRUE(core(0)->lastToken.empty());

  std::string key = "core.key", value = "v1", out = "untouched";
  cloud->store(&key, &value);
  EXPECT_TRUE(cloud->query(&key, &out));
  EXPECT_EQ("v1", out);
  std::string none;
  // Storing an empty value removes the key. The query then returns false and leaves `out` alone,
  // which the "untouched" marker proves.
  cloud->store(&key, &none);
  out = "untouched";
  EXPECT_FALSE(cloud->query(&key, &out));
  EXPECT_EQ("untouched", out);
}

TEST_F(RoomObjectTest, RoleAndPublishingResults) {
  auto cloud = makeRoom();
  // Success moves currentRole to the requested targetRole. A refusal puts both back to 21, so a
  // later success cannot pick up the refused target.
  cloud->targetRole = 20;
  cloud->onChangeRole(0, "");
  settle(cloud);
  EXPECT_EQ(20, cloud->currentRole);
  cloud->onChangeRole(-1, "refused");
  settle(cloud);
  EXPECT_EQ(21, cloud->currentRole);
  EXPECT_EQ(21, cloud->targetRole);
  cloud->onStartPublishing(-3334, "no stream id");
  settle(cloud);
  EXPECT_EQ((std::vector<std::string>{"role:0", "role:-1", "publish:-3334:no stream id"}), host_->Events());
}

TEST(DashBoard, KeepsTheNewestLinesWithinTheCap) {
  KIVODashBoard board;
  // With the digit in front a line is 1000 characters, and 1001 with its line feed. The 600 lines
  // would come to 600599 characters if none were dropped.
  std::string line(999, 'x');
  for (int i = 0; i < 600; ++i) board.appendLocalLog(std::to_string(i % 10) + line);
  // One line goes per append, so the text stays within a line of the cap.
  EXPECT_LE(board.localLog().size(), KIVODashBoard::kMaxLogChars + 1001);
  // The last 1000 characters are the newest line, and its first one is the digit of append 599,
  // which is 9. It shows that old lines are dropped and not new ones.
  EXPECT_EQ('9', board.localLog()[board.localLog().size() - 1000]);
  // n whole lines take n * 1000 characters plus n - 1 line feeds, so size + 1 is a multiple of
  // 1001. A line cut in the middle would break this.
  EXPECT_EQ(0u, (board.localLog().size() + 1) % 1001);  // whole lines, one line feed between each
}

}  // namespace
}  // namespace kivo::api
