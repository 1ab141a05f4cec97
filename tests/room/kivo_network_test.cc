// The room core's lifecycle: Init/Uninit against a fake signaling, the room
// clean-up, the channel input, the anycast store, the work-loop rule of the
// delegate and the core's lifetime across loops.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/pb/zv_pb.h"
#include "base/time/zvc_clock.h"
#include "room/fake_signaling.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/recording_delegate.h"
#include "room/log_lines.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignalingFactory;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;
using ::testing::ElementsAre;


// Encodes into a 4096-byte scratch area and hands back just the bytes up to buf.position, so the
// buffer's size is the encoded size. The token test relies on that when it looks for the size in
// the log. A token too large for the scratch area fails the EXPECT.
ZVCopyOnWriteBuffer EncodeToken(const JQ_NetworkResult& token) {
  std::vector<uint8_t> bytes(4096);
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  EXPECT_TRUE(token.EncodeStruct(&buf));
  ZVCopyOnWriteBuffer out;
  out.SetData(bytes.data(), buf.position);
  return out;
}

// Runs `body` on the core's work loop and waits for it.
void OnWork(KIVONetworkImpl& core, std::function<void(KIVONetworkImpl&)> body) {
  // The promise is set after the body returns, so its effects are visible to the caller once the
  // wait ends. With an empty body the call acts as a barrier behind work queued earlier on the
  // loop.
  std::promise<void> done;
  core.PostOnWork([&](KIVONetworkImpl& self) {
    body(self);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Gives each test its own core, wired to a fake signaling factory and a recording delegate. The
// log store is static and outlives a test, so it is cleared before the hook goes in. Init is left
// to the tests, since some check a core that was never initialized.
class RoomCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
    network_ = std::make_shared<KIVONetwork>(2u, 0x01200003u, fakes_.factory());
    delegate_ = std::make_shared<RecordingDelegate>();
  }
  void TearDown() override {
    // The network is released while the hook is still installed, so lines logged during its
    // release can still be captured.
    network_.reset();
    zvf_log_set_hooker(nullptr);
  }
  // Dereferences network_, so it must not be called after network_.reset(). The lifetime tests
  // fetch the loopers into locals first for that reason.
  KIVONetworkImpl& core() { return *network_->impl(); }
  // Waits for the factory count to rise by one rather than to reach a fixed number, so it also
  // works after an earlier Init. The count rises partway through the work-loop task, and the empty
  // OnWork then waits for the rest of it.
  void InitAndSettle(const _KIVONetworkInitParam& param) {
    const int before = fakes_.madeCount();
    network_->Init(delegate_, param);
    ASSERT_TRUE(WaitUntil([&] { return fakes_.madeCount() == before + 1; }));
    OnWork(core(), [](KIVONetworkImpl&) {});
  }

  // Declared first and therefore destroyed last, so the factory outlives the network and delegate
  // members.
  FakeSignalingFactory fakes_;
  std::shared_ptr<KIVONetwork> network_;
  std::shared_ptr<RecordingDelegate> delegate_;
};

TEST(RoomStateText, NamesEachBitInItsPlace) {
  // The text has eight places, and a clear bit shows as one dash. 0x09 sets two bits, which fill
  // the fifth and sixth places with A and Vbig and leave six dashes. Places do not follow bit
  // values: 0x04 is Vsub, the last place.
  EXPECT_EQ(KIVONetworkImpl::State2String(0x09), "----AVbig--");
  EXPECT_EQ(KIVONetworkImpl::State2String(0), "--------");
  EXPECT_EQ(KIVONetworkImpl::State2String(0xFF), "PKMuteAMuteBigMuteSubAVbigVsmallVsub");
  EXPECT_EQ(KIVONetworkImpl::State2String(0x80 | 0x04), "PK------Vsub");
  // Bits above the low eight are ignored, so this value reads the same as 0.
  EXPECT_EQ(KIVONetworkImpl::State2String(0xFFFFFF00u), "--------");
}

TEST(RoomEnterParam, DefaultsAreTheRestoredValues) {
  _KIVONetworkEnterRoomParam p;
  EXPECT_EQ(p.recvMode, 4u);
  EXPECT_EQ(p.rpsSupported, 1u);
  EXPECT_EQ(p.reenterReason, 1u);
  EXPECT_EQ(p.supportedVideoCodecs, 3u);
  EXPECT_EQ(p.roomId, 0u);
  EXPECT_EQ(p.role, 0u);
  EXPECT_FALSE(p.isRetry);
  _KIVONetworkInitParam i;
  EXPECT_EQ(i.sdkAppId, 0u);
  EXPECT_TRUE(i.token.empty());
}

TEST_F(RoomCoreTest, RoomIdTextPrefersTheTextId) {
  _KIVONetworkEnterRoomParam p;
  p.roomId = 1234;
  core().setEnterParamForTesting(p);
  EXPECT_EQ(core().GetStrRoomId(), "1234");
  // roomId is still 1234, so both ids are set and the text one has to win.
  p.strRoomId = "abc";
  core().setEnterParamForTesting(p);
  EXPECT_EQ(core().GetStrRoomId(), "abc");
}

TEST_F(RoomCoreTest, InitPassesAccountCommonInfoAndStartsStatusCollection) {
  _KIVONetworkInitParam param;
  param.sdkAppId = 1400;
  param.userId = "alice";
  param.userSig = "sig";
  InitAndSettle(param);
  auto fake = fakes_.last();
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->account().sdkAppId, 1400u);
  EXPECT_EQ(fake->account().userId, "alice");
  EXPECT_EQ(fake->account().userSig, "sig");
  const JQ_SdkCommInfo comm = fake->commInfo();
  // The first two fields are the constructor arguments from SetUp, 2 and 0x01200003; nothing in
  // param supplies them.
  EXPECT_EQ(comm.uint32_comm_1, 2u);
  EXPECT_EQ(comm.uint32_comm_2, 0x01200003u);
  EXPECT_EQ(comm.uint32_comm_3, 3u);
  EXPECT_EQ(comm.uint32_comm_4, 1u);
  EXPECT_EQ(comm.uint32_comm_7, 0u);
  // Init was called on the test thread, yet the first call into the signaling must already come
  // from the work loop.
  EXPECT_EQ(fake->calls().front().thread, "KivoWorkThread");
  EXPECT_NE(core().statusCollectTaskId(), 0u);
  EXPECT_EQ(core().localUserId(), "alice");
}

// One row of the token test. The app id and user go into the token and are compared with the fixed
// Init account, 1400 and alice; garbage swaps the encoded bytes for junk, and kept is the expected
// outcome.
struct TokenCase {
  const char* name;
  uint32_t tokenAppId;
  const char* tokenUser;
  bool garbage;
  bool kept;
};

class RoomCoreTokenTest : public RoomCoreTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(RoomCoreTokenTest, CachedTokenIsUsedOnlyForTheSameAccount) {
  const TokenCase& c = GetParam();
  JQ_NetworkResult token;
  token.uint32_sdkappid = c.tokenAppId;
  token.str_identifier = c.tokenUser;
  token.uint64_tinyid = 77;
  token.str_token_key = "SECRETKEY0123456";
  token.str_token = "TOKENBYTES";
  _KIVONetworkInitParam param;
  param.sdkAppId = 1400;
  param.userId = "alice";
  param.token = EncodeToken(token);
  // The junk replaces a token whose account does match, so only a failed decode can explain its
  // rejection. The size expected in the log below is then 6, the length of the junk.
  if (c.garbage) {
    const uint8_t junk[] = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    param.token.SetData(junk, sizeof(junk));
  }
  InitAndSettle(param);
  const JQ_NetworkResult seen = fakes_.last()->cachedToken();
  if (c.kept) {
    EXPECT_EQ(seen.uint64_tinyid, 77u);
    EXPECT_EQ(seen.str_token_key, "SECRETKEY0123456");
  } else {
    // A rejected token must reach the signaling as an empty one, with no field left over from the
    // mismatched account.
    EXPECT_EQ(seen.uint32_sdkappid, 0u);
    EXPECT_TRUE(seen.str_identifier.empty());
    EXPECT_TRUE(seen.str_token_key.empty());
  }
  const std::string expected = "KIVONetwork: init sdkappid:1400, usr:alice last token size " +
                               std::to_string(param.token.size());
  EXPECT_EQ(LogLines::Count(expected), 1);
  // The log may give the token's size but neither its key nor its bytes.
  EXPECT_EQ(LogLines::Count("SECRETKEY"), 0);
  EXPECT_EQ(LogLines::Count("TOKENBYTES"), 0);
}

// The last argument turns the name field into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomCoreTokenTest,
    ::testing::Values(TokenCase{"same", 1400, "alice", false, true},
                      TokenCase{"otherApp", 1401, "alice", false, false},
                      TokenCase{"otherUser", 1400, "bob", false, false},
                      TokenCase{"garbage", 1400, "alice", true, false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(RoomCoreTest, InitTwiceRunsUninitBeforeEachInitOnAFreshSignaling) {
  _KIVONetworkInitParam param;
  param.sdkAppId = 1;
  param.userId = "u";
  network_->Init(delegate_, param);
  network_->Init(delegate_, param);
  ASSERT_TRUE(WaitUntil([&] { return fakes_.madeCount() == 2; }));
  OnWork(core(), [](KIVONetworkImpl&) {});
  // The Uninit run by the first Init finds no signaling, so the fake's log starts with 1:init. The
  // old signaling must be destroyed before the second is initialized.
  EXPECT_THAT(fakes_.log(), ElementsAre("1:init", "1:uninit", "1:~", "2:init"));
  for (const auto& entry : fakes_.logWithThreads())
    EXPECT_NE(entry.find("@KivoWorkThread"), std::string::npos) << entry;
  // uninit, init, uninit, init in that order in the log.
  std::vector<std::string> order;
  // The prefix "KIVONetwork: " is 13 characters long, so substr(13, 4) cuts "Unin" or "init" out
  // of the two kinds of line kept here.
  for (const auto& l : LogLines::Matching("KIVONetwork: "))
    if (l == "KIVONetwork: Unint" || l.rfind("KIVONetwork: init sdkappid", 0) == 0) order.push_back(l.substr(13, 4));
  EXPECT_THAT(order, ElementsAre("Unin", "init", "Unin", "init"));
}

struct CleanCase {
  uint32_t before;
  uint32_t after;
};

TEST_F(RoomCoreTest, CleanAllInfoKeepsAnObtainedTokenAndTheStatusTask) {
  InitAndSettle(_KIVONetworkInitParam());
  const uint32_t status_task = core().statusCollectTaskId();
  ASSERT_NE(status_task, 0u);
  // In these cases a state of 3 or more falls back to 3 and a lower one to 0: 5 becomes 3, while 2
  // becomes 0.
  for (CleanCase c : {CleanCase{2, 0}, CleanCase{5, 3}, CleanCase{0, 0}, CleanCase{1, 0},
                      CleanCase{3, 3}, CleanCase{6, 3}}) {
    OnWork(core(), [&](KIVONetworkImpl& self) {
      // Every field is first set to a value that differs from its expected reset value, so a field
      // that CleanAllInfo skipped would show up.
      self.setStateForTesting(c.before);
      self.setRoomForTesting(9, 8);
      self.setStatusReportIntervalForTesting(30);
      self.CleanAllInfo();
    });
    EXPECT_EQ(core().state(), c.after) << c.before;
    EXPECT_EQ(core().roomNum(), 0u);
    EXPECT_EQ(core().location(), 0u);
    // The interval goes back to 4, not to zero like the room number and location.
    EXPECT_EQ(core().statusReportInterval(), 4u);
    EXPECT_EQ(core().statusCollectTaskId(), status_task);
  }
}

TEST_F(RoomCoreTest, StopAllPeriodTaskZeroesTheFiveTasksAndTheMissCount) {
  InitAndSettle(_KIVONetworkInitParam());
  const uint32_t status_task = core().statusCollectTaskId();
  std::atomic<int> runs{0};
  // Scheduling and stopping happen inside one work-loop task. The loop is busy with it, so none of
  // the 5 ms timers can fire before StopAllPeriodTask cancels them.
  OnWork(core(), [&](KIVONetworkImpl& self) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i)
      ids.push_back(static_cast<uint32_t>(self.RepeatOnWork(5, [&](KIVONetworkImpl&) { ++runs; })));
    self.setPeriodTaskIdsForTesting(ids, 7);
    self.StopAllPeriodTask();
  });
  EXPECT_THAT(core().periodTaskIds(), ElementsAre(0u, 0u, 0u, 0u, 0u));
  EXPECT_EQ(core().heartbeatMissCount(), 0u);
  // Status collection is not among the five tasks and must keep its id.
  EXPECT_EQ(core().statusCollectTaskId(), status_task);
  // Cancelled before their first run.
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(RoomCoreTest, UnknownDatagramsAreLoggedOncePerFiveSeconds) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  sockaddr_storage from{};
  // The calls fall at 0, 49, 98 and so on up to 4851 ms, all inside the window opened by the
  // first. The loop leaves the clock at 4900.
  for (int i = 0; i < 100; ++i) {
    core().OnRecv(ZVCopyOnWriteBuffer(), from, 0);
    clock.AdvanceMs(49);  // 100 calls within 4,900 ms
  }
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv unknown udp packet"), 1);
  // Adds 101 ms, which puts the next call 5001 ms after the logged one, just past the window.
  clock.AdvanceMs(5001 - 4900);
  core().OnRecv(ZVCopyOnWriteBuffer(), from, 0);
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv unknown udp packet"), 2);
  // The clock is a local, so it must be uninstalled before it goes out of scope. The checks above
  // are EXPECTs, which do not leave the test early.
  SetClockSourceForTesting(nullptr);
}

TEST_F(RoomCoreTest, ChannelStatusOnlyLogsADisconnect) {
  core().OnStatus(KIVOUDPChannel::kStatusConnected, 0);
  EXPECT_EQ(LogLines::Count("udp channel status"), 0);
  core().OnStatus(KIVOUDPChannel::kStatusDisconnected, 4);
  EXPECT_EQ(LogLines::Count("KIVONetwork: udp channel status UnConnect error:4!!!"), 1);
  // Init was not called, and a channel status change must not create a signaling by itself.
  EXPECT_EQ(fakes_.madeCount(), 0);
}

TEST_F(RoomCoreTest, SignalingDatagramsReachTheSignalingOnTheWorkLoopWithoutACopy) {
  InitAndSettle(_KIVONetworkInitParam());
  const uint8_t bytes[] = {0x7B, 1, 2, 3, 0x7D};
  ZVCopyOnWriteBuffer packet;
  packet.SetData(bytes, sizeof(bytes));
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_port = htons(8000);
  from.sin6_addr.s6_addr[15] = 1;
  from.sin6_scope_id = 3;
  sockaddr_storage storage{};
  memcpy(&storage, &from, sizeof(from));
  // Posted to the network loop so that the packet has to cross from there to the work loop.
  // Capturing the packet by value keeps its buffer alive until the task runs.
  core().netLooper()->PostTask(ZV_FROM_HERE, [&, packet] { core().OnRecvPb(packet, storage, 4242); });
  auto fake = fakes_.last();
  ASSERT_TRUE(WaitUntil([&] { return fake->incoming().size() == 1; }));
  const auto in = fake->incoming()[0];
  // Compares addresses, not contents: the signaling must see the very buffer the test filled.
  EXPECT_EQ(in.data, packet.cdata());
  EXPECT_EQ(in.size, sizeof(bytes));
  // The whole sockaddr_storage is compared, so the port, the scope id and the zeroed tail must all
  // survive the hop.
  EXPECT_EQ(memcmp(&in.from, &storage, sizeof(storage)), 0);
  EXPECT_EQ(in.recvMs, 4242u);
  EXPECT_EQ(in.thread, "KivoWorkThread");
  fake.reset();  // the core holds the only reference again

  network_->Uninit();
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_FALSE(core().signaling());
  // A datagram that arrives after Uninit must be dropped. The final log proves it by holding a
  // single incomming entry.
  core().netLooper()->PostTask(ZV_FROM_HERE, [&, packet] { core().OnRecvPb(packet, storage, 1); });
  // Two barriers are needed, in this order. The network loop must first run OnRecvPb, which may
  // queue work, and only then does a barrier on the work loop cover that work.
  std::promise<void> net_done;
  core().netLooper()->PostTask(ZV_FROM_HERE, [&] { net_done.set_value(); });
  net_done.get_future().wait();
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_THAT(fakes_.log(), ElementsAre("1:init", "1:incomming", "1:uninit", "1:~"));
}

// ip holds the address in network byte order, exactly as inet_pton wrote it.
JQ_Server V4(const char* text) {
  JQ_Server s;
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  s.ip = addr.s_addr;
  s.addr_family = AF_INET;
  return s;
}

// The address is stored as 16 raw bytes. The explicit length matters because they may contain
// zeros: ::1 is fifteen zero bytes and a one.
JQ_Server V6(const char* text) {
  JQ_Server s;
  in6_addr addr{};
  inet_pton(AF_INET6, text, &addr);
  s.IPv6.assign(reinterpret_cast<const char*>(&addr), 16);
  s.flag = 1;
  s.addr_family = AF_INET6;
  return s;
}

TEST_F(RoomCoreTest, AnycastListIsStoredOnTheWorkLoopInListOrder) {
  InitAndSettle(_KIVONetworkInitParam());
  std::thread resolver([&] { core().OnAnycastResolved({V4("1.2.3.4"), V6("::1")}, "h"); });
  resolver.join();
  // Joining the resolver only ends the call; the store happens later on the work loop, so it has
  // to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return delegate_->record()->Stored().count("kivo.anycastip.h") == 1; }));
  EXPECT_EQ(delegate_->record()->Stored()["kivo.anycastip.h"], "1.2.3.4;::1");
  for (const auto& e : delegate_->record()->Entries()) EXPECT_EQ(e.thread, "KivoWorkThread") << e.call;
  EXPECT_EQ(LogLines::Count("Resolved h anycast DNS:1.2.3.4;::1"), 1);

  // An empty list stores nothing.
  std::thread([&] { core().OnAnycastResolved({}, "e"); }).join();
  // The call has returned before this barrier is queued, so a store posted by it would have run by
  // the time the count is checked.
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_EQ(delegate_->record()->Stored().count("kivo.anycastip.e"), 0u);

  // Nor does a gone delegate.
  auto record = delegate_->record();
  // Drops the test's reference to the delegate, which the core must not be keeping alive. The
  // record is held separately so it can still be read.
  delegate_.reset();
  std::thread([&] { core().OnAnycastResolved({V4("5.6.7.8")}, "g"); }).join();
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_EQ(record->Stored().count("kivo.anycastip.g"), 0u);
}

TEST_F(RoomCoreTest, DelegateCallsArriveOnTheWorkLoopAndStopWithTheDelegate) {
  InitAndSettle(_KIVONetworkInitParam());
  _KIVOSpeedInfo info;
  info.ip = "10.0.0.1";
  // Other reports (the anycast store of Init) may arrive as well.
  auto speed_entries = [](const std::shared_ptr<RecordingDelegate::Record>& record) {
    std::vector<RecordingDelegate::Entry> out;
    for (const auto& e : record->Entries())
      if (e.call.rfind("onSpeedTest", 0) == 0) out.push_back(e);
    return out;
  };
  // Progress goes to the listener of the last StartSpeedTest.
  core().setSpeedTestListenerForTesting(delegate_);
  std::thread worker([&] { core().onSpeedTestProgress(info, 1, 3); });
  worker.join();
  ASSERT_TRUE(WaitUntil([&] { return speed_entries(delegate_->record()).size() == 1; }));
  const auto entry = speed_entries(delegate_->record())[0];
  EXPECT_EQ(entry.call, "onSpeedTest(10.0.0.1,1,3)");
  EXPECT_EQ(entry.thread, "KivoWorkThread");

  auto record = delegate_->record();
  delegate_.reset();
  // The speed test listener is gone too, so this progress report must vanish, leaving the one
  // entry from before.
  std::thread([&] { core().onSpeedTestProgress(info, 2, 3); }).join();
  OnWork(core(), [](KIVONetworkImpl&) {});
  EXPECT_EQ(speed_entries(record).size(), 1u);
}

TEST_F(RoomCoreTest, TaskPostedAfterReleaseDoesNothingAndTheLastHolderDestroysOnTheWorkLoop) {
  InitAndSettle(_KIVONetworkInitParam());
  std::weak_ptr<KIVONetworkImpl> weak = network_->impl();
  auto work = core().workLooper();
  auto net = core().netLooper();
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  // The extra shared_ptr layer lets the task drop the core reference at a chosen point, instead of
  // when the lambda itself is destroyed.
  auto holder = std::make_shared<std::shared_ptr<KIVONetworkImpl>>(network_->impl());
  auto blocking = std::make_shared<std::promise<void>>();
  auto blocked = blocking->get_future();
  work->PostTask(ZV_FROM_HERE, [holder, gate_future, blocking] {
    blocking->set_value();
    gate_future.wait();
    holder->reset();  // the core's last reference goes here
  });
  // The work loop is inside that task before anything else is queued: a
  // period due while the task still waited in the queue would otherwise run
  // first, on a live core.
  blocked.wait();
  std::atomic<bool> ran{false};
  // Both this task and the periodic one are queued behind the gate while the core is alive. They
  // must not hold a strong reference: that would keep the core from expiring and let them run.
  core().PostOnWork([&](KIVONetworkImpl&) { ran = true; });
  std::atomic<int> periodic_runs{0};
  core().RepeatOnWork(1, [&](KIVONetworkImpl&) { ++periodic_runs; });
  network_.reset();
  EXPECT_FALSE(weak.expired());
  // Opened only after network_ is reset, so the holder has the remaining reference and the core is
  // destroyed inside the work-loop task.
  gate.set_value();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // The loops must also stop when the destructor runs on one of them, where a thread cannot join
  // itself.
  ASSERT_TRUE(WaitUntil([&] { return !work->IsRunning() && !net->IsRunning(); }));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(periodic_runs.load(), 0);
  const auto log = fakes_.logWithThreads();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "1:~@KivoWorkThread");
}

TEST_F(RoomCoreTest, CoreReleasedInsideAChannelCallbackEndsOnTheNetworkLoop) {
  InitAndSettle(_KIVONetworkInitParam());
  std::weak_ptr<KIVONetworkImpl> weak = network_->impl();
  auto net = core().netLooper();
  auto work = core().workLooper();
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  auto holder = std::make_shared<std::shared_ptr<KIVONetworkImpl>>(network_->impl());
  // The same gate technique on the network loop: OnRecv runs on a live core, then the reference is
  // released within the same task, as if a channel callback had outlived the owner.
  net->PostTask(ZV_FROM_HERE, [holder, gate_future] {
    gate_future.wait();
    sockaddr_storage from{};
    (*holder)->OnRecv(ZVCopyOnWriteBuffer(), from, 0);
    holder->reset();
  });
  network_.reset();
  gate.set_value();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  ASSERT_TRUE(WaitUntil([&] { return !work->IsRunning() && !net->IsRunning(); }));
  const auto log = fakes_.logWithThreads();
  ASSERT_FALSE(log.empty());
  // The network task drops the last reference unless a work-loop timer
  // happened to hold the core at that instant; either way the core must
  // end on one of its own loops without a deadlock.
  EXPECT_TRUE(log.back() == "1:~@KivoNetThread" || log.back() == "1:~@KivoWorkThread") << log.back();
}

// Linux lists one directory per thread under /proc/self/task, so the calling thread is counted as
// well. Names starting with a dot are skipped, and the result is 0 if the directory cannot be
// opened.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

TEST(RoomCoreThreads, CreateInitDestroyLeavesNoThreadBehind) {
  FakeSignalingFactory fakes;
  // Does not wait for Init to finish, so destruction may overlap with it. The delegate is declared
  // after the network and therefore goes first.
  auto once = [&] {
    auto network = std::make_shared<KIVONetwork>(2u, 1u, fakes.factory());
    auto delegate = std::make_shared<RecordingDelegate>();
    _KIVONetworkInitParam param;
    param.userId = "u";
    network->Init(delegate, param);
  };
  // Process-wide workers start with the first room; its short-lived
  // name-resolution threads are given time to end.
  const int before = ThreadCount();
  once();
  // The result is ignored on purpose of settling: the wait gives the count up to five seconds to
  // fall before the baseline is taken.
  WaitUntil([&] { return ThreadCount() <= before + 2; }, std::chrono::seconds(5));
  const int start = ThreadCount();
  for (int i = 0; i < 200; ++i) once();
  // The baseline already includes the process-wide workers. A single thread left by each of the
  // 200 rounds would put the count 200 above it.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= start; }, std::chrono::seconds(60)))
      << ThreadCount() << " threads, " << start << " at the start";
}

}  // namespace
}  // namespace zvmorvik
