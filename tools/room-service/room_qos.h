// Server-controlled QoS of the room service: the controls of one push 0x2100,
// the builder of its record, and the loss-driven choice of a video stream's
// and audio redundancy. Plain values and per-stream records; the service
// touches the records under its mutex only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "room-service/pb_message.h"

namespace testroom {

inline constexpr uint32_t kPushQos = 0x2100;
inline constexpr uint32_t kPushQosAnswer = 0x2101;

// The audio encoder's settings (the record's fields 2 to 6).
struct QosAudioControl {
  uint32_t bitrate = 0;       // bps
  uint32_t frame_length = 0;  // ms
  uint32_t fec = 0;           // percent
  uint32_t fourth = 0;
  uint32_t arq_max_bitrate = 0;  // bps
};

// One video stream's settings (fields 1 to 9 and 20).
struct QosVideoControl {
  uint32_t type = 0;  // 2 big, 3 small, 7 sub
  uint32_t bitrate = 0;  // bps
  uint32_t fps = 0;
  uint32_t fec = 0;
  uint32_t arq_max_bitrate = 0;  // bps
  uint32_t rps = 0;              // RPS allowed
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t nearest_mode = 0;
  uint32_t hevc = 0;
};

// The push body's field 9: {1 audio control, 2 one video control per entry}.
PbWriter BuildQosPushRecord(const QosAudioControl& audio, const std::vector<QosVideoControl>& video);

// Loss-driven video redundancy. Each receiver's status report names, per
// sender and video stream, the packets it expected and those that never
// arrived as sent (loss before FEC and resends repair it): the loss of the
// whole path, the sender's way in and the receiver's way out. The service
// also counts the loss on the sender's way in itself, at every heartbeat of
// the sender, and takes each receiver's heartbeat counts of what it got in
// the last second (resends included, so they read low) as a first word on
// its way out: heartbeats come every half second, reports every two. It steers each sender's stream by the worst of them: redundancy (FEC up to
// 100 %, extra copies of every packet above) and a resend ceiling, pushed
// as the stream's video control with the bitrate, frame rate and size the
// sender announced, so the encoder keeps its rate. The push's nearest-
// reference mode is 0 (the value outside the client's call strategy): each
// picture refers to one the receiver acknowledged, which a lost picture
// cannot break. The audio control of such a push is all zero: the client
// leaves audio as it is.
//
// Audio is steered the same way and on its own: the receivers' reports of
// the sender's network loss (packets missing on arrival, weighed by the
// audio's packet count; the audio's own loss count also holds what the
// receiver's jitter buffer did not play), their heartbeat counts and the
// loss on the sender's way in give the worst loss, and a push whose audio control carries the announced bitrate and
// frame length with the redundancy for that loss and a resend ceiling sets
// the sender's packet FEC (up to 100 %) and extra copies (above). Its
// video list is empty: video stays as it is. Under server-controlled QoS
// the client decides nothing for audio itself, so without these pushes
// audio goes out with the client's start values (no FEC) however lossy
// the receivers' downlinks are.
//
// Loss the service causes itself is never answered with more redundancy:
// media it drops because it waited too long in its receive queue counts as
// arrived on the sender's way in, and while it drops media (and for the
// hold time after) no push raises a redundancy or a resend ceiling: its
// receivers' reports then include its own drops, and the extra packets
// would only deepen its backlog. Those reports read as no loss, so a
// raise made before is taken back, and none of them is kept to raise
// once the hold ends.
//
// Nor is an outage read as loss of the link: when the service heard nothing
// of a member for 1.5 s (three heartbeat periods; a link down, a suspended
// process), every reading that may span that silence (for 5 s after it
// ends, or a longer report period) is set aside, whether the member sent
// or received the stream: the packets the outage swallowed read as 80-90 %
// loss, which redundancy cannot repair and which the link no longer has.

// A stream as its sender announced it (ability record, `JQ_SpeciVidParam`).
struct DeclaredVideo {
  uint32_t bitrate = 0;  // bps; 0 or 0xFFFFFFFF: not known
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The audio stream as its sender announced it (ability record,
// `JQ_SpeciAudParam`): what a push keeps the encoder at.
struct DeclaredAudio {
  uint32_t bitrate = 0;       // bps; 0: not announced
  uint32_t frame_length = 0;  // ms
};

// The redundancy percentage for a loss percentage: one of the client's
// redundancy steps (0, 33, 50, 66, 100, 150, 200, 300). The bands are those
// at which the client's own call strategy settles when a loss holds steady
// (its step bands with their two-round promotion, without its RTT bump).
uint32_t RedundancyForLoss(uint32_t loss_percent);
// The video resend ceiling (bps) for a loss percentage at `bitrate_bps`:
// half the bitrate, as the client starts, raised as the call strategy does
// under heavy loss (2/3 of it from 20 %, all of it from 40 %, 1.5 times from
// 50 %).
uint32_t ResendCeilingForLoss(uint32_t loss_percent, uint32_t bitrate_bps);

// The audio redundancy percentage for a loss percentage: one of the
// client's audio steps (0, 25, 50, 75, 100, 150, 200, 300) at the bands its
// call strategy uses for audio with a short round trip, from
// kAudioFecFromLoss on (below it, none). Up to 100 it is the share of FEC
// packets (one per four source packets per 25 %), above it also copies of
// the source packets.
inline constexpr uint32_t kAudioFecFromLoss = 5;
uint32_t AudioRedundancyForLoss(uint32_t loss_percent);
// The audio resend ceiling (bps) for a loss percentage at `bitrate_bps`: the
// client's call strategy's ceiling for audio, never below the bitrate (the
// ceiling the client starts with): twice 1/1.5 of it from 21 %, twice
// 1/1.25 from 31 %, twice the bitrate from 41 % and five times from 51 %.
uint32_t AudioResendCeilingForLoss(uint32_t loss_percent, uint32_t bitrate_bps);
// The push's audio control for a loss percentage; all zero (the client
// keeps its audio) when the sender announced no bitrate.
QosAudioControl AudioControlForLoss(uint32_t loss_percent, const DeclaredAudio& declared);
// Reads the announced audio stream of an ability record (field 3, its
// field 2); leaves *out unchanged when there is none.
void ReadDeclaredAudio(const PbMessage& ability, DeclaredAudio* out);

// The loss of one sender stream as its receivers report it.
class StreamLossWatch {
 public:
  // A report older than this no longer speaks for its receiver.
  static constexpr uint64_t kFreshMs = 6000;
  // Loss falls back only once it stayed below for this long.
  static constexpr uint64_t kHoldMs = 6000;
  // Reports of fewer packets say too little to act on.
  static constexpr uint32_t kMinExpected = 20;

  // A receiver's report: `lost` of `expected` packets. Returns true when it
  // counted, and then *loss holds the percentage to steer by: the worst
  // fresh receiver's, held for kHoldMs once it falls.
  bool Add(uint64_t receiver, uint32_t expected, uint32_t lost, uint64_t now_ms, uint32_t* loss);
  void Forget(uint64_t receiver) { latest_.erase(receiver); }
  // Forgets every reading (what was pushed stays).
  void Clear() {
    latest_.clear();
    worst_.clear();
  }

  // What was pushed last (nothing pushed: the client's own start values).
  bool pushed = false;
  uint32_t redundancy = 0;
  uint32_t ceiling = 0;

 private:
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> latest_;  // receiver -> (loss %, time)
  std::deque<std::pair<uint32_t, uint64_t>> worst_;  // (loss %, time), oldest first
};

}  // namespace testroom
