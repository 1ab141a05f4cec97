// KIVODownStream: packet parsing (v2/v3, TLVs, every malformed case), the
// audio record handed to the engine, the video pending list and its drain,
// and the play configuration passed to the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "room/log_lines.h"
#include "support/test_support.h"
#include "transport/kivo_down_stream.h"
#include "transport/udt_test_packets.h"

namespace zvmorvik {
namespace {

using kivo::test::MakeUdtPacket;
using kivo::test::WaitUntil;
using room_test::LogLines;

// One audio frame as the engine's receiver callback got it, plus the thread that ran the callback.
// Tests compare that thread with their own to tell direct delivery from a hand-off to the loop.
struct Delivered {
  std::string user;
  ZVSAudioFrame frame;
  std::thread::id thread;
};

// Tests feed packets to a stream from Make and read back what the engine's receiver callback
// collected. The engine and the log hook are process-wide, so SetUp resets the engine and clears
// the log before each test, and TearDown undoes both.
class DownStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    // The callback holds a bare `this` and can run on whichever thread delivers the frame, so it
    // takes the lock, and the streams and the loop must be stopped before the fixture goes away.
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([this](const std::string& user, const ZVSAudioFrame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.push_back({user, f, std::this_thread::get_id()});
    });
    zvf_log_set_hooker(&LogLines::Hook);
    LogLines::Clear();
    loop_ = std::make_shared<ZVCIOLooper>("KIVODownStreamThread", false);
    loop_->Start();
  }
  // Streams are stopped and released while the loop they were given still runs; the loop stops
  // after them, and the engine is reset last, when the loop can no longer run tasks that use it.
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    for (auto& s : streams_) s->Stop();
    streams_.clear();
    loop_->Stop();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Builds and starts a stream. Type 0 skips SetCommonInfo, which leaves the stream without a
  // type, and the low-latency setting is applied before Start. The stream is also kept in
  // `streams_` so that TearDown can stop it, even when a test returns early on a failed ASSERT.
  std::shared_ptr<KIVODownStream> Make(int type, uint64_t tinyId, bool lowLatency = false) {
    auto stream = std::make_shared<KIVODownStream>("key-" + std::to_string(tinyId), loop_);
    if (type != 0) stream->SetCommonInfo(type, tinyId, 0);
    if (lowLatency) {
      _KIVOCommonPlayConfigParam config;
      config.low_latency = 1;
      stream->SetCommonPlayConfig(config, false);
    }
    stream->Start();
    streams_.push_back(stream);
    return stream;
  }
  // Everything posted to the loop so far has run.
  void Drain() {
    // The marker task queues behind the earlier ones, so its future becomes ready only after they
    // have finished. The ten-second limit turns a stuck loop into a failure instead of a hang.
    std::promise<void> done;
    loop_->PostTask(ZV_FROM_HERE, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Returns a copy made under the lock, so a test can walk the result while the callback may still
  // be appending.
  std::vector<Delivered> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  std::shared_ptr<ZVCIOLooper> loop_;
  std::vector<std::shared_ptr<KIVODownStream>> streams_;
  std::mutex mutex_;
  std::vector<Delivered> delivered_;
};

// Copies the buffer into a vector, so that contents can be compared with == and printed by gtest
// on a mismatch.
std::vector<uint8_t> Bytes(const ZVCopyOnWriteBuffer& b) { return {b.cdata(), b.cdata() + b.size()}; }

TEST_F(DownStreamTest, AudioPacketBecomesTheEngineRecordOnTheReceivingThread) {
  auto stream = Make(1, 123);
  const std::vector<uint8_t> body = {0xF8, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<uint8_t> extra = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Pairs the packet type on the wire with the `packet_type` the engine should see: 1010 and 420
  // give 1, 1012 gives 2, 1014 and 504 give 3. Type 1009 gives 0 and is still delivered.
  struct Row {
    uint16_t type;
    uint32_t kind;
  } rows[] = {{1010, 1}, {1014, 3}, {1012, 2}, {420, 1}, {504, 3}, {1009, 0}};
  for (const Row& row : rows) {
    stream->ReceiveUdtPkg(MakeUdtPacket(123, 1, row.type, 0x00012345, body, extra, 777000), 5);
  }
  // Handled before ReceiveUdtPkg returns: no hand-off to the loop.
  const auto got = Got();
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].type);
    const ZVSAudioFrame& f = got[i].frame;
    EXPECT_EQ(got[i].user, "123");
    EXPECT_EQ(got[i].thread, std::this_thread::get_id());
    // The packet carries sequence 0x00012345, but the record keeps only the low 16 bits, 0x2345.
    EXPECT_EQ(f.seq, 0x2345);
    EXPECT_EQ(f.packet_type, rows[i].kind);
    EXPECT_EQ(f.source_kind, 6u);
    EXPECT_EQ(f.codec_format, 0u);
    EXPECT_EQ(f.data_type, 0u);
    EXPECT_EQ(f.timestamp_ms, 777000u);
    EXPECT_EQ(f.has_ulma_header, 1);
    EXPECT_EQ(Bytes(f.payload), body);
    EXPECT_EQ(Bytes(f.extra_data), extra);
  }
  EXPECT_FALSE(stream->periodTasksRunning());  // audio never starts the drain
  // Each received packet counts as its size plus 36 bytes, as the video test below works out
  // exactly. Six packets must therefore pass 216 on the added bytes alone.
  EXPECT_GT(stream->GetTotalRecvBytes(), 6u * 36);
}

TEST_F(DownStreamTest, LowLatencyAudioIsDeliveredOnTheCallingThread) {
  auto stream = Make(1, 77, /*lowLatency=*/true);
  stream->ReceiveUdtPkg(kivo::test::MakeAudioPacket(77), 1);
  const auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST_F(DownStreamTest, VersionTwoPacketIsRead) {
  auto stream = Make(1, 55, true);
  // The sum gives 52 bytes: the head at 0 to 41, the control head at 42 to 47, the body at 48 to
  // 50 and the end marker at 51.
  std::vector<uint8_t> p(42 + 6 + 3 + 1, 0);  // head, control head, body, end byte
  p[0] = 0x02;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size());
  // The packet type is stored high byte first: 420 is 0x01A4, so byte 7 gets 0x01 and byte 8 gets
  // 0xA4. Type 420 is the one expected as kind 1 below.
  p[7] = 420 >> 8;
  p[8] = 420 & 0xFF;
  p[39] = 9;  // packet sequence 9
  const uint32_t ts = 123456;
  std::memcpy(&p[42], &ts, 4);  // host order in version 2
  p[46] = 1;
  p[48] = 0x11, p[49] = 0x22, p[50] = 0x33;
  p.back() = 0x03;
  stream->ReceiveUdtPkg(ZVCopyOnWriteBuffer(p.data(), p.size()), 1);
  const auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame.timestamp_ms, ts);
  EXPECT_EQ(got[0].frame.seq, 9);
  EXPECT_EQ(got[0].frame.packet_type, 1u);
  EXPECT_EQ(Bytes(got[0].frame.payload), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_TRUE(got[0].frame.extra_data.empty());
}

TEST_F(DownStreamTest, MalformedPacketsAreDroppedWithTheirLogLine) {
  const auto good = kivo::test::MakeAudioPacket(1);
  // Applies one change to a fresh copy, so each row starts from the same valid packet and `good`
  // stays intact.
  auto edit = [&](std::function<void(std::vector<uint8_t>&)> change) {
    std::vector<uint8_t> b(good.cdata(), good.cdata() + good.size());
    change(b);
    return b;
  };
  // Length of the TLV area, high byte first. The area starts at byte 31, so the six-byte control
  // head starts at tlv + 31 and the body at tlv + 37. The rows below cut the packet at these
  // points.
  const size_t tlv = (size_t{good.cdata()[29]} << 8) | good.cdata()[30];
  // Each row should fail at one particular check. Rows that shorten the packet write the end
  // marker 0x08 again, or the marker check would reject them first, and the control head rows also
  // zero the size field, so the old size does not stop them. Cutting to tlv + 31 + 5 leaves five
  // control head bytes, one short; tlv + 31 + 6 + 1 leaves the whole control head and the end
  // marker but no body.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
    bool delivered;
  } rows[] = {
      {"one byte", {0x07}, "invalid udt pkg, before parse STX ETX", false},
      {"markers", edit([](auto& b) { b[0] = 1, b.back() = 2; }), "invalid udt pkg, STX[1] ETX[2]!!!", false},
      {"v3 under 32", edit([](auto& b) { b.resize(31), b.back() = 0x08; }), "before parse UdtPkgHeadV3!!!", false},
      {"tlv past buffer", edit([](auto& b) { b[29] = 0x7F; }), "before parse UDtPckHeadV3 TLV!!!", false},
      {"v2 under 43", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, "before parse UdtPkgHeadV2!!!", false},
      // A size of 32768 or more is read unsigned and fails the check.
      {"size field", edit([](auto& b) { b[1] = 0x80, b[2] = 0x00; }), "nUdtPkgSize[32768]!!!", false},
      {"no control head",
       edit([&](auto& b) { b.resize(tlv + 31 + 5), b.back() = 0x08, b[1] = 0, b[2] = 0; }),
       "before parse ContrlPkgHead!!!", false},
      {"no body", edit([&](auto& b) { b.resize(tlv + 31 + 6 + 1), b.back() = 0x08, b[1] = 0, b[2] = 0; }),
       "after parse ContrlPkgHead!!!", false},
      // The last TLV entry claims more than the area: logged, still delivered.
      {"tlv entry overrun", edit([](auto& b) { b[31 + 2] = 0, b[31 + 3] = 0x09; }),
       "Invalid pkg size, while parse tag!!! TLVBufLen: 6, ReadSize: 0, ValueLen: 9", true},
  };
  uint64_t id = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Deliveries pile up over the rows, so each row is judged by the increase, while the log is
    // cleared to count its own line alone.
    const size_t before = Got().size();
    LogLines::Clear();
    auto stream = Make(1, ++id, true);
    stream->ReceiveUdtPkg(ZVCopyOnWriteBuffer(row.bytes.data(), row.bytes.size()), 1);
    EXPECT_EQ(LogLines::Count(row.line), 1);
    EXPECT_EQ(Got().size(), before + (row.delivered ? 1 : 0));
  }
}

TEST_F(DownStreamTest, StreamTypeRules) {
  // Without SetCommonInfo (type 0) nothing is processed.
  auto unset = Make(0, 0);
  unset->ReceiveUdtPkg(kivo::test::MakeAudioPacket(5), 1);
  ASSERT_TRUE(WaitUntil([&] { return unset->pendingPackets() == 0; }));
  Drain();
  // A packet of another stream type is dropped without a log.
  auto audio = Make(1, 6, true);
  LogLines::Clear();
  audio->ReceiveUdtPkg(MakeUdtPacket(6, 2, 1010, 1, {1, 2}, {}), 1);
  // Nothing clears the collected frames between the parts of this test, so this check also covers
  // the packet sent to the stream without a type.
  EXPECT_TRUE(Got().empty());
  EXPECT_EQ(LogLines::Count("invalid"), 0);
  // An unknown type byte that matches the stream is logged.
  auto odd = Make(9, 7);
  // The stream and the packet both say 9, so the packet passes the comparison that dropped the
  // previous one and reaches the check for known types.
  odd->ReceiveUdtPkg(MakeUdtPacket(7, 9, 1010, 1, {1, 2}, {}), 1);
  ASSERT_TRUE(WaitUntil([&] { return LogLines::Count("invalid stream type, nStreamType[9]!!!") == 1; }));
  EXPECT_TRUE(Got().empty());
}

TEST_F(DownStreamTest, VideoPendingListHoldsAThousandAndDrainsOnTheLoop) {
  auto video = Make(2, 8);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // This task blocks the loop until `release` is set, so the drain cannot take packets away and
  // the counts below are exact.
  loop_->PostTask(ZV_FROM_HERE, [gate] { gate.wait(); });
  const auto packet = MakeUdtPacket(8, 2, 1010, 1, std::vector<uint8_t>(100, 1), {});
  for (int i = 0; i < 999; ++i) video->ReceiveUdtPkg(packet, 1);
  EXPECT_EQ(video->pendingPackets(), 999u);
  video->ReceiveUdtPkg(packet, 1);  // the 1000th is accepted
  EXPECT_EQ(video->pendingPackets(), 1000u);
  LogLines::Clear();
  video->ReceiveUdtPkg(packet, 1);  // the 1001st is not, without a log
  EXPECT_EQ(video->pendingPackets(), 1000u);
  EXPECT_TRUE(video->periodTasksRunning());
  // Must come before the waits below: the drain cannot run while the gate task holds the loop.
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return video->pendingPackets() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return LogLines::Count("down stream [2] recv cacheList :1000") == 1; }));
  // The drain empties the list first and counts each packet as it parses it.
  const uint64_t expected_bytes = 1000u * (packet.size() + 36);
  // An empty pending list does not mean the packets are parsed, so the test waits for the byte
  // count instead. The exact comparison that follows shows that the refused 1001st packet was not
  // counted.
  ASSERT_TRUE(WaitUntil([&] { return video->GetTotalRecvBytes() >= expected_bytes; }));
  EXPECT_EQ(video->GetTotalRecvBytes(), expected_bytes);
  EXPECT_TRUE(Got().empty());  // video never reaches the audio engine
  // Stop cancels the tasks; a later packet starts them again.
  video->Stop();
  EXPECT_FALSE(video->periodTasksRunning());
  video->ReceiveUdtPkg(packet, 1);
  EXPECT_TRUE(video->periodTasksRunning());
}

TEST_F(DownStreamTest, PlayConfigurationReachesTheEngineOnTheLoop) {
  auto* engine = audio::AudioEngine::GetInstance();
  struct Row {
    const char* name;
    // The settings given to the stream; the three flags after them say which optional parts the
    // engine should then hold for the user.
    _KIVOCommonPlayConfigParam config;
    bool block, cache, neteq;
  };
  _KIVOCommonPlayConfigParam defaults;
  _KIVOCommonPlayConfigParam no_block = defaults;
  // A block value of 0 means that no threshold reaches the engine; the default gives 250.
  no_block.audio_block = 0;
  _KIVOCommonPlayConfigParam inverted = defaults;
  // 2000 lies above the default maximum of 1600, and with such a range no cache parameters are
  // passed on at all.
  inverted.audio_min_cache = 2000;
  _KIVOCommonPlayConfigParam neteq = defaults;
  neteq.expired_duration = 1000;
  // The factors are given in tenths and the probability in thousandths: 25 becomes 2.5, 15 becomes
  // 1.5 and 950 becomes 0.95.
  neteq.peak_factor = 25;
  neteq.keep_factor = 15;
  neteq.limit_probability = 950;
  const Row rows[] = {{"defaults", defaults, true, true, false},
                      {"no block", no_block, false, true, false},
                      {"max below min", inverted, true, false, false},
                      {"equaliser", neteq, true, true, true}};
  // Each row uses its own user id, from 501 up, so settings left by one row cannot satisfy the
  // next.
  uint64_t id = 500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = Make(1, ++id);
    stream->SetCommonPlayConfig(row.config, false);
    // The settings reach the engine from a task on the loop, so reading them before this could
    // find nothing.
    Drain();
    const auto settings = engine->GetRemoteUserSettings(std::to_string(id));
    ASSERT_TRUE(settings.has_value() || (!row.block && !row.cache && !row.neteq));
    EXPECT_EQ(settings->block_threshold_ms.has_value(), row.block);
    if (row.block) {
      EXPECT_EQ(*settings->block_threshold_ms, 250);
    }
    EXPECT_EQ(settings->cache_params.has_value(), row.cache);
    if (row.cache) {
      EXPECT_FALSE(settings->cache_params->force_loading);
      EXPECT_EQ(settings->cache_params->target_cache_duration, 1600);
      EXPECT_EQ(settings->cache_params->min_cache_duration, 300);
      EXPECT_EQ(settings->cache_params->max_cache_duration, 1600);
    }
    EXPECT_EQ(settings->neteq_params.has_value(), row.neteq);
    if (row.neteq) {
      EXPECT_EQ(settings->neteq_params->expired_extra_duration, 1000);
      EXPECT_FLOAT_EQ(settings->neteq_params->peak_factor, 2.5f);
      EXPECT_FLOAT_EQ(settings->neteq_params->keep_factor, 1.5f);
      EXPECT_FLOAT_EQ(settings->neteq_params->limit_probability, 0.95f);
    }
  }
}

TEST_F(DownStreamTest, CleanPkgJoinnerResetsTheUsersObsoleteAudioState) {
  auto stream = Make(1, 42);
  stream->cleanPkgJoinner();
  Drain();
  // The engine knows the user by the decimal text of the tiny id, here "42".
  auto settings = audio::AudioEngine::GetInstance()->GetRemoteUserSettings("42");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->reset_obsolete_count, 1);
}

}  // namespace
}  // namespace zvmorvik
