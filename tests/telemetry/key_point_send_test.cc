// Queue, cache file and HTTPS sending of the key-point reports, against the
// collector (a real TLS server with its own CA and its own decipher): the
// 31-packet queue, the cache file's growth, zeroing and loading, restart
// delivery, failures put back in front, the 30 s and 70 s rules with a late
// answer to an abandoned request, and a whole stay delivered as one POST.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "telemetry/online_log.h"
#include "telemetry/ping_report.h"
#include "telemetry/key_point_test_util.h"

namespace zvmorvik::kptest {
namespace {

using kivo::test::KeyPointHttpsCollector;
using Answer = KeyPointHttpsCollector::Answer;

// A file that cannot be opened reads as an empty string, since the stream iterators then meet the
// end at once.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty string counts as all zero too, so the cache test compares the file size as well.
bool AllZero(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

// A quality-test body whose packet grows with `pad` bytes of destination.
void QueuePing(ZVCKeyPointReportModule* m, size_t pad = 0) {
  QualityTestResultReqBody body;
  PingResult ping;
  ping.set_str_ping_dest("127.0.0.1" + std::string(pad, 'x'));
  ping.set_uint32_rtt(12);
  body.add_ping_result(ping);
  m->sendPingReport(&body);
}

// The fixture joins the module to a fresh cache file and a collector of its own. Sending stays
// held after SetUp, so a test either inspects the queue through Packets() or lifts the hold and
// reads what the collector received.
class SendTest : public KeyPointTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it fetches m_, clears the module and holds sending, so
    // nothing can leave before the collector's address is in place.
    KeyPointTest::SetUp();
    cache_path_ = dir_.file("ssoreport.txt");
    m_->init(cache_path_);
    collector_ = std::make_unique<KeyPointHttpsCollector>(dir_.path(), CSZVCSSOPacket::cipherKey());
    // The collector's certificate comes from its own CA, which the client has to be told about
    // before the first request.
    kivo::net::HttpsClient::SetExtraCaFile(collector_->caFile());
    const std::string env = R"({"kivo_env":{"end_report":")" + collector_->url() + R"("}})";
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(env.c_str()), 0);
  }
  void TearDown() override {
    // Requests the collector still holds are answered before the module is cleared, and the
    // collector itself goes last, so the server exists for as long as the module may be talking to
    // it.
    collector_->releaseHeld();
    KeyPointTest::TearDown();
    collector_.reset();
  }
  // Sending on; waits until nothing is pending or in flight.
  bool Drained() {
    return kivo::test::WaitUntil([&] {
      // Both conditions are needed: a packet in flight has left the pending list, so an empty list
      // alone does not mean that its answer has come.
      return !m_->sendBusyForTesting() && m_->pendingPacketsForTesting().empty();
    });
  }

  kivo::test::TempDir dir_;
  std::string cache_path_;
  std::unique_ptr<KeyPointHttpsCollector> collector_;
};

TEST_F(SendTest, FullQueueDropsTheOldest) {
  LogCapture logs;
  // Starting at 0 makes each sequence number equal to the loop index. The 32 reports get 0 to 31,
  // and the last one pushes out number 0, which leaves 1 to 31, that is 31 packets.
  m_->setSsoSequenceForTesting(0);
  for (int i = 0; i < 32; ++i) QueuePing(m_);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 31u);
  EXPECT_EQ(packets.front().seq, 1u);  // packet 0 was dropped
  EXPECT_EQ(packets.back().seq, 31u);
  // Only the 32nd report finds the queue full, hence one log line.
  EXPECT_EQ(LogCapture::Count("SSO REPORT: too many report items(31)"), 1u);
}

TEST_F(SendTest, SequenceWrapsBeforeTheTopBit) {
  // 0x7FFFFFFE is the last number handed out: the next packet gets 0 and not 0x7FFFFFFF, so the
  // top bit is never reached.
  m_->setSsoSequenceForTesting(0x7FFFFFFE);
  QueuePing(m_);
  QueuePing(m_);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].seq, 0x7FFFFFFEu);
  EXPECT_EQ(packets[1].seq, 0u);
}

TEST_F(SendTest, QualityTestIsCompletedLoggedOnlineAndQueued) {
  morvik::monitor::ClearOnlineLogForTesting();
  m_->setLocalUserRole(kAnchor);
  QueuePing(m_);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].content_type, 1002u);
  // QueuePing sets neither the app id nor the user, so these values must come from what the base
  // set-up gave the module.
  EXPECT_EQ(packets[0].ping.uint32_sdk_app_id(), 1400000042u);
  EXPECT_EQ(packets[0].ping.msg_user_info().tinyid(), kLocalTiny);
  EXPECT_EQ(packets[0].ping.ping_result(0).str_ping_dest(), "127.0.0.1");
  EXPECT_EQ(packets[0].envelope.uint32_seq(), packets[0].ping.uint32_seq());
  // The body carries the full 64-bit UTC time in milliseconds, while the envelope has just its low
  // 32 bits; the cast applies the same cut before comparing.
  EXPECT_EQ(packets[0].envelope.uint32_timestamp(),
            static_cast<uint32_t>(packets[0].ping.uint64_timestamp()));
  EXPECT_EQ(packets[0].ping.uint64_timestamp(), static_cast<uint64_t>(clock_.UtcMs()));
  const auto lines = morvik::monitor::OnlineLogLinesForTesting();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, 2);
  EXPECT_NE(lines.back().message.find("QualityTestResultReqBody:("), std::string::npos);
  // Two reports of one second share their sequence number.
  QueuePing(m_);
  // The fake clock has not moved since the first report. This number belongs to the quality-test
  // body and is separate from the packet's own seq, which goes up with each queued packet.
  EXPECT_EQ(Packets()[1].ping.uint32_seq(), packets[0].ping.uint32_seq());
}

TEST_F(SendTest, CacheGrowsForBigPacketsAndIsZeroedWhenAllAreDelivered) {
  struct stat st {};
  // init() in SetUp has already created the file: 512 zero-padded bytes, readable and writable by
  // the owner alone.
  ASSERT_EQ(::stat(cache_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QueuePing(m_, 170);
  QueuePing(m_, 270);
  const auto pending = m_->pendingPacketsForTesting();
  ASSERT_EQ(pending.size(), 2u);
  // Each record is a 4-byte length followed by the packet, so two records add 8 bytes. The pads of
  // 170 and 270 are chosen to bring the total between 512 and 1024, which takes one growth step;
  // the two asserts below stop the test if packet sizes ever drift out of that range.
  const size_t total = pending[0].size() + pending[1].size() + 8;
  ASSERT_GT(total, 512u);
  ASSERT_LT(total, 1024u);
  std::string file = ReadFile(cache_path_);
  ASSERT_EQ(file.size(), 1024u);
  // Offset 4 skips the first record's length, so the bytes compared are the packet exactly as it
  // stands in the queue.
  EXPECT_EQ(file.substr(4, pending[0].size()),
            std::string(reinterpret_cast<const char*>(pending[0].cdata()), pending[0].size()));
  // The zeros after the last record matter to loading, which takes a zero length as the end of the
  // list.
  EXPECT_TRUE(AllZero(file.substr(total)));

  m_->holdSendingForTesting(false);
  m_->sendCacheReport();
  ASSERT_TRUE(Drained());
  // The collector counts a post on its own thread, and the cache is zeroed
  // after the last answer: wait for both rather than read them at once.
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return collector_->posts() == 2u; }));
  EXPECT_EQ(collector_->posts(), 2u);
  for (const auto& p : collector_->packets()) EXPECT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return AllZero(ReadFile(cache_path_)); }));
  file = ReadFile(cache_path_);
  // Delivery wipes the contents but keeps the grown size; the file does not shrink back to 512.
  EXPECT_EQ(file.size(), 1024u);
  EXPECT_TRUE(AllZero(file));
}

TEST_F(SendTest, LoadingStopsAtAZeroCountOrAnOverrunningRecord) {
  m_->closeCacheForTesting();
  struct Case {
    std::string bytes;
    size_t loaded;
  };
  // The explicit length of 7 keeps the zero bytes, at which a plain C string would end. The length
  // is big-endian: 0 0 0 3 announces the three bytes "abc".
  const std::string first = std::string("\0\0\0\3abc", 7);
  // 0 0 2 0 is 512. Placed after the 7 bytes of the first record, its data would start at offset
  // 11, where only 501 bytes of the file are left, so the record is rejected and the one before it
  // is kept.
  const std::string overrun = std::string("\0\0\2\0xyz", 7);  // claims 512 bytes
  for (const Case& c : {Case{std::string(512, '\0'), 0}, Case{first + overrun, 1},
                        Case{first + std::string("\0\0\0\0\0\0\0\2zz", 10), 1}}) {
    // In the third case a zero length stands at offset 7, followed by a well-formed record "zz".
    // That record must not be loaded, because reading ends at the zero.
    std::string content = c.bytes;
    content.resize(512, '\0');
    const std::string path = dir_.file("case.txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before init() reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    m_->closeCacheForTesting();
    m_->clearForTesting();
    m_->holdSendingForTesting(true);
    m_->init(path);
    const auto pending = m_->pendingPacketsForTesting();
    ASSERT_EQ(pending.size(), c.loaded);
    if (c.loaded == 1) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pending[0].cdata()), pending[0].size()), "abc");
    }
  }
}

TEST_F(SendTest, UnsentPacketsSurviveARestartAndAreDeliveredThen) {
  QueuePing(m_);
  QueuePing(m_);
  const auto before = m_->pendingPacketsForTesting();
  // As a second process on the same data root: the queue lives in the file.
  m_->closeCacheForTesting();
  // Clearing comes after the file is closed, so only the queue in memory is emptied; the packets
  // compared below can then have come from nowhere but the file.
  m_->clearForTesting();
  m_->init(cache_path_);
  const auto after = m_->pendingPacketsForTesting();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0] == before[0]);
  EXPECT_TRUE(after[1] == before[1]);
  m_->sendCacheReport();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(collector_->posts(), 2u);
  EXPECT_TRUE(AllZero(ReadFile(cache_path_)));
}

TEST_F(SendTest, RefusedAnswersPutThePacketBackInFront) {
  struct Case {
    Answer answer;
    bool resent;
  };
  // A 500, a 429 and a connection cut in mid-answer count as failures to be retried. A 404 counts
  // as an answer, so its packet is dropped from the queue like a delivered one.
  for (const Case c : {Case{Answer::k500, true}, Case{Answer::k429, true},
                       Case{Answer::kCloseMidAnswer, true}, Case{Answer::k404, false}}) {
    m_->clearForTesting();
    collector_->setAnswer(c.answer);
    // The collector lives through all four cases, so each one counts from its own starting number.
    const size_t posts = collector_->posts();
    // With sending held, both packets are queued before the first leaves, which makes the order
    // after a failure predictable.
    m_->holdSendingForTesting(true);
    QueuePing(m_);
    QueuePing(m_);
    m_->holdSendingForTesting(false);
    m_->sendCacheReport();
    if (c.resent) {
      // The collector can count the post before the client has handled the answer, so the test
      // also waits until the module is idle; only then is the failed packet back in the queue.
      ASSERT_TRUE(kivo::test::WaitUntil(
          [&] { return collector_->posts() == posts + 1 && !m_->sendBusyForTesting(); }));
      const auto pending = Packets();
      ASSERT_EQ(pending.size(), 2u) << static_cast<int>(c.answer);
      EXPECT_EQ(pending[0].seq, collector_->packets().back().seq);  // the failed one first
      EXPECT_EQ(pending[1].seq, pending[0].seq + 1);
      collector_->setAnswer(Answer::k200);
      m_->sendCacheReport();
      ASSERT_TRUE(Drained());
      // One failed post plus two delivered ones makes three. The single sendCacheReport() call is
      // enough for both, as each delivered packet is followed by the next.
      EXPECT_EQ(collector_->posts(), posts + 3);
    } else {
      // Delivered: the next packet went out at once, and nothing again.
      ASSERT_TRUE(Drained());
      EXPECT_EQ(collector_->posts(), posts + 2);
    }
  }
}

TEST_F(SendTest, UnansweredRequestIsGivenUpAfterSeventySeconds) {
  LogCapture logs;
  // The collector takes the request but keeps back its answer until releaseOldest() or
  // releaseHeld().
  collector_->setAnswer(Answer::kHold);
  m_->holdSendingForTesting(false);
  QueuePing(m_);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return collector_->held() == 1; }));
  // Time is the fake clock's, so no real waiting is involved. At 30 s the module only logs that
  // the answer is missing and sends nothing new.
  Advance(30000);
  m_->sendCacheReport();
  EXPECT_EQ(LogCapture::Count("SSO REPORT: sso req haven't response!"), 1u);
  EXPECT_EQ(collector_->posts(), 1u);
  // 30 s and 40 s make 70 s since sending: the request is abandoned and its packet goes out again,
  // so the collector now holds two requests.
  Advance(40000);
  m_->sendCacheReport();
  EXPECT_EQ(LogCapture::Count("SSO REPORT: send event timeout"), 1u);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return collector_->held() == 2; }));
  // The abandoned request's late failure is not this request's answer.
  collector_->releaseOldest(Answer::k500);
  ASSERT_TRUE(kivo::test::WaitUntil(
      [&] { return LogCapture::Count("answer of an abandoned request ignored") == 1; }));
  // Still busy with an empty queue means that the late 500 neither ended the second request nor
  // put its packet back a second time.
  EXPECT_TRUE(m_->sendBusyForTesting());
  EXPECT_TRUE(m_->pendingPacketsForTesting().empty());
  collector_->releaseOldest(Answer::k200);
  ASSERT_TRUE(Drained());
  const auto packets = collector_->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].seq, packets[1].seq);  // the same packet, sent again
  EXPECT_TRUE(AllZero(ReadFile(cache_path_)));
}

TEST_F(SendTest, WholeStayIsDeliveredAsOneReport) {
  // With sending on from the start, the report leaves by itself when ExitRoom() completes, without
  // a sendCacheReport() call.
  m_->holdSendingForTesting(false);
  EnterRoom();
  m_->addRemoteUserInfo("peer-b", 31337, 8, true);
  m_->tagKeyPointAudio("31337", KP(ZVEKeyPoint::AudioFirstPacket));
  Advance(60);
  m_->tagKeyPointAudio("31337", KP(ZVEKeyPoint::AudioFirstPlay));
  for (int i = 0; i < 5; ++i) {
    m_->setRemoteQuality("31337", QT(ZVEQualityType::AudioPlayDb), 50, KivoStreamTypeAudio);
    // The play time is reported as a running total, 1000 up to 5000. The body must show 5000 and
    // not the sum of the five values, 15000.
    m_->setRemoteQuality("31337", QT(ZVEQualityType::AudioPlayTime), 1000 * (i + 1), KivoStreamTypeAudio);
    Advance(1000);
  }
  m_->setErrorCode(5005);
  m_->setErrorCode(-4002);
  ExitRoom();
  ASSERT_TRUE(Drained());
  const auto packets = collector_->packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(packets[0].ok) << packets[0].error;
  const auto& body = packets[0].body;
  EXPECT_EQ(packets[0].content_type, 1001u);
  EXPECT_EQ(packets[0].envelope.uint64_tinyid(), kLocalTiny);
  EXPECT_EQ(body.msg_path_enter_room().int32_end_ret(), 0);
  ASSERT_EQ(body.path_recv_audio_size(), 1);
  EXPECT_EQ(body.path_recv_audio(0).msg_user_info().identifier(), "peer-b");
  EXPECT_EQ(body.path_recv_audio(0).uint64_play_first_frame_time() -
                body.path_recv_audio(0).uint64_recv_first_udt_pkg_time(), 60u);
  ASSERT_EQ(body.quality_statistics_size(), 1);
  EXPECT_EQ(body.quality_statistics(0).uint32_audio_play_db(), 50u);
  EXPECT_EQ(body.quality_statistics(0).uint32_audio_play_time(), 5000u);
  EXPECT_EQ(body.quality_statistics(0).uint32_audio_silent_strict(), 0u);
  ASSERT_EQ(body.error_code_size(), 2);
  // The codes were set as 5005 and then -4002, but the body lists them the other way round.
  EXPECT_EQ(body.error_code(0), -4002);
  EXPECT_EQ(body.error_code(1), 5005);
}

// Sending stays held here, so the large packet is decoded from the queue and not from the
// collector.
TEST_F(SendTest, TwentyRemoteUsersGiveAWholeBody) {
  EnterRoom();
  for (uint64_t u = 1; u <= 20; ++u) {
    const std::string id = std::to_string(100000 + u);
    m_->addRemoteUserInfo("remote-user-with-a-long-identifier-" + id, 100000 + u, 1 | 8, true);
    m_->tagKeyPointAudio(id, KP(ZVEKeyPoint::AudioFirstPacket));
    m_->tagKeyPointVideo(id, KP(ZVEKeyPoint::VideoFirstPacket));
    m_->setRemoteQuality(id, QT(ZVEQualityType::VideoRequest), 0, KivoStreamTypeBigVideo);
    for (auto type : {ZVEQualityType::AudioPlayDb, ZVEQualityType::AudioPlayTime,
                      ZVEQualityType::AudioBitrate, ZVEQualityType::DownLoss}) {
      m_->setRemoteQuality(id, QT(type), 1234567, KivoStreamTypeAudio);
    }
    for (auto type : {ZVEQualityType::VideoBitrate, ZVEQualityType::VideoWidth,
                      ZVEQualityType::VideoHeight, ZVEQualityType::VideoFps}) {
      m_->setRemoteQuality(id, QT(type), 1234567, KivoStreamTypeBigVideo);
    }
  }
  ExitRoom();
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(packets[0].ok) << packets[0].error;
  // This makes sure that the encrypted body really exceeds 4096 bytes, so the test does cover a
  // large packet.
  EXPECT_GT(packets[0].cipher_len, 4096u);
  EXPECT_EQ(packets[0].body.path_recv_audio_size(), 20);
  EXPECT_EQ(packets[0].body.path_recv_video_size(), 20);
  // Each user has one entry for the audio stream and one for the big video stream, so 20 users
  // give 40.
  EXPECT_EQ(packets[0].body.quality_statistics_size(), 40);
  // Index 19 is the user added last, 100000 + 20, so the body keeps the order in which users were
  // added.
  EXPECT_EQ(packets[0].body.path_recv_video(19).msg_user_info().tinyid(), 100020u);
}

}  // namespace
}  // namespace zvmorvik::kptest
