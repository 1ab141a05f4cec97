// The whole receive chain against the real publisher: a LocalAudioStream
// encodes speech (Opus 48 kHz mono, packet FEC 4 + 4), its packed audio and
// repair packets cross a seeded loss and jitter shim, and an
// RTCAudioJitterBuffer is read in 10 ms passes on the fake clock. What the
// listener hears must keep the speech's loudness contour, with packet FEC
// repairing nearly every loss and no long stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "audio/engine/audio_statistics.h"
#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "audio/jitter/stream_selector.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"
#include "support/publisher_packets.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

using kivo::test::SentPacket;

struct LoopResult {
  kivo::test::Pcm out;
  size_t sent_audio = 0, lost_audio = 0;
  uint64_t expected = 0, lost_after = 0;  // statistics 10202 / 10206
  int longest_stall_ms = 0;
};

// The shim: each packet is lost with probability `loss` or delayed by 40
// to 120 ms after its send time; the buffer is written when packets arrive
// and read every 10 ms of fake time.
LoopResult RunLoop(const std::vector<SentPacket>& sent, double loss, uint32_t seed, int jit_lo = 40, int jit_hi = 120) {
  FakeClock clock;
  SetClockSourceForTesting(&clock);
  LoopResult r;
  {
    StreamSelector selector;
    RTCAudioJitterBuffer jb(false, &selector);
    jb.SetId("talker");
    auto stats = std::make_shared<RemoteAudioStatistics>("talker");
    jb.SetStatistics(stats);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> jitter(jit_lo, jit_hi);
    std::multimap<int, size_t> arrivals;  // ms -> index into `sent`
    for (size_t i = 0; i < sent.size(); ++i) {
      const bool audio = sent[i].packet_type == 1;
      r.sent_audio += audio;
      if (u(rng) < loss) {
        r.lost_audio += audio;
        continue;
      }
      // A packet leaves when its frame (the group's last one for repairs)
      // has been encoded.
      const int send_ms = static_cast<int>(sent[i].audio_index * 20);
      arrivals.emplace(send_ms + jitter(rng), i);
    }
    unsigned intervals_ms = 0;  // 10113 grows with every closed interval
    auto collect = [&] {
      auto bucket = stats->GetStatus(1);
      const unsigned total = bucket->GetUint32Status("talker", 10113);
      if (total == intervals_ms) return;
      intervals_ms = total;
      r.expected += bucket->GetUint32Status("talker", 10202);
      r.lost_after += bucket->GetUint32Status("talker", 10206);
    };
    const int total_ms = static_cast<int>(r.sent_audio * 20) + 600;
    auto it = arrivals.begin();
    int stall = 0;
    bool started = false;
    for (int t = 0; t < total_ms; t += 10) {
      for (; it != arrivals.end() && it->first <= t; ++it) {
        const SentPacket& p = sent[it->second];
        auto* f = new AudioFrame(static_cast<int>(p.bytes.size()));
        f->AppendData(p.bytes.data(), static_cast<int>(p.bytes.size()));
        f->seq = p.seq;
        f->timestamp_ms = p.timestamp_ms;
        f->packet_type = p.packet_type;
        f->source_kind = 6;
        f->has_ulma_header = 1;
        jb.WriteData(f);
      }
      clock.AdvanceMs(10);
      AudioFrame out;
      out.sample_rate = kRate;
      out.channels = 1;
      out.bits_per_sample = 16;
      out.frame_len_ms = 10;
      const int bytes = jb.ReadData(&out, nullptr);
      const auto* s = reinterpret_cast<const int16_t*>(out.data);
      if (bytes > 0 && s) r.out.insert(r.out.end(), s, s + bytes / 2);
      // A stall: a run of passes with nothing to decode (concealment or no
      // output) once playout has begun, while speech is still being sent.
      const bool concealed = bytes <= 0 || jb.GetState().last_mode == kModeExpand;
      if (!concealed) {
        started = true;
        stall = 0;
      } else if (started && t < static_cast<int>(r.sent_audio * 20)) {
        stall += 10;
        r.longest_stall_ms = std::max(r.longest_stall_ms, stall);
      }
      if (t % 1000 == 990) collect();
    }
    clock.AdvanceMs(1100);
    collect();
  }
  SetClockSourceForTesting(nullptr);
  return r;
}

class RealPublisherLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_ = new kivo::test::Pcm(kivo::test::LoadSpeech(kRate));
    sent_ = new std::vector<SentPacket>(kivo::test::PublishPcm(*speech_, 100.0f));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete sent_;
    speech_ = nullptr;
    sent_ = nullptr;
  }
  static kivo::test::Pcm* speech_;
  static std::vector<SentPacket>* sent_;
};
kivo::test::Pcm* RealPublisherLoopTest::speech_ = nullptr;
std::vector<SentPacket>* RealPublisherLoopTest::sent_ = nullptr;

double AlignedEnvelopeCorrelation(const kivo::test::Pcm& ref, const kivo::test::Pcm& out, int* delay) {
  *delay = kivo::test::FindDelay(ref, out, kRate / 2);
  if (*delay < 0 || static_cast<size_t>(*delay) >= out.size()) return 0;
  const size_t n = std::min(ref.size(), out.size() - static_cast<size_t>(*delay));
  return kivo::test::EnvelopeCorrelation(ref.data(), n, out.data() + *delay, n, 480);
}

// The buffer starts playing with the first packet and stretches its way
// up to the minimum cache, so its delay is not one constant: each half
// second of output is aligned on its own before the frame energies of the
// whole are compared.
double PiecewiseEnvelopeCorrelation(const kivo::test::Pcm& ref, const kivo::test::Pcm& out) {
  constexpr size_t kPiece = kRate / 2;
  kivo::test::Pcm a, b;
  for (size_t start = 0; start + kPiece <= ref.size(); start += kPiece) {
    if (start >= out.size()) break;
    const size_t avail = std::min(out.size() - start, kPiece + kRate / 2);
    const int d = kivo::test::FindDelay(ref.data() + start, kPiece, out.data() + start, avail, kRate / 2);
    if (d < 0 || start + static_cast<size_t>(d) + kPiece > out.size()) break;
    a.insert(a.end(), ref.begin() + static_cast<std::ptrdiff_t>(start), ref.begin() + static_cast<std::ptrdiff_t>(start + kPiece));
    b.insert(b.end(), out.begin() + static_cast<std::ptrdiff_t>(start) + d,
             out.begin() + static_cast<std::ptrdiff_t>(start + kPiece) + d);
  }
  return kivo::test::EnvelopeCorrelation(a.data(), a.size(), b.data(), b.size(), 480);
}

TEST_F(RealPublisherLoopTest, PublisherSendsAudioAndRepairPackets) {
  size_t audio = 0, fec = 0;
  for (const auto& p : *sent_) {
    audio += p.packet_type == 1;
    fec += p.packet_type == 2;
  }
  EXPECT_EQ(audio, speech_->size() / kFrame);
  EXPECT_GE(fec, audio - 4);  // ratio 100: four repairs per four sources
  EXPECT_LE(fec, audio);
}

// Ten percent loss with 40-120 ms jitter, seeds chosen arbitrarily.
TEST_F(RealPublisherLoopTest, SpeechSurvivesLossAndJitterWithPacketFec) {
  for (uint32_t seed : {34u, 3401u, 77u}) {
    const LoopResult r = RunLoop(*sent_, 0.10, seed);
    ASSERT_GT(r.lost_audio, r.sent_audio / 20) << seed;
    int delay = 0;
    const double whole = AlignedEnvelopeCorrelation(*speech_, r.out, &delay);
    const double corr = PiecewiseEnvelopeCorrelation(*speech_, r.out);
    ASSERT_GT(r.expected, r.sent_audio * 9 / 10) << seed;
    const double residual = 100.0 * static_cast<double>(r.lost_after) / static_cast<double>(r.expected);
    EXPECT_GE(corr, 0.9) << "seed " << seed << " delay " << delay;
    EXPECT_LE(residual, 1.0) << "seed " << seed << " lost " << r.lost_audio << "/" << r.sent_audio
                             << " after " << r.lost_after << "/" << r.expected;
    EXPECT_LE(r.longest_stall_ms, 250) << seed;
    std::printf(
        "seed %u: lost %zu/%zu audio, residual %.2f %% (%llu/%llu), envelope correlation %.3f "
        "(one delay for all: %.3f at %d ms), longest stall %d ms\n",
        seed, r.lost_audio, r.sent_audio, residual, static_cast<unsigned long long>(r.lost_after),
        static_cast<unsigned long long>(r.expected), corr, whole, delay / 48, r.longest_stall_ms);
  }
}

}  // namespace
}  // namespace zvmorvik::audio
