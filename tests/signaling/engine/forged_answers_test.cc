// The engine against forged and replayed datagrams: unsealed error answers
// from the wrong place, and two runs sealing under one cached key.
#include <set>

#include "engine_test_support.h"
#include "signaling/engine/room_key_seq_store.h"
#include "signaling/env/kivo_env.h"
#include "signaling/protocol/protocol_fixture.h"
#include "transport/udp_channel_crypto.h"

namespace zvmorvik::engine_test {
namespace {

using kivo::test::Bytes;
using kivo::test::Frame;
using kivo::test::QueryHead;

class ForgedAnswersTest : public EngineFixture {
 protected:
  sockaddr_storage From(const char* ip, uint16_t port) {
    sockaddr_storage addr{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = Ip(ip);
    return addr;
  }
  void Feed(const Bytes& datagram, const char* ip, uint16_t port) {
    engine_->incomming(kivo::test::Buffer(datagram), From(ip, port), runner_->NowMs());
  }
};

TEST_F(ForgedAnswersTest, AnUnsealedErrorCannotEndTheEntryWhileOtherServersAreAsked) {
  ASSERT_EQ(engine_->enterroom(EnterRoomPara()), 1);
  runner_->Advance(700);
  // Servers resolved by earlier tests of this process may be asked too.
  const auto queries = FirstSends(0x3001);
  ASSERT_GE(queries.size(), 3u);
  ASSERT_EQ(queries[0].ip, kInfo1);
  const uint32_t seq = queries[0].seq;  // to kInfo1:8000

  // With a retry-after, from another server's address, from another port of
  // the right one, and with a number no query carries.
  Feed(Frame(QueryHead(seq, 0x3002, -100020, 120), Bytes()), kInfo2, 8080);
  Feed(Frame(QueryHead(seq, 0x3002, -100020, 120), Bytes()), kInfo1, 9000);
  Feed(Frame(QueryHead(seq + 1000, 0x3002, -100020, 120), Bytes()), kInfo1, 8000);
  EXPECT_TRUE(sink_->Named("accip").empty());
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20), 0u);
  ASSERT_NE(PendingTask(seq), nullptr);

  // Even copies from the right address end nothing: the query is still
  // asked, and keeps the code for its time-out.
  for (int i = 0; i < 3; ++i) Feed(Frame(QueryHead(seq, 0x3002, -100013, 120), Bytes()), kInfo1, 8000);
  EXPECT_TRUE(sink_->Named("accip").empty());
  ASSERT_NE(PendingTask(seq), nullptr);
  EXPECT_EQ(PendingTask(seq)->unsealedCode(), -100013);
  EXPECT_NE(PendingTask(queries[1].seq), nullptr);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20), 0u);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(21), 0u);

  const auto body = AccessAnswer({Server("127.3.1.1", 18000)});
  engine_->onRequestACCIP(0, "OK", &body, Server(kInfo2, 8080));
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, 0);
}

// Unsealed errors from every server end nothing before the queries' own
// time-outs; then the attempt reports the time-out (which the room
// retries), the unsealed code only as a note beside it.
TEST_F(ForgedAnswersTest, UnsealedErrorsFromEveryServerAreReportedOnlyAtTheTimeOut) {
  engine_->enterroom(EnterRoomPara());
  runner_->Advance(700);
  runner_->Advance(2000);  // every known server asked
  const auto queries = FirstSends(0x3001);
  ASSERT_GE(queries.size(), 3u);
  const size_t sent = sent_.size();
  for (const auto& q : queries) {
    Feed(Frame(QueryHead(q.seq, 0x3002, -100013), Bytes()), q.ip.c_str(), static_cast<uint16_t>(q.port));
  }
  EXPECT_TRUE(sink_->Named("accip").empty());
  runner_->Advance(1000);
  EXPECT_GT(sent_.size(), sent);  // still asking
  EXPECT_TRUE(sink_->Named("accip").empty());
  runner_->Advance(60000);
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, -3307);
  ASSERT_FALSE(sink_->Named("unsealed").empty());
  EXPECT_EQ(sink_->Named("unsealed")[0].code, -100013);
  EXPECT_LE(sink_->Named("unsealed").back().at, sink_->Named("accip")[0].at);
}

// With nothing to ask (no usable address, no name) the attempt fails at
// once with a configuration error, instead of waiting for ever.
TEST_F(ForgedAnswersTest, AnAttemptWithNothingToAskEnds) {
  SetEnvironment({"999.1.1.1", "not-an-ip", ""});
  // Addresses an earlier test of this process found by name are asked too.
  if (!KIVOEnv::getDNSInfoServer().empty()) GTEST_SKIP() << "addresses found by name are cached";
  MakeEngine();
  ASSERT_EQ(engine_->enterroom(EnterRoomPara()), 1);
  runner_->Advance(1);
  ASSERT_EQ(sink_->Named("accip").size(), 1u);
  EXPECT_EQ(sink_->Named("accip")[0].code, -3301);
  EXPECT_TRUE(FirstSends(0x3001).empty());
}

// The nonce of a signaling datagram is built from its head: a repeat of it
// under one key would break the cipher.
std::string NonceOf(const ZVCopyOnWriteBuffer& packet) {
  const uint8_t* d = packet.cdata();
  const uint32_t head = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
  uint8_t nonce[12];
  DatagramNonce(d, 1, head, nonce);
  return std::string(reinterpret_cast<const char*>(nonce), sizeof(nonce));
}

TEST_F(ForgedAnswersTest, TwoRunsOnOneCachedTokenNeverRepeatANonceUnderItsKey) {
  const JQ_NetworkResult token = ValidToken();
  std::vector<std::set<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    // Each run is a new process whose sequence happens to start where the
    // last one started.
    setKIVOSignalSeqSeederForTesting([] { return 5000u; });
    g_seq.store(0);
    MakeEngine(token);
    std::set<std::string> nonces;
    engine_->setSendObserverForTesting(
        [&](uint32_t cmd, uint32_t, const ZVCopyOnWriteBuffer& packet, const JQ_Server&) {
          if (cmd == 0x3001) nonces.insert(NonceOf(packet));
        });
    ASSERT_EQ(engine_->enterroom(EnterRoomPara()), 2);
    runner_->Advance(700);
    ASSERT_GE(nonces.size(), 3u);
    runs.push_back(nonces);
    engine_.reset();
    FlushRoomKeySeqSaves();
  }
  setKIVOSignalSeqSeederForTesting(nullptr);
  for (const std::string& nonce : runs[1]) EXPECT_EQ(runs[0].count(nonce), 0u);
  // The key's window still counts from its first use.
  const auto record = LoadRoomKeySeq(token.uint64_tinyid, token.str_token_key);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->start, 5001u);
  EXPECT_GT(record->mark, g_seq.load());
}

}  // namespace
}  // namespace zvmorvik::engine_test

namespace zvmorvik::engine_test {
namespace {

TEST_F(EngineFixture, TheInterfaceFactoryMakesAnEngineThatSendsNothingYet) {
  std::shared_ptr<KIvoSignaling> signaling = KIvoSignaling::create(looper_, looper_, media_, sink_);
  ASSERT_NE(signaling, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<KIvoSignalingImpl>(signaling), nullptr);
  EXPECT_TRUE(sink_->calls.empty());
}

}  // namespace
}  // namespace zvmorvik::engine_test
