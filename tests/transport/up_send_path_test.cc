// The local send path: splitter shapes and packet bytes, the packet
// sender's duplication, cache and resend rules, and the up stream's
// ratios, backlog rules and counter hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "base/loop/io_looper.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_clock.h"
#include "support/test_support.h"
#include "transport/pkg_sender.h"
#include "transport/pkg_splitter.h"
#include "transport/up_stream.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Packet {
  KivoFramePriority priority;
  int kind;
  uint32_t seq;
  std::vector<uint8_t> bytes;
};

class CollectingCallback : public IKIVOPkgSplitterCallback {
 public:
  void OnSendUdtPkg(KivoFramePriority priority, int kind, uint32_t seq, const uint8_t* data,
                    size_t size) override {
    packets.push_back({priority, kind, seq, std::vector<uint8_t>(data, data + size)});
  }
  std::vector<Packet> packets;
};

ZVSVideoFrame MakeFrame(size_t bytes, int32_t frameType, int64_t gopFrameIndex = 0) {
  ZVSVideoFrame frame;
  frame.stream_type = 2;
  frame.profile_type = 1;
  frame.frame_type = frameType;
  frame.gop_frame_index = gopFrameIndex;
  frame.pts = 1234;
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  frame.data = ZVCopyOnWriteBuffer(data.data(), data.size());
  return frame;
}

class SplitterTest : public ::testing::Test {
 protected:
  void SetUp() override { splitter_.SetCallback(callback_); }
  std::vector<Packet>& packets() { return callback_->packets; }
  KIVOPkgSplitter splitter_;
  std::shared_ptr<CollectingCallback> callback_ = std::make_shared<CollectingCallback>();
};

// Offsets inside a video packet with the 6-byte TLV area.
constexpr size_t kRtp = 31 + 6 + 6;

TEST_F(SplitterTest, SmallKeyFrameGetsTwoRawAndOneXorPacket) {
  splitter_.SetFECInfo(50, 50, 1, 1, 400, 400);
  splitter_.SetDwSequence(100);
  splitter_.SetFecDwSequence(7);
  const ZVSVideoFrame frame = MakeFrame(1000, 0);
  splitter_.SplitVideoFrame(frame);
  ASSERT_EQ(packets().size(), 3u);
  const size_t x = 508, s = 562;
  for (const Packet& p : packets()) {
    ASSERT_EQ(p.bytes.size(), s);
    EXPECT_EQ(U16(&p.bytes[1]), s);
    EXPECT_EQ(p.priority, KivoFramePriorityKey);
    EXPECT_EQ(p.bytes[kRtp + 1], 2);  // raw count
    EXPECT_EQ(p.bytes[kRtp + 2], 1);  // FEC count
    EXPECT_EQ(p.bytes[kRtp + 3], 0x0B);
    EXPECT_EQ(p.bytes.back(), 0x08);
  }
  EXPECT_EQ(packets()[0].kind, 1);
  EXPECT_EQ(packets()[0].seq, 100u);
  EXPECT_EQ(packets()[1].seq, 101u);
  EXPECT_EQ(packets()[2].kind, 2);
  EXPECT_EQ(packets()[2].seq, 7u);
  EXPECT_EQ(U16(&packets()[2].bytes[7]), kUdtPkgTypeFec);
  EXPECT_EQ(splitter_.GetDwSequence(), 102u);
  EXPECT_EQ(splitter_.GetFecDwSequence(), 8u);
  // Sender sequences run across raw and FEC packets.
  EXPECT_EQ(U32(&packets()[2].bytes[3]) - U32(&packets()[0].bytes[3]), 2u);

  // The payload comes back in order after the frame head; the frame
  // sequence is the first packet's sequence; nothing is zero-filled.
  const size_t sym = kRtp + 6 + 4;
  const uint8_t* head = &packets()[0].bytes[sym];
  EXPECT_EQ(U32(head + 6), 0u);
  EXPECT_EQ(U32(head + 12), 100u);
  std::vector<uint8_t> payload(packets()[0].bytes.begin() + sym + 16, packets()[0].bytes.begin() + sym + x);
  payload.insert(payload.end(), packets()[1].bytes.begin() + sym, packets()[1].bytes.begin() + sym + x);
  ASSERT_EQ(payload.size(), 1000u);
  EXPECT_EQ(0, std::memcmp(payload.data(), frame.data.cdata(), 1000));
  // One FEC packet is the XOR of the raw symbols.
  for (size_t i = 0; i < x; ++i) {
    ASSERT_EQ(packets()[2].bytes[sym + i], packets()[0].bytes[sym + i] ^ packets()[1].bytes[sym + i]) << i;
  }
}

TEST_F(SplitterTest, LargeFrameIsCutIntoThreeSlices) {
  splitter_.SplitVideoFrame(MakeFrame(300000, 1));
  std::vector<int> slice_of;
  for (const Packet& p : packets()) {
    EXPECT_EQ(p.kind, 1);  // ratio 0: no FEC
    EXPECT_EQ(p.bytes[kRtp + 3], 0x0C);
    const uint8_t* ext = &p.bytes[kRtp + 6];
    EXPECT_EQ(ext[0], 0x04);
    EXPECT_EQ(ext[1], 0x01);
    EXPECT_EQ(ext[2], 3);
    EXPECT_EQ(p.bytes[kRtp + 2], 0);
    slice_of.push_back(ext[3]);
    // S = 52 + 6 + X.
    const size_t raw = p.bytes[kRtp + 1];
    EXPECT_EQ(p.bytes.size(), 52 + 6 + (100000 + 16 + raw - 1) / raw);
  }
  ASSERT_FALSE(slice_of.empty());
  EXPECT_EQ(slice_of.front(), 0);
  EXPECT_EQ(slice_of.back(), 2);
  EXPECT_EQ(KIVOPkgSplitter::GetCommonHeadSize(true, 0), 52u);
  EXPECT_EQ(KIVOPkgSplitter::GetCommonHeadSize(false, 0), 48u);
}

TEST_F(SplitterTest, FecCountIsCappedAndTooManyRawPacketsDropTheSlice) {
  splitter_.SetFECInfo(100, 100, 1, 1, 400, 400);
  splitter_.SetMTUInfo(500, 500);  // budget 430 bytes
  splitter_.SplitVideoFrame(MakeFrame(64500, 1));  // 150 raw, 150 FEC computed
  size_t fec = 0;
  for (const Packet& p : packets()) fec += p.kind == 2;
  EXPECT_EQ(fec, 128u);
  EXPECT_EQ(packets().size(), 150u + 128u);
  EXPECT_EQ(packets()[0].bytes[kRtp + 2], 128);

  packets().clear();
  const uint64_t before = splitter_.GetDwSequence();
  splitter_.SetMTUInfo(300, 300);  // budget 230: 218 raw packets
  splitter_.SplitVideoFrame(MakeFrame(50000, 1));
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(splitter_.GetDwSequence(), before);
}

TEST_F(SplitterTest, RsFecRecoversLostRawSymbols) {
  splitter_.SetFECInfo(50, 50, 1, 1, 400, 400);
  splitter_.SplitVideoFrame(MakeFrame(6000, 1));  // 5 raw, 3 FEC
  ASSERT_EQ(packets().size(), 8u);
  const size_t sym = kRtp + 6 + 4;
  const size_t x = packets()[0].bytes.size() - sym - 1;
  std::vector<std::vector<uint8_t>> data(5, std::vector<uint8_t>(x));
  std::vector<uint8_t*> dptr(5);
  for (int i = 0; i < 5; ++i) {
    std::memcpy(data[i].data(), &packets()[i].bytes[sym], x);
    dptr[i] = data[i].data();
  }
  const std::vector<uint8_t> lost0 = data[0], lost3 = data[3];
  std::memset(data[0].data(), 0, x);
  std::memset(data[3].data(), 0, x);
  CRSFec coder;
  coder.SetNewMatrixFlag(true);
  coder.Init();
  coder.SetNM(5, 3);
  const uint32_t received[] = {1, 2, 4};
  const uint32_t fec_idx[] = {0, 1};
  const uint8_t* fec[] = {&packets()[5].bytes[sym], &packets()[6].bytes[sym]};
  coder.RecoveryFEC(3, received, 2, fec_idx, static_cast<int>(x), dptr.data(), fec);
  EXPECT_EQ(data[0], lost0);
  EXPECT_EQ(data[3], lost3);
}

TEST(FramePriorityTest, KeyClassAndGopPosition) {
  struct Case {
    int32_t type;
    int64_t gop_index;
    KivoFramePriority expected;
  } cases[] = {{0, 9, KivoFramePriorityKey}, {8, 9, KivoFramePriorityKey}, {1, 8, KivoFramePriorityLow},
               {1, 7, KivoFramePriorityHigh}, {7, 0, KivoFramePriorityHigh}};
  for (const Case& c : cases) EXPECT_EQ(FramePriorityOf(c.type, c.gop_index), c.expected) << c.type;
  KIVOPkgSplitter splitter;
  auto callback = std::make_shared<CollectingCallback>();
  splitter.SetCallback(callback);
  splitter.SplitVideoFrame(MakeFrame(500, 1, 8));
  ASSERT_FALSE(callback->packets.empty());
  EXPECT_EQ(callback->packets[0].priority, KivoFramePriorityLow);
}

// ---- packet sender ----

std::vector<uint8_t> RawPacket(uint32_t seq, uint16_t type = kUdtPkgTypeRaw, size_t size = 200) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x07;
  p[7] = static_cast<uint8_t>(type >> 8);
  p[8] = static_cast<uint8_t>(type);
  p[25] = static_cast<uint8_t>(seq >> 24);
  p[26] = static_cast<uint8_t>(seq >> 16);
  p[27] = static_cast<uint8_t>(seq >> 8);
  p[28] = static_cast<uint8_t>(seq);
  return p;
}

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    SetClockSourceForTesting(&clock_);
    sender_ = std::make_shared<KIVOPkgSender>(std::weak_ptr<ZVCIOLooper>(), [this](ZVCopyOnWriteBuffer b) {
      sent_.emplace_back(b.cdata(), b.cdata() + b.size());
      EXPECT_GE(b.capacity(), b.size() + 50);
    });
  }
  ~SenderTest() override {
    sender_.reset();
    SetClockSourceForTesting(nullptr);
  }
  void Send(uint32_t seq, bool audio, bool raw = true) {
    const auto p = RawPacket(seq, raw ? kUdtPkgTypeRaw : kUdtPkgTypeFec);
    sender_->SendUdtPkg(KivoFramePriorityHigh, audio, raw, seq, p.data(), p.size());
  }
  int CountSeq(uint32_t seq) const {
    int n = 0;
    for (const auto& p : sent_) n += U32(&p[25]) == seq;
    return n;
  }

  FakeClock clock_;
  std::shared_ptr<KIVOPkgSender> sender_;
  std::vector<std::vector<uint8_t>> sent_;
};

TEST_F(SenderTest, DuplicationRatios) {
  sender_->SetVideoRawRedundancyRatio(50);
  for (uint32_t seq : {10u, 11u, 12u}) Send(seq, false);
  EXPECT_EQ(CountSeq(10), 2);
  EXPECT_EQ(CountSeq(11), 1);
  EXPECT_EQ(CountSeq(12), 2);
  EXPECT_EQ(U16(&sent_[0][7]), kUdtPkgTypeRaw);
  EXPECT_EQ(U16(&sent_[1][7]), kUdtPkgTypeCopy);
  struct Case {
    int ratio;
    int copies;
  } cases[] = {{150, 2}, {200, 3}, {80, 1}};
  uint32_t seq = 100;
  for (const Case& c : cases) {
    sender_->SetAudioRawRedundancyRatio(c.ratio);
    Send(++seq, true);
    EXPECT_EQ(CountSeq(seq), c.copies) << c.ratio;
    Send(++seq, true, false);  // FEC: never duplicated
    EXPECT_EQ(CountSeq(seq), 1) << c.ratio;
  }
}

TEST_F(SenderTest, ResendsCarryCopyTypeAndExpireAfterTwoSeconds) {
  Send(5, true);
  Send(6, true, false);
  std::vector<uint32_t> not_found;
  sent_.clear();
  sender_->ReceiveAudioARQRequest({5, 6}, not_found);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(U16(&sent_[0][7]), kUdtPkgTypeCopy);
  EXPECT_EQ(not_found, std::vector<uint32_t>{6});  // FEC is never cached
  uint32_t audio = 0, video = 0;
  sender_->GetARQRetransmitPkgCnt(audio, video);
  EXPECT_EQ(audio, 1u);

  clock_.AdvanceMs(2500);
  sender_->ClearExpiredUdtPkg();
  not_found.clear();
  sender_->ReceiveAudioARQRequest({5}, not_found);
  EXPECT_EQ(not_found, std::vector<uint32_t>{5});
}

TEST_F(SenderTest, ArqOffReportsEverythingAndZeroCeilingResendsNothing) {
  Send(1, true);
  Send(2, false);
  sender_->EnableARQ(false, false);
  std::vector<uint32_t> not_found;
  sender_->ReceiveAudioARQRequest({1}, not_found);
  sender_->ReceiveVideoARQRequest({2}, not_found);
  EXPECT_EQ(not_found, (std::vector<uint32_t>{1, 2}));

  sender_->EnableARQ(true, true);
  sender_->SetARQMaxBitrate(0, 0, 0);
  sent_.clear();
  not_found.clear();
  sender_->ReceiveAudioARQRequest({1}, not_found);
  sender_->ReceiveVideoARQRequest({2}, not_found);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(not_found.empty());
}

TEST_F(SenderTest, HighLossSendsAudioResendTwice) {
  for (uint32_t loss : {45u, 40u}) {
    sender_ = std::make_shared<KIVOPkgSender>(std::weak_ptr<ZVCIOLooper>(),
                                              [this](ZVCopyOnWriteBuffer b) {
                                                sent_.emplace_back(b.cdata(), b.cdata() + b.size());
                                              });
    sender_->SetARQMaxBitrate(51200, 102400, loss);
    Send(9, true);
    sent_.clear();
    std::vector<uint32_t> not_found;
    sender_->ReceiveAudioARQRequest({9}, not_found);
    EXPECT_EQ(sent_.size(), loss == 45 ? 2u : 1u) << loss;
  }
}

TEST_F(SenderTest, VideoCacheKeepsRawPacketsOnly) {
  Send(20, false);
  Send(21, false, false);
  EXPECT_EQ(sender_->videoCacheSizeForTesting(), 1u);
  std::vector<uint32_t> not_found;
  sent_.clear();
  sender_->ReceiveVideoARQRequest({20, 21}, not_found);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(U16(&sent_[0][7]), kUdtPkgTypeCopy);
  EXPECT_EQ(not_found, std::vector<uint32_t>{21});
}

// A key resend refused a moment ago and resends still busy: a packet whose
// resend was lost may be held back, but a later request must send it again,
// or its picture never completes and every picture after it stays frozen.
TEST_F(SenderTest, RepeatedRequestIsResentAgainWhileResendsStayBusy) {
  // 200-byte packets against 16 kbit/s: a resend every 200 ms (other losses)
  // keeps the budget about half used.
  sender_->SetARQMaxBitrate(0, 16000, 30);
  auto cache = [this](uint32_t seq, KivoFramePriority priority) {
    const auto p = RawPacket(seq);
    sender_->SendUdtPkg(priority, false, true, seq, p.data(), p.size());
  };
  for (uint32_t seq = 1; seq < 99; ++seq) cache(seq, KivoFramePriorityLow);
  cache(99, KivoFramePriorityKey);
  std::vector<uint32_t> not_found;
  sent_.clear();
  uint32_t fresh = 50;
  for (int t = 0; t <= 600; t += 200) {
    sender_->ReceiveVideoARQRequest({fresh++}, not_found);
    if (t < 600) clock_.AdvanceMs(200);
  }
  sender_->ReceiveVideoARQRequest({7}, not_found);
  ASSERT_EQ(CountSeq(7), 1);
  // A burst of losses spends the budget: the key packet behind it is refused.
  sender_->ReceiveVideoARQRequest({30, 31, 32, 33, 34, 35, 36, 37, 99}, not_found);
  ASSERT_EQ(CountSeq(99), 0);
  // Packet 7's resend was lost: the receiver asks again every 100 ms for two
  // seconds while the other losses go on.
  for (int step = 1; step <= 20; ++step) {
    clock_.AdvanceMs(100);
    if (step % 2 == 0) sender_->ReceiveVideoARQRequest({fresh++}, not_found);
    sender_->ReceiveVideoARQRequest({7}, not_found);
  }
  EXPECT_GE(CountSeq(7), 1 + 3) << "a packet asked for again is never held back for good";
  EXPECT_TRUE(not_found.empty());
}

// A stream at its start values (no FEC, the start resend ceiling) under
// 30 % seeded loss, resends lost alike: 900 kbps configured, sent as 30
// pictures a second of four 1100-byte packets (1056 kbit/s on the wire).
// The receiver asks for a missing packet 10 ms after the gap and again
// every 50 ms while it is missing, ten times at most. Every packet must
// reach it, and no first request may be refused: a refusal only delays the
// picture, but packets refused on every request broke their pictures until
// the next key picture.
TEST_F(SenderTest, StartCeilingCarriesTheResendsOfThirtyPercentLoss) {
  sender_->SetARQMaxBitrate(0, StartVideoResendCeiling(900), 0);
  struct Missing {
    int64_t next_ms;
    int requests;
  };
  std::map<uint32_t, Missing> missing;
  uint32_t rng = 2024;
  auto lost = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % 100 < 30;
  };
  uint32_t next_seq = 1;
  int first_requests = 0, first_refused = 0, lost_for_good = 0;
  for (int64_t ms = 0; ms < 10000; ++ms) {
    if (ms % 33 == 0) {
      for (int k = 0; k < 4; ++k) {
        const uint32_t seq = next_seq++;
        const auto p = RawPacket(seq, kUdtPkgTypeRaw, 1100);
        sender_->SendUdtPkg(KivoFramePriorityLow, false, true, seq, p.data(), p.size());
        if (lost()) missing[seq] = {ms + 10, 0};
      }
    }
    if (ms % 10 == 0) {  // the receiver's scan
      std::vector<uint32_t> due;
      for (auto it = missing.begin(); it != missing.end();) {
        if (it->second.requests == 10) {
          ++lost_for_good;
          it = missing.erase(it);
          continue;
        }
        if (it->second.next_ms <= ms) due.push_back(it->first);
        ++it;
      }
      if (!due.empty()) {
        sent_.clear();
        std::vector<uint32_t> not_found;
        sender_->ReceiveVideoARQRequest(due, not_found);
        EXPECT_TRUE(not_found.empty());
        for (uint32_t seq : due) {
          Missing& m = missing[seq];
          const bool resent = CountSeq(seq) > 0;
          if (m.requests++ == 0) {
            ++first_requests;
            first_refused += resent ? 0 : 1;
          }
          if (resent && !lost()) {
            missing.erase(seq);
          } else {
            m.next_ms = ms + 50;
          }
        }
      }
    }
    clock_.AdvanceMs(1);
    if (ms % 500 == 0) sender_->ClearExpiredUdtPkg();
  }
  ASSERT_GT(first_requests, 300);
  EXPECT_EQ(first_refused, 0) << "of " << first_requests << " first requests";
  EXPECT_EQ(lost_for_good, 0);
}

// ---- up stream ----

class RecordingRps : public IVideoRPSCtrl {
 public:
  void OnRequestIFrame() override { ++requests; }
  std::atomic<int> requests{0};
};

class UpStreamTest : public ::testing::Test {
 protected:
  UpStreamTest() {
    looper_ = std::make_shared<ZVCIOLooper>("KivoUpThread", false);
    looper_->Start();
  }
  ~UpStreamTest() override {
    Release();
    stream_.reset();
    looper_->Stop();
  }
  void Make(KivoStreamType type, bool commonInfo = true) {
    stream_ = std::make_shared<KIVOUpStream>("key", looper_, [this](ZVCopyOnWriteBuffer b) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sent_;
      (void)b;
    });
    if (commonInfo) stream_->SetCommonInfo(type, 42, 4321, 7);
  }
  // Holds the send loop until Release.
  void Block() {
    gate_ = std::make_shared<std::promise<void>>();
    auto future = gate_->get_future().share();
    looper_->PostTask(ZV_FROM_HERE, [future] { future.wait(); });
  }
  void Release() {
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  // Waits until every task queued so far on the send loop has run.
  void Drain() {
    std::promise<void> done;
    looper_->PostTask(ZV_FROM_HERE, [&done] { done.set_value(); });
    done.get_future().wait();
  }
  int sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  static ZVSAudioFrame Audio(uint16_t seq) {
    ZVSAudioFrame frame;
    frame.seq = seq;
    frame.packet_type = 1;
    frame.timestamp_ms = seq * 20u;
    const uint8_t payload[40] = {1, 2, 3};
    frame.payload = ZVCopyOnWriteBuffer(payload, sizeof(payload));
    return frame;
  }

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<KIVOUpStream> stream_;
  std::shared_ptr<std::promise<void>> gate_;
  std::mutex mutex_;
  int sent_ = 0;
};

TEST_F(UpStreamTest, RedundancyRatiosSplitIntoFecAndDuplication) {
  Make(KivoStreamTypeBigVideo);
  struct Case {
    int ratio;
    int dup;
  } video[] = {{250, 150}, {80, 0}};
  for (const Case& c : video) {
    stream_->SetVideoRedundancyRatio(c.ratio);
    EXPECT_EQ(stream_->sender()->GetVideoRawRedundancyRatio(), c.dup) << c.ratio;
  }
  // FEC 80 on a 6000-byte P frame: 5 raw, 4 FEC.
  stream_->SendVideoFrame(MakeFrame(6000, 1));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->fecVideoPackets() == 4; }));
  EXPECT_EQ(stream_->rawVideoPackets(), 5u);

  stream_->SetAudioRedundancyRatio(300);
  EXPECT_EQ(stream_->sender()->GetAudioRawRedundancyRatio(), 200);
  stream_->SetAudioRedundancyRatio(25);
  EXPECT_EQ(stream_->sender()->GetAudioRawRedundancyRatio(), 0);
  stream_->EnableLowLatencyMode(true);
  stream_->SetAudioRedundancyRatio(300);
  EXPECT_EQ(stream_->sender()->GetAudioRawRedundancyRatio(), 300);
}

// Audio frames are packed and sent on the caller's thread: a busy send loop
// (held here) neither delays nor drops them, and nothing waits there.
TEST_F(UpStreamTest, AudioFramesAreSentOnTheCallersThreadWhileTheLoopIsBusy) {
  Make(KivoStreamTypeAudio);
  Block();
  for (uint16_t i = 0; i < 60; ++i) stream_->SendAudioFrame(Audio(i));
  EXPECT_EQ(sent(), 60);
  EXPECT_EQ(stream_->audioPackets(), 60u);
  EXPECT_EQ(stream_->pendingFrames(), 0);
  Release();
}

TEST_F(UpStreamTest, VideoBacklogDropsUntilFiveAndAsksForOneKeyFrame) {
  auto rps = std::make_shared<RecordingRps>();
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(rps),
                                  kSinkLocalUserID, 2, 0);
  Make(KivoStreamTypeBigVideo);
  Block();
  for (int i = 0; i < 30; ++i) stream_->SendVideoFrame(MakeFrame(300, 1));
  EXPECT_EQ(stream_->pendingFrames(), 30);
  stream_->SendVideoFrame(MakeFrame(300, 1));
  EXPECT_TRUE(stream_->droppingVideo());
  stream_->SendVideoFrame(MakeFrame(300, 1));
  EXPECT_EQ(rps->requests.load(), 1);
  EXPECT_EQ(stream_->pendingFrames(), 30);
  Release();
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->pendingFrames() == 0; }));
  Drain();
  EXPECT_EQ(stream_->rawVideoPackets(), 30u);
  stream_->SendVideoFrame(MakeFrame(300, 1));
  EXPECT_FALSE(stream_->droppingVideo());
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->rawVideoPackets() == 31; }));
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, 2);
}

TEST_F(UpStreamTest, VideoBeforeCommonInfoIsDropped) {
  Make(KivoStreamTypeBigVideo, false);
  stream_->SendVideoFrame(MakeFrame(3000, 0));
  // The pending count drops before the frame is looked at; a task queued
  // behind it proves the frame was handled before the info arrives.
  Drain();
  EXPECT_EQ(stream_->rawVideoPackets(), 0u);
  stream_->SetCommonInfo(KivoStreamTypeBigVideo, 1, 2, 3);
  stream_->SendVideoFrame(MakeFrame(300, 0));
  // A packet is counted before it goes out: wait for the send, then let
  // anything queued behind it run before counting.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->rawVideoPackets() == 1 && sent() >= 1; }));
  Drain();
  EXPECT_EQ(sent(), 1);
}

TEST_F(UpStreamTest, SecondCommonInfoContinuesTheCounters) {
  Make(KivoStreamTypeBigVideo);
  stream_->SetSenderSequence(1000);
  stream_->SetDwSequence(2000);
  stream_->SetFecDwSequence(3000);
  stream_->SetVideoRedundancyRatio(50);
  stream_->SendVideoFrame(MakeFrame(1000, 0));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->rawVideoPackets() == 2; }));
  stream_->SetCommonInfo(KivoStreamTypeBigVideo, 42, 9999, 8);
  EXPECT_EQ(stream_->GetSenderSequence(), 1003u);
  EXPECT_EQ(stream_->GetDwSequence(), 2002u);
  EXPECT_EQ(stream_->GetFecDwSequence(), 3001u);
  // The new splitter keeps the stream's FEC ratio.
  stream_->SendVideoFrame(MakeFrame(1000, 0));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return stream_->rawVideoPackets() == 4; }));
  EXPECT_EQ(stream_->fecVideoPackets(), 2u);
  EXPECT_EQ(stream_->GetFecDwSequence(), 3002u);
}

}  // namespace
}  // namespace zvmorvik
