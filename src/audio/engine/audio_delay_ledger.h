// Where a call's audio spends its time in this process: at fixed points of
// the send and receive paths the engine notes how old the audio passing is,
// measured against the capture stamp every audio frame and packet carries
// (`AudioFrame::timestamp_ms`, the capture pass's PTS, kept through 3A, the
// capture and mix tracks, the encoder and the packet header). Differences
// between two points are the time spent between them; a host prints them
// so that a regression in one stage shows.
//
// On the send path the stamp is this process's own PTS, so a mark is the
// audio's age. Past the capture track the stamp a frame carries is the
// track's running count, which may sit up to its re-anchoring tolerance
// (150 ms) off the capture time of the frame's first sample: the encoder
// input and kPacketOutCaptured are timed from that capture time (the
// tracks' LastReadCaptureMs), kPacketOut from the stamp the packet carries,
// as the receive points are. kPacketOutCaptured minus kPacketOut is how far
// the packet's stamp runs ahead of its capture time; added to a receive
// point it gives that audio's true age.
//
// On the receive path the stamp is the sender's PTS: a mark is this
// process's PTS minus it, which is the age plus the difference of the two
// processes' PTS bases (`PtsMinusTickMs` of each side; both tick counts are
// the system's monotonic clock, so parties on one machine compare).
//
// Threading: `Mark` is called from the capture, encoding, receive and audio
// I/O threads and takes no lock (relaxed atomics); `Take` from any thread.
#pragma once

#include <cstdint>

namespace zvmorvik::audio {

class AudioDelayLedger {
 public:
  enum Point {
    kCapturedAfter3a = 0,  // a processed capture block reaches the local stream
    kEncoderInput,         // a whole encoder frame is taken from the mix
    kPacketOut,            // its packet is handed to the transport
    kArrived,              // a first-sent packet reaches the jitter buffer
    kDecoded,              // the packet is taken out to be decoded
    kPlayedOut,            // the audio leaves the jitter buffer for the device
    kPacketOutCaptured,    // as kPacketOut, timed from the first sample's capture
    kPointCount
  };
  struct Figures {
    double mean_ms[kPointCount] = {};
    uint64_t count[kPointCount] = {};
  };

  // Notes audio stamped `pts_ms` passing `point` now, `extra_ms` older than
  // its stamp says (audio buffered behind the stamped sample).
  static void Mark(Point point, uint32_t pts_ms, double extra_ms = 0);
  // Notes audio whose first sample was captured at `capture_ms` (PTS,
  // fractional ms mod 2^32, e.g. a track's LastReadCaptureMs) passing now.
  static void MarkCaptured(Point point, double capture_ms);
  // The mean of each point's marks since the last Take (count 0: none).
  static Figures Take();
  // This process's PTS clock minus its monotonic tick count, ms (mod 2^32).
  static uint32_t PtsMinusTickMs();
};

}  // namespace zvmorvik::audio
