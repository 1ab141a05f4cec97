// The room core's retransmission relay: a down stream's losses become 0x200F
// requests, the answer's results 0 stop the asking, and 0x2106 pushes make
// the local up streams resend from their caches and are answered with what
// was not found.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/loop/io_looper.h"
#include "room/in_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/log_lines.h"
#include "room/recording_delegate.h"
#include "support/test_support.h"
#include "transport/kivo_arq_recover.h"
#include "transport/kivo_down_stream.h"
#include "transport/pkg_sender.h"
#include "transport/udt_test_packets.h"
#include "transport/up_stream.h"

namespace zvmorvik {
namespace {

using kivo::test::FakeSignalingFactory;
using kivo::test::MakeUdtPacket;
using kivo::test::RecordingDelegate;
using kivo::test::WaitUntil;
using room_test::LogLines;

// The core enters under this id, and pushes naming it are served from the local up streams. A push
// naming kRemote is not.
constexpr uint64_t kSelf = 99;
constexpr uint64_t kRemote = 7;

// Posts body to the loop and blocks until it has run, which is what lets body use the caller's
// locals by reference. The tests also call it with an empty body, as a barrier behind tasks posted
// earlier.
template <typename Body>
void RunOn(const std::shared_ptr<ZVCIOLooper>& loop, Body body) {
  std::promise<void> done;
  loop->PostTask(ZV_FROM_HERE, [&] {
    body();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class ArqRelayTest : public room_test::InRoomTest {
 protected:
  void SetUp() override { EnterCore(kSelf); }
  // Picks the calls recorded by the newest fake signaling whose text starts with prefix; rfind
  // with position 0 compares at the start alone. The order of recording is kept, so back() is the
  // latest match.
  std::vector<std::string> Details(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& d : fakes_.last()->details())
      if (d.rfind(prefix, 0) == 0) out.push_back(d);
    return out;
  }
  // Feeds one big-video packet from kRemote straight into the core's receive path. Skipping
  // numbers between calls is how a test makes losses: 1 followed by 4 leaves 2 and 3 open.
  void RecvVideo(uint32_t seq) {
    sockaddr_storage from{};
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    in->sin_port = htons(4000);
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    const std::vector<uint8_t> body = {0, 200, 0, 10, 0, 1, 1, 2, 3};
    core().OnRecvUDT(kivo::test::Fresh(MakeUdtPacket(kRemote, 2, 1010, seq, body, {}, seq)), from, kRemote, KivoStreamTypeBigVideo, 1);
  }
  // Hands the push to the core on its work thread. The list goes on as a bare pointer, so that a
  // test can also pass null.
  void Push(int code, uint32_t pushSeq, const std::vector<JQ_RegetDataInfo>* requests) {
    OnWork([&](KIVONetworkImpl& self) { self.onReceiveARQPush(code, "", pushSeq, requests); });
  }

};

JQ_RegetDataInfo Info(uint64_t tinyId, uint32_t type, std::vector<uint32_t> seqs) {
  JQ_RegetDataInfo info;
  info.uint64_tinyid = tinyId;
  info.uint32_stream_type = type;
  info.rpt_uint32_seq = std::move(seqs);
  return info;
}

TEST_F(ArqRelayTest, LossesAreRequestedAndAnsweredSequencesNoLongerAsked) {
  RecvVideo(1);
  RecvVideo(4);
  ASSERT_TRUE(WaitUntil([&] { return !Details("requestARQ(").empty(); }));
  // The text reads tiny id, stream type, then the missing sequences: member 7, type 2, packets 2
  // and 3.
  EXPECT_EQ(Details("requestARQ(")[0], "requestARQ(7:2:2,3;)");
  auto stream = core().downStreamOf(kRemote, KivoStreamTypeBigVideo);
  ASSERT_TRUE(stream);
  auto tracker = stream->lossTrackerForTesting();

  // Results other than 0 change nothing; an entry for a stream that is not
  // (or no longer) there is skipped.
  std::vector<JQ_RegetDataResult> results(2);
  // Each pair is a sequence and its result. The second entry does carry a result 0 for sequence 2,
  // but under another member's id, so it must not clear kRemote's loss 2.
  results[0].uint64_tinyid = kRemote;
  results[0].uint32_stream_type = 2;
  results[0].rpt_pkg_result = {{2, 1}, {3, 2}};
  results[1].uint64_tinyid = 12345;
  results[1].uint32_stream_type = 2;
  results[1].rpt_pkg_result = {{2, 0}};
  OnWork([&](KIVONetworkImpl& self) { self.onRequestARQ(0, "", &results); });
  // Losses are read on the tracker's own loop. The empty task first lets that loop work off what
  // the answer may have queued there.
  RunOn(tracker->looper(), [] {});
  RunOn(tracker->looper(), [&] {
    EXPECT_TRUE(tracker->HasLoss(2));
    EXPECT_TRUE(tracker->HasLoss(3));
  });

  // Now 2 has result 0 and 3 has result 1, so the tracker drops 2 and goes on asking for 3.
  results[0].rpt_pkg_result = {{2, 0}, {3, 1}};
  OnWork([&](KIVONetworkImpl& self) { self.onRequestARQ(0, "", &results); });
  RunOn(tracker->looper(), [] {});
  RunOn(tracker->looper(), [&] {
    EXPECT_FALSE(tracker->HasLoss(2));
    EXPECT_TRUE(tracker->HasLoss(3));
  });

  OnWork([&](KIVONetworkImpl& self) { self.onRequestARQ(-1, "", &results); });
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv arq push err:-1"), 1);
}

TEST_F(ArqRelayTest, PushResendsFromTheCachesAndAnswersWhatWasNotFound) {
  core().AddUpStream({KivoStreamTypeAudio, KivoStreamTypeBigVideo});
  // An empty work task, so that the streams exist before UpStreamOf looks for them.
  OnWork([](KIVONetworkImpl&) {});
  auto big = core().UpStreamOf(2);
  auto audio = core().UpStreamOf(1);
  ASSERT_TRUE(big);
  ASSERT_TRUE(audio);
  const uint8_t packet[40] = {7};
  // Sending fills the caches that the pushes below draw on: 10 to 12 for big video, 5 for audio.
  for (uint32_t seq : {10u, 11u, 12u}) big->sender()->SendUdtPkg(KivoFramePriority{}, false, true, seq, packet, 40);
  audio->sender()->SendUdtPkg(KivoFramePriority{}, true, true, 5, packet, 40);

  struct Case {
    const char* name;
    std::vector<JQ_RegetDataInfo> requests;
    std::string answer;
  };
  // An answer holds the push's sequence 3, then one group per stream with missing packets, as
  // id:type:seq/0. In "some missing", 11 is found and left out, while 40, 41 and audio 6 are
  // listed. With nothing to list the answer is still sent, just empty.
  const Case cases[] = {
      {"all cached", {Info(kSelf, 2, {10, 12}), Info(kSelf, 1, {5})}, "reponseARQPush(3,)"},
      {"some missing", {Info(kSelf, 2, {11, 40, 41}), Info(kSelf, 1, {6})}, "reponseARQPush(3,99:2:40/0,41/0,;99:1:6/0,;)"},
      {"another member", {Info(kRemote, 2, {50})}, "reponseARQPush(3,)"},
      {"no sub stream", {Info(kSelf, 7, {1, 2})}, "reponseARQPush(3,)"},
      {"unknown type", {Info(kSelf, 9, {1})}, "reponseARQPush(3,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the answers of earlier cases, so the check is for exactly one more per push.
    const size_t before = Details("reponseARQPush(").size();
    Push(0, 3, &c.requests);
    const auto answers = Details("reponseARQPush(");
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(answers.back(), c.answer);
  }
  uint32_t audio_resent = 0, video_resent = 0;
  big->sender()->GetARQRetransmitPkgCnt(audio_resent, video_resent);
  // Big video resent 10 and 12 in the first case and 11 in the second; the sequences not found add
  // nothing.
  EXPECT_EQ(video_resent, 3u);
}

TEST_F(ArqRelayTest, PushWithAnErrorOrWithoutAListIsNotAnswered) {
  const std::vector<JQ_RegetDataInfo> requests = {Info(kSelf, 2, {1})};
  // A valid push for a missing stream gets an empty answer, as the test above shows. Here not even
  // that may go out, and both the error code and the null list leave the error line in the log.
  Push(5, 3, &requests);
  Push(0, 3, nullptr);
  EXPECT_TRUE(Details("reponseARQPush(").empty());
  EXPECT_EQ(LogLines::Count("KIVONetwork: recv arq push err:"), 2);
}

}  // namespace
}  // namespace zvmorvik
