/*
 * Feeds hand-built packets to TimestampScaler and checks the header timestamp it rewrites in place
 * and the internal sequence number it fills in. Results depend on the packets seen before, so the
 * order of the ToInternal calls matters. Equal numerator and denominator leave timestamps
 * unchanged; 300 over 200 shows the scaling.
 */
#include "audio/jitter/timestamp_scaler.h"

#include <gtest/gtest.h>

#include "audio/jitter/packet.h"

namespace zvmorvik {
namespace {

Packet MakePacket(uint16_t seq, uint32_t ts) {
  Packet p;
  p.frame.seq = seq;
  p.frame.header_timestamp = ts;
  return p;
}

TEST(TimestampScalerTest, SequenceStepIsTwentyMs) {
  struct Case {
    uint32_t samples_per_packet;
    uint16_t expected_step;
  } cases[] = {{960, 1}, {1920, 2}, {2880, 3}};
  for (const auto& c : cases) {
    TimestampScaler s;
    s.SetNumeratorAndDenominator(48000, 48000);
    uint16_t last_internal = 0;
    for (uint16_t i = 0; i < 5; ++i) {
      // Start near the 16-bit and 32-bit wraps.
      Packet p = MakePacket(static_cast<uint16_t>(65533 + i), 0xFFFFF000u + i * c.samples_per_packet);
      s.ToInternal(&p);
      EXPECT_EQ(p.frame.header_timestamp, 0xFFFFF000u + i * c.samples_per_packet);
      if (i > 0) {
        // The step is the timestamp advance over 960: 1920 samples give 2 although seq moves by 1.
        // The cast keeps the difference right modulo 65536.
        EXPECT_EQ(static_cast<uint16_t>(p.internal_seq - last_internal), c.expected_step);
      }
      last_internal = p.internal_seq;
    }
    EXPECT_EQ(s.ToExternal(0xFFFFF000u + 3 * c.samples_per_packet), 0xFFFFF000u + 3 * c.samples_per_packet);
  }
}

TEST(TimestampScalerTest, RepeatedTimestampGetsPreviousInternalValues) {
  TimestampScaler s;
  s.SetNumeratorAndDenominator(48000, 48000);
  std::list<Packet> list;
  list.push_back(MakePacket(10, 1000));
  list.push_back(MakePacket(11, 2920));
  list.push_back(MakePacket(12, 2920));
  s.ToInternal(&list);
  auto it = std::next(list.begin(), 2);
  EXPECT_EQ(it->frame.header_timestamp, 2920u);
  EXPECT_EQ(it->internal_seq, 12);  // the previous packet's: 10 + 1920 / 960
  // The cast picks the single-packet overload; a bare nullptr would fit the list overload too.
  s.ToInternal(static_cast<Packet*>(nullptr));
}

TEST(TimestampScalerTest, RatioScalesWithRounding) {
  TimestampScaler s;
  s.SetNumeratorAndDenominator(300, 200);
  EXPECT_EQ(s.ToExternal(77), 77u);  // nothing received yet
  Packet first = MakePacket(1, 1000);
  s.ToInternal(&first);
  Packet next = MakePacket(2, 1002);
  s.ToInternal(&next);
  EXPECT_EQ(next.frame.header_timestamp, 1004u);  // + 2 x 3 / 2 + 1
  Packet back = MakePacket(0, 998);
  s.ToInternal(&back);
  // 998 - 1002 = -4 scales to -6, and going back the extra 1 is subtracted: 997.
  EXPECT_EQ(back.frame.header_timestamp, 1004u - 6 - 1);
}

}  // namespace
}  // namespace zvmorvik
