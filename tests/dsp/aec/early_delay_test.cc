// The coarse early echo delay on speech: found within the first syllables
// wherever the capture carries an echo, never where it carries none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/aec/aec_room.h"
#include "dsp/aec/aecm_delay_estimator.h"
#include "dsp/aec/early_delay.h"
#include "dsp/voip/voip_engine_fixture.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;
constexpr int kRate = 16000;

Pcm Voice(int voice) { return kivo::test::LoadTalker(std::string(KIVO_TESTS_SOURCE_DIR) + "/dsp/data", voice, kRate); }

// Runs the estimator on 64-sample blocks (each spectrum over the block and
// the one before, as the alignment core frames them); returns the estimate
// after each block.
std::vector<int32_t> Estimates(const Pcm& far, const Pcm& capture) {
  MORVIK_EarlyDelay e;
  MORVIK_EarlyDelay_Reset(&e);
  std::vector<int16_t> work(256), spectrum(130), fb(128, 0), nb(128, 0);
  std::vector<uint16_t> fm(65), nm(65);
  std::vector<int32_t> out;
  for (size_t p = 0; p + 64 <= far.size() && p + 64 <= capture.size(); p += 64) {
    std::copy(fb.begin() + 64, fb.end(), fb.begin());
    std::copy(nb.begin() + 64, nb.end(), nb.begin());
    std::copy(far.begin() + p, far.begin() + p + 64, fb.begin() + 64);
    std::copy(capture.begin() + p, capture.begin() + p + 64, nb.begin() + 64);
    uint32_t sum = 0;
    const int32_t fq = AecmaecTimeToFrequencyDomain(work.data(), fb.data(), spectrum.data(), fm.data(), &sum);
    const int32_t nq = AecmaecTimeToFrequencyDomain(work.data(), nb.data(), spectrum.data(), nm.data(), &sum);
    out.push_back(MORVIK_EarlyDelay_Process(&e, fm.data(), fq, nm.data(), nq));
  }
  return out;
}

// A room echo (bulk delay and a decaying tail) of far-end speech that starts
// with the call, alone or under a near talker as loud as the far one, in a
// room with one dominant tap or a diffuse one, the far voice starting
// quietly or at full level from its first sample: the estimate comes within
// 50 ms of the echo's onset (0.8 s under double talk) and points at the bulk
// delay (blocks of 4 ms; the tail pulls it up to two blocks late, a diffuse
// one up to five).
// Alone the estimate came 84 ms after the onset while every peak had to wait
// for twelve moving blocks; 32 ms now. A far voice at full level from its
// first sample showed no onset until the envelopes' means, started from the
// first block's level, moved: 68 ms after its echo's onset rather than 16 ms
// with the far end's mean started from the floor. Once found, the
// estimate holds through the double talk (it was dropped whenever the echo's
// likeness stayed low for 200 ms: 143 blocks without one in the 60 ms call).
// A loud first syllable 40 ms further into the voice, whose likeness falls
// from 0.97 to about 0.75 in the blocks after its onset, waited for the
// plain rule (0.136 s) while the quick one asked 0.75 of every block; held
// at the plain rule's levels after the onset: 0.076 s.
TEST(EarlyDelayTest, FindsTheBulkDelayFromTheFirstSyllables) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  using kivo::test::Room;
  const struct {
    int bulkMs;
    bool doubleTalk, loud;
    Room room;
    double within;
    int phaseMs;  // the far voice starts this much later in its recording
  } cases[] = {{40, false, false, Room::kDominantTap, 0.09, 0}, {80, false, false, Room::kDominantTap, 0.13, 0},
               {200, false, false, Room::kDominantTap, 0.25, 0}, {60, true, false, Room::kDominantTap, 0.8, 0},
               {40, false, true, Room::kDominantTap, 0.1, 0},    {80, false, true, Room::kDominantTap, 0.14, 0},
               {120, false, true, Room::kDiffuse, 0.2, 0},       {60, false, false, Room::kDiffuse, 0.15, 0},
               {60, true, true, Room::kDominantTap, 0.8, 0},     {60, false, true, Room::kDominantTap, 0.1, 40}};
  for (const auto& c : cases) {
    const size_t from = (c.loud ? kivo::test::LoudestFrame(v1, kRate) : 0) + static_cast<size_t>(c.phaseMs * kRate / 1000);
    const Pcm far(v1.begin() + static_cast<long>(from), v1.begin() + static_cast<long>(from) + 6 * kRate);
    const Pcm near = c.doubleTalk ? Pcm(v2.begin(), v2.begin() + 6 * kRate) : Pcm();
    const std::vector<int32_t> d =
        Estimates(far, kivo::test::RoomCapture(far, near, kRate, c.bulkMs, 0, far.size(), c.room));
    const size_t by = static_cast<size_t>(c.within * kRate / 64);
    ASSERT_GT(d.size(), by);
    const int bulk = c.bulkMs / 4;
    // A diffuse tail pulls the envelopes' likeness later still.
    const int late = c.room == Room::kDiffuse ? 6 : 3;
    size_t first = 0;
    while (first < d.size() && d[first] < 0) ++first;
    int lost = 0;
    for (size_t k = first; k < d.size(); ++k) lost += d[k] < 0;
    std::printf("%d ms%s%s%s, phase %d ms: first estimate after %.3f s\n", c.bulkMs,
                c.doubleTalk ? ", double talk" : "", c.loud ? ", loud start" : "",
                c.room == Room::kDiffuse ? ", diffuse" : "", c.phaseMs, first * 64.0 / kRate);
    EXPECT_GE(d[by], bulk - 1) << c.bulkMs;
    EXPECT_LE(d[by], bulk + late) << c.bulkMs;
    EXPECT_GE(d.back(), bulk - 1) << c.bulkMs;
    EXPECT_LE(d.back(), bulk + late) << c.bulkMs;
    EXPECT_EQ(lost, 0) << c.bulkMs;
  }
}

// Under double talk from the first moment (either voice as the far end),
// wherever the far end falls against the blocks: once found, the estimate
// keeps to the bulk delay, off it for no more than 0.3 s in all, and ends
// there. A peak a few blocks off the echo, a few hundredths likelier for a
// while under the talker, took the estimate there and back (in the call it
// moved the filter off the echo as a pause's echo came); a rule that asked
// every such peak for a margin over the estimate's likeness kept a first
// estimate 5 blocks late for the whole call (882 blocks). Today's longest
// run off the echo: 74 blocks, a near onset taken with the far one's at the
// call's first moment.
TEST(EarlyDelayTest, DoubleTalkKeepsTheEstimateAtTheEcho) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  for (int voices = 0; voices < 2; ++voices)
    for (int bulkMs : {60, 80})
      for (int phaseMs = 0; phaseMs <= 40; phaseMs += 10) {
        const Pcm& farVoice = voices == 0 ? v1 : v2;
        const Pcm& nearVoice = voices == 0 ? v2 : v1;
        const size_t from = static_cast<size_t>(phaseMs * kRate / 1000);
        const Pcm far(farVoice.begin() + static_cast<long>(from),
                      farVoice.begin() + static_cast<long>(from) + 4 * kRate);
        const Pcm near(nearVoice.begin(), nearVoice.begin() + 4 * kRate);
        const std::vector<int32_t> d = Estimates(far, kivo::test::RoomCapture(far, near, kRate, bulkMs, 0, far.size()));
        const int bulk = bulkMs / 4;
        size_t first = 0;
        while (first < d.size() && d[first] < 0) ++first;
        int off = 0;
        for (size_t k = first; k < d.size(); ++k) off += d[k] < bulk - 1 || d[k] > bulk + 3;
        std::printf("voices %d, %d ms, phase %d ms: first estimate after %.3f s, %d blocks off the echo\n", voices,
                    bulkMs, phaseMs, first * 64.0 / kRate, off);
        const std::string where =
            "voices " + std::to_string(voices) + ", " + std::to_string(bulkMs) + " ms, phase " + std::to_string(phaseMs);
        EXPECT_LT(first, d.size()) << where;
        EXPECT_LE(off, 75) << where;
        EXPECT_GE(d.back(), bulk - 1) << where;
        EXPECT_LE(d.back(), bulk + 3) << where;
      }
}

// No echo path: a near talker who starts after the far end, a steady near
// tone, or silence while the far end speaks give no estimate at all (an
// estimate would start the residual-echo stage on the near end).
TEST(EarlyDelayTest, NoEstimateWithoutAnEchoPath) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const Pcm far(v1.begin(), v1.begin() + 8 * kRate);
  Pcm talker(far.size(), 0);
  for (size_t i = kRate / 2; i < talker.size(); ++i) talker[i] = v2[i - kRate / 2];
  const Pcm none;
  const Pcm captures[] = {kivo::test::RoomCapture(Pcm(far.size(), 0), talker, kRate, 0, 0, far.size()),
                          kivo::test::MakeTone(kRate, 600.0, 8.0, -30.0),
                          kivo::test::RoomCapture(Pcm(far.size(), 0), none, kRate, 0, 0, far.size())};
  for (size_t k = 0; k < 3; ++k) {
    const std::vector<int32_t> d = Estimates(far, captures[k]);
    int found = 0;
    for (int32_t x : d) found += x >= 0;
    size_t first = 0;
    while (first < d.size() && d[first] < 0) ++first;
    EXPECT_EQ(found, 0) << k << ": first at " << first * 64.0 / kRate << " s";
  }
}

}  // namespace

// A far end that starts over a near talker who talks from the call's start,
// as loud as the far end (either voice as the far end, from 3 or 4.5 s):
// with an echo path (one dominant tap or a diffuse room, 60 and 120 ms) the
// estimate comes within 0.5 s of the echo's onset and points at the bulk
// delay; with none (the talker alone, or a steady near tone) there is no
// estimate. The likeness normalised by the capture's movement over the whole
// last half second, the talker's before the onset included, found the delay
// 0.37-3.4 s after the onset of a first voice or not at all (now 0.06-0.38 s).
TEST(EarlyDelayTest, FarEndStartingOverATalkingNearEnd) {
  const Pcm v1 = Voice(1), v2 = Voice(2);
  ASSERT_FALSE(v1.empty() || v2.empty()) << "speech files missing";
  const size_t n = 8 * kRate;
  using kivo::test::Room;
  const struct {
    int bulkMs;
    Room room;
  } paths[] = {{60, Room::kDominantTap}, {120, Room::kDominantTap}, {60, Room::kDiffuse}, {120, Room::kDiffuse}};
  for (int farVoice : {1, 2})
    for (double onsetS : {3.0, 4.5}) {
      const Pcm& fv = farVoice == 1 ? v1 : v2;
      const Pcm& nv = farVoice == 1 ? v2 : v1;
      const size_t onset = static_cast<size_t>(onsetS * kRate);
      Pcm far(n, 0), talker(n, 0);
      for (size_t i = onset; i < n; ++i) far[i] = fv[(i - onset) % fv.size()];
      for (size_t i = 0; i < n; ++i) talker[i] = nv[i % nv.size()];
      const std::string call = "far voice " + std::to_string(farVoice) + " from " + std::to_string(onsetS) + " s, ";
      for (const auto& c : paths) {
        const std::vector<int32_t> d =
            Estimates(far, kivo::test::RoomCapture(far, talker, kRate, c.bulkMs, 0, far.size(), c.room));
        const size_t echoAt = (onset + static_cast<size_t>(c.bulkMs * kRate / 1000)) / 64;
        size_t first = 0;
        while (first < d.size() && d[first] < 0) ++first;
        const std::string where =
            call + std::to_string(c.bulkMs) + (c.room == Room::kDiffuse ? " ms, diffuse" : " ms, one tap");
        std::printf("%s: first estimate %.3f s after the echo's onset\n", where.c_str(),
                    (static_cast<double>(first) - static_cast<double>(echoAt)) * 64.0 / kRate);
        ASSERT_LT(first, d.size()) << where;
        EXPECT_GE(first, echoAt) << where;
        EXPECT_LE(first, echoAt + static_cast<size_t>(0.5 * kRate / 64)) << where;
        const int bulk = c.bulkMs / 4, late = c.room == Room::kDiffuse ? 6 : 3;
        EXPECT_GE(d.back(), bulk - 1) << where;
        EXPECT_LE(d.back(), bulk + late) << where;
      }
      const Pcm tone = kivo::test::MakeTone(kRate, 600.0, 8.0, -30.0);
      const Pcm silence(n, 0);
      const Pcm noEcho[] = {kivo::test::RoomCapture(silence, talker, kRate, 0, 0, n), tone};
      for (size_t k = 0; k < 2; ++k) {
        const std::vector<int32_t> d = Estimates(far, noEcho[k]);
        int found = 0;
        for (int32_t x : d) found += x >= 0;
        EXPECT_EQ(found, 0) << call << (k == 0 ? "the talker alone" : "a near tone");
      }
    }
}
