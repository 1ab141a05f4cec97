// The room core's media dispatch: the drop rules of OnRecvUDT, first-packet
// reports, the sender checks, the cap on streams opened by strangers, the
// down-stream maps and the play-configuration factor, and a stress run of
// dispatch against add/remove (meant for ThreadSanitizer builds too).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "room/in_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_test_packets.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignalingFactory;
using kivo::test::MakeAudioPacket;
using kivo::test::MakeUdtPacket;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;

constexpr uint64_t kSelf = 99;

sockaddr_storage Address(const char* ip, uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  return storage;
}

JQ_Server Server(const char* ip, uint16_t port) {
  JQ_Server server;
  const sockaddr_storage a = Address(ip, port);
  server.from(reinterpret_cast<const sockaddr*>(&a), 0);
  return server;
}

class ReceiveDispatchTest : public room_test::InRoomTest {
 protected:
  void SetUp() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([this](const std::string& user, const ZVSAudioFrame&) {
      std::lock_guard<std::mutex> lock(mutex_);
      users_.push_back(user);
    });
    EnterCore(kSelf);
  }
  void TearDown() override {
    InRoomTest::TearDown();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void Recv(uint64_t tinyId, KivoStreamType type, const sockaddr_storage& from = Address("127.0.0.1", 4000)) {
    const auto packet = type == KivoStreamTypeAudio ? MakeAudioPacket(tinyId)
                                                    : MakeUdtPacket(tinyId, static_cast<uint8_t>(type), 1010, 1, {1}, {});
    core().OnRecvUDT(kivo::test::Fresh(packet), from, tinyId, type, 1);
  }
  int Calls(const std::string& call) {
    int n = 0;
    for (const auto& e : delegate_->record()->Entries()) n += e.call == call;
    return n;
  }
  std::vector<std::string> Threads(const std::string& call) {
    std::vector<std::string> out;
    for (const auto& e : delegate_->record()->Entries())
      if (e.call == call) out.push_back(e.thread);
    return out;
  }
  size_t Delivered(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(users_.begin(), users_.end(), user));
  }

  std::mutex mutex_;
  std::vector<std::string> users_;
};

TEST_F(ReceiveDispatchTest, DropRules) {
  Recv(5, KivoStreamTypeNone);
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv unkown UDT stream:[5-0-unknown] cmd:1010"), 1);
  for (int i = 0; i < 3; ++i) {
    Recv(kSelf, KivoStreamTypeAudio);
    Recv(0, KivoStreamTypeAudio);
  }
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv UDT tinyid self or 0:"), 1);  // once per 5000 ms
  EXPECT_EQ(core().downStreamCount(), 0u);

  // Not in a room and not entering: dropped.
  OnWork([](KIVONetworkImpl& self) {
    self.setRoomForTesting(0, 0);
    self.setStateForTesting(KIVONetworkImpl::Statu_RequestingAccIP);
  });
  Recv(5, KivoStreamTypeAudio);
  EXPECT_EQ(core().downStreamCount(), 0u);
  // Entering with room number 0: taken.
  OnWork([](KIVONetworkImpl& self) { self.setStateForTesting(KIVONetworkImpl::Statu_EnteringRoom); });
  Recv(5, KivoStreamTypeAudio);
  EXPECT_EQ(core().downStreamCount(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("5") == 1; }));
}

// Captured media sent again (150 packets after 30 s at 50 a second) never
// reaches the stream: repeats and packets older than the sender's window
// are dropped, a first retransmission of a lost packet still passes, and the
// window starts afresh when the member leaves and comes back.
TEST_F(ReceiveDispatchTest, ReplayedMediaIsDropped) {
  const sockaddr_storage from = Address("127.0.0.1", 4000);
  auto audio = [&](uint32_t senderSeq, uint16_t type) {
    core().OnRecvUDT(kivo::test::WithSenderSeq(MakeAudioPacket(6, type, senderSeq), senderSeq), from, 6,
                     KivoStreamTypeAudio, 1);
  };
  for (uint32_t seq = 1; seq <= 1500; ++seq) audio(seq, 1010);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 1500; }));
  EXPECT_EQ(core().replayedPacketCount(), 0u);
  for (uint32_t seq = 1; seq <= 150; ++seq) audio(seq, 1010);
  for (uint32_t seq = 1; seq <= 150; ++seq) audio(seq, 1014);
  audio(1500, 1010);  // a repeat of the newest
  EXPECT_EQ(core().replayedPacketCount(), 301u);
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv UDT [6-1] sender seq 1 repeated or too old, dropped (1 so far)"), 1);
  audio(1502, 1010);
  audio(1501, 1014);  // 1501 was lost: its retransmission passes, once
  audio(1501, 1014);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 1502; }));
  EXPECT_EQ(core().replayedPacketCount(), 302u);

  // The member leaves and comes back numbering afresh: its old stay's
  // packets stay out, the first of the new stay is heard.
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{6, "six", 0x08}});
    self.MergeAVUserList({}, false);
  });
  audio(1, 1010);
  audio(1400, 1010);
  EXPECT_EQ(core().replayedPacketCount(), 304u);
  audio(5000000, 1010);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 1503; }));
}

// The room number in the (authenticated) head names the room a packet was
// sent in: media of another room (the user's other room, or the room it
// left) is dropped, paced in the log; this room's is taken.
TEST_F(ReceiveDispatchTest, MediaOfAnotherRoomIsDropped) {
  const sockaddr_storage from = Address("127.0.0.1", 4000);
  auto audio = [&](uint32_t room) {
    ZVCopyOnWriteBuffer packet = kivo::test::Fresh(MakeAudioPacket(6));
    uint8_t* p = packet.data();
    for (int i = 0; i < 4; ++i) p[17 + i] = static_cast<uint8_t>(room >> (24 - 8 * i));
    core().OnRecvUDT(std::move(packet), from, 6, KivoStreamTypeAudio, 1);
  };
  for (uint32_t room : {4322u, 0u, 4321u + 65536u}) audio(room);
  EXPECT_EQ(core().otherRoomPacketCount(), 3u);
  EXPECT_EQ(core().downStreamCount(), 0u);
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv UDT [6] of room 4322 in room 4321, dropped (1 so far)"), 1);
  audio(4321);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 1; }));
  EXPECT_EQ(core().otherRoomPacketCount(), 3u);
}

// A lone datagram far from the live numbering (one the service sealed in
// the member's earlier stay, or another stream's relabelled) moves nothing:
// the live stream goes on. A member that enters again (no leave came; the
// enter push in order says so) starts a new stay: its packets, numbered
// below the old mark, are heard at once; an old enter push sent again does
// not restart it.
TEST_F(ReceiveDispatchTest, OneStrayDatagramSilencesNobodyAndANewStayIsHeard) {
  const sockaddr_storage from = Address("127.0.0.1", 4000);
  auto audio = [&](uint32_t senderSeq) {
    core().OnRecvUDT(kivo::test::WithSenderSeq(MakeAudioPacket(6, 1010, senderSeq), senderSeq), from, 6,
                     KivoStreamTypeAudio, 1);
  };
  uint32_t live = 400000000;
  for (int i = 0; i < 100; ++i) audio(live++);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 100; }));
  audio(live + 500000000u);  // far ahead
  audio(live - 300000000u);  // far behind
  for (int i = 0; i < 50; ++i) audio(live++);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 150; })) << Delivered("6");
  EXPECT_EQ(core().replayedPacketCount(), 2u);

  auto enter_push = [&](uint32_t seq) {
    JQ_SyncUserState state;
    state.uint64_tinyid = 6;
    state.str_userid = "six";
    state.uint32_action = 1;
    OnWork([&](KIVONetworkImpl& self) { self.onReceiveIncSyncUserStatusPush(0, "", &state, seq); });
  };
  const uint32_t next = core().userListManager()->seq() + 1;
  enter_push(next);
  for (uint32_t seq = 1000; seq < 1050; ++seq) audio(seq);
  ASSERT_TRUE(WaitUntil([&] { return Delivered("6") == 200; })) << Delivered("6");
  enter_push(next);  // the same push again
  audio(1000);
  audio(live++);
  EXPECT_EQ(core().replayedPacketCount(), 4u);
}

TEST_F(ReceiveDispatchTest, FirstPacketsAreReportedOnTheWorkThread) {
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{7, "seven", 0x1 | 0x8}});
    self.AddDownStreamInternal(7, KivoStreamTypeBigVideo, true);
  });
  Recv(5, KivoStreamTypeAudio);
  Recv(5, KivoStreamTypeAudio);
  Recv(6, KivoStreamTypeBigVideo);  // unrequested video: made, not reported
  Recv(7, KivoStreamTypeBigVideo);  // requested video
  Recv(7, KivoStreamTypeBigVideo);
  ASSERT_TRUE(WaitUntil([&] { return Calls("onRecvFirstAudio(5)") == 1 && Calls("onRequestDownStream:7:2(0,)") == 1; }));
  Settle();
  EXPECT_EQ(Calls("onRecvFirstAudio(5)"), 1);
  EXPECT_EQ(Calls("onRequestDownStream:6:2(0,)"), 0);
  EXPECT_TRUE(core().downStreamOf(6, KivoStreamTypeBigVideo));
  for (const auto& thread : Threads("onRecvFirstAudio(5)")) EXPECT_EQ(thread, "KivoWorkThread");
  for (const auto& thread : Threads("onRequestDownStream:7:2(0,)")) EXPECT_EQ(thread, "KivoWorkThread");
  KIVONetworkImpl::_DownStreamInfo info;
  ASSERT_TRUE(core().downStreamInfoOf(5, KivoStreamTypeAudio, &info));
  EXPECT_NE(info.firstDataTick, 0u);
  EXPECT_EQ(info.reqTick, 0u);
  // Re-requesting sets lastRecvTick back to 0: the next packet is a first one.
  OnWork([](KIVONetworkImpl& self) { self.AddDownStreamInternal(7, KivoStreamTypeBigVideo, true); });
  Recv(7, KivoStreamTypeBigVideo);
  ASSERT_TRUE(WaitUntil([&] { return Calls("onRequestDownStream:7:2(0,)") == 2; }));
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv UDT stream:[7-2-bigvideo]"), 2);
}

TEST_F(ReceiveDispatchTest, SenderChecks) {
  // No server recorded, role change under way: every sender passes.
  OnWork([](KIVONetworkImpl& self) { self.setRoleChangeForTesting(true, zvf_gettickcount()); });
  Recv(5, KivoStreamTypeAudio, Address("127.0.0.9", 1234));
  EXPECT_EQ(core().rejectedSenderCount(), 0u);
  // Recorded: only that address and port, whatever the channel's sealing.
  OnWork([](KIVONetworkImpl& self) { self.setAccessServerForTesting(Server("127.0.0.1", 4000)); });
  Recv(6, KivoStreamTypeAudio, Address("127.0.0.1", 4001));
  Recv(6, KivoStreamTypeAudio, Address("127.0.0.2", 4000));
  EXPECT_EQ(core().rejectedSenderCount(), 2u);
  EXPECT_FALSE(core().downStreamOf(6, KivoStreamTypeAudio));
  EXPECT_EQ(LogLines::Count("recv UDT from unexpected sender"), 1);  // paced
  Recv(6, KivoStreamTypeAudio, Address("127.0.0.1", 4000));
  EXPECT_TRUE(core().downStreamOf(6, KivoStreamTypeAudio));

  // Entering, nothing recorded yet: the servers of the access list.
  OnWork([](KIVONetworkImpl& self) {
    self.setAccessServerForTesting(JQ_Server());
    self.setAccessListForTesting({Server("127.0.0.3", 8000), Server("127.0.0.4", 8000)});
    self.setStateForTesting(KIVONetworkImpl::Statu_EnteringRoom);
  });
  Recv(8, KivoStreamTypeAudio, Address("127.0.0.5", 8000));
  EXPECT_FALSE(core().downStreamOf(8, KivoStreamTypeAudio));
  Recv(8, KivoStreamTypeAudio, Address("127.0.0.4", 8000));
  EXPECT_TRUE(core().downStreamOf(8, KivoStreamTypeAudio));
}

TEST_F(ReceiveDispatchTest, StreamsOfStrangersAreCapped) {
  OnWork([](KIVONetworkImpl& self) { self.setMembersForTesting({{1000, "member", 0x8}}); });
  for (uint64_t id = 1; id <= KIVONetworkImpl::kMaxStrangerDownStreams; ++id) Recv(id, KivoStreamTypeAudio);
  EXPECT_EQ(core().downStreamCount(), KIVONetworkImpl::kMaxStrangerDownStreams);
  EXPECT_EQ(core().receiveLoopCount(), KIVONetworkImpl::kMaxStrangerDownStreams);
  Recv(500, KivoStreamTypeAudio);
  Recv(501, KivoStreamTypeAudio);
  EXPECT_FALSE(core().downStreamOf(500, KivoStreamTypeAudio));
  EXPECT_EQ(LogLines::Count("of a non-member"), 1);
  // Known streams and members still pass.
  Recv(3, KivoStreamTypeAudio);
  Recv(1000, KivoStreamTypeAudio);
  EXPECT_TRUE(core().downStreamOf(1000, KivoStreamTypeAudio));
  ASSERT_TRUE(WaitUntil([&] { return Delivered("1000") == 1 && Delivered("3") == 2; }));
  EXPECT_EQ(Delivered("500"), 0u);
}

TEST_F(ReceiveDispatchTest, MapsLoopsAndTheStreamCountFactor) {
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{7, "seven", 0x1 | 0x8}, {8, "eight", 0x8}});
    self.AddDownStreamInternal(7, KivoStreamTypeAudio, false);
    self.AddDownStreamInternal(7, KivoStreamTypeSmallVideo, false);  // not published: nothing
    self.AddDownStreamInternal(7, KivoStreamTypeBigVideo, false);
    self.AddDownStreamInternal(8, KivoStreamTypeAudio, false);
    self.AddDownStreamInternal(9, KivoStreamTypeAudio, true);  // not a member: nothing
  });
  EXPECT_EQ(core().downStreamCount(), 3u);
  EXPECT_EQ(core().receiveLoopCount(), 2u);  // one per user
  EXPECT_EQ(core().playConfigSwitchFactorByNumber(), 1u);
  Recv(20, KivoStreamTypeAudio);
  Recv(21, KivoStreamTypeAudio);  // the fifth entry
  EXPECT_EQ(core().playConfigSwitchFactorByNumber(), 3u);
  EXPECT_EQ(core().downStreamOf(21, KivoStreamTypeAudio)->playConfig().switch_factor_by_number, 3u);
  EXPECT_EQ(core().downStreamOf(7, KivoStreamTypeAudio)->playConfig().switch_factor_by_number, 1u);

  uint64_t req = 1;
  OnWork([&](KIVONetworkImpl& self) { req = self.RemoveDownStreamInternal(20, KivoStreamTypeAudio); });
  EXPECT_EQ(req, 0u);
  EXPECT_EQ(core().playConfigSwitchFactorByNumber(), 1u);
  OnWork([&](KIVONetworkImpl& self) { self.RemoveDownStreamInternal(7, KivoStreamTypeAudio); });
  EXPECT_EQ(core().receiveLoopCount(), 3u);  // user 7 still has big video
  OnWork([&](KIVONetworkImpl& self) { self.RemoveDownStreamInternal(7, KivoStreamTypeBigVideo); });
  EXPECT_EQ(core().receiveLoopCount(), 2u);
  // The audio stream's NACK sink is gone with it.
  std::weak_ptr<SinkManager::ISink> handle;
  long extra = 0;
  EXPECT_FALSE(ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, "7", 1, handle, extra));
  EXPECT_TRUE(ZVCSinkManager::Instance()->QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, "8", 1, handle, extra));
}

TEST_F(ReceiveDispatchTest, SEIAndFirstKeyFrameReports) {
  Recv(7, KivoStreamTypeBigVideo);
  const std::string key = KIVONetworkImpl::StreamKey(7, KivoStreamTypeBigVideo);
  core().OnReceiveSEIMessage(key, ZVCopyOnWriteBuffer("abc", 3));
  core().OnRecvFirstIFrame(key);
  core().OnRecvFirstIFrame("");  // ignored
  ASSERT_TRUE(WaitUntil([&] { return Calls("onRecvFirstVideo(7,2)") == 1; }));
  Settle();
  bool sei = false;
  for (const auto& e : delegate_->record()->Entries()) {
    if (e.call.rfind("onRecvSEIMsg(7,2,", 0) == 0) {
      sei = true;
      EXPECT_EQ(e.thread, "KivoWorkThread");
    }
  }
  EXPECT_TRUE(sei);
  KIVONetworkImpl::_DownStreamInfo info;
  ASSERT_TRUE(core().downStreamInfoOf(7, KivoStreamTypeBigVideo, &info));
  EXPECT_NE(info.firstDataTick, 0u);
}

TEST_F(ReceiveDispatchTest, AVSyncSourcesAreStoredAndCleared) {
  core().setAVSyncPlaySources("a", "v");
  Settle();
  EXPECT_EQ(core().avSyncPlaySources(), std::make_pair(std::string("a"), std::string("v")));
  core().setAVSyncPlaySources("a", "");
  Settle();
  EXPECT_EQ(core().avSyncPlaySources(), std::make_pair(std::string(), std::string()));
}

// Dispatch on one thread against add/remove on the work loop and a clean-up;
// run under ThreadSanitizer to check the lock discipline.
TEST_F(ReceiveDispatchTest, DispatchAgainstAddAndRemoveStress) {
  OnWork([](KIVONetworkImpl& self) {
    self.setMembersForTesting({{1, "a", 0xF}, {2, "b", 0xF}, {3, "c", 0xF}});
  });
  std::atomic<bool> stop{false};
  std::thread net([&] {
    uint64_t n = 0;
    while (!stop.load()) {
      const uint64_t id = 1 + n % 3;
      Recv(id, (n & 1) ? KivoStreamTypeAudio : KivoStreamTypeBigVideo);
      ++n;
    }
  });
  for (int round = 0; round < 60; ++round) {
    OnWork([round](KIVONetworkImpl& self) {
      const uint64_t id = 1 + round % 3;
      self.AddDownStreamInternal(id, KivoStreamTypeAudio, true);
      self.AddDownStreamInternal(id, KivoStreamTypeBigVideo, round % 2 == 0);
      self.RemoveDownStreamInternal(1 + (round + 1) % 3, KivoStreamTypeAudio);
      self.RemoveDownStreamInternal(1 + (round + 1) % 3, KivoStreamTypeBigVideo);
      if (round % 20 == 19) self.CleanAllInfo();
    });
    OnWork([](KIVONetworkImpl& self) {
      self.setStateForTesting(KIVONetworkImpl::Statu_InRoom);
      self.setRoomForTesting(4321, 9);
      self.setMembersForTesting({{1, "a", 0xF}, {2, "b", 0xF}, {3, "c", 0xF}});
    });
  }
  stop = true;
  net.join();
  EXPECT_LE(core().receiveLoopCount(), 3u);
  EXPECT_LE(core().downStreamCount(), 6u);
}

}  // namespace
}  // namespace zvmorvik
