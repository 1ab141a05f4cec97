// Test helper: everything the real publisher (LocalAudioStream) sends for a
// stretch of 48 kHz mono PCM, captured as the packed ULMA packets that leave
// it, for tests that feed a receive path with what a real sender produces.
#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/test_signals.h"

namespace zvmorvik::audio {
class LocalAudioStream;
}

namespace kivo::test {

struct SentPacket {
  uint32_t packet_type = 0;  // 1 audio, 2 repair
  uint16_t seq = 0;
  uint32_t timestamp_ms = 0;
  size_t audio_index = 0;  // audio packets sent before (and including) this one
  std::vector<uint8_t> bytes;
};

// Feeds `pcm` (48 kHz mono) to a started stream as 20 ms capture frames
// stamped from `first_timestamp_ms` on, waiting for the stream thread every
// few frames and at the end, so the capture track never overflows on a slow
// machine and every frame has been encoded when it returns.
// `settle`, when given, runs after each batch of 8 frames has left the
// stream's thread: a receiver whose own queue is bounded waits there for it
// to drain, so a loaded machine never overflows it.
void CapturePcm(zvmorvik::audio::LocalAudioStream& stream, const Pcm& pcm, uint32_t first_timestamp_ms,
                const std::function<void()>& settle = {});

// Encodes `pcm` (48 kHz mono) in 20 ms frames stamped from 1000 ms on, with
// Opus at 32 kbit/s and, when given, the packet FEC ratio.
std::vector<SentPacket> PublishPcm(const Pcm& pcm, std::optional<float> fec_ratio = std::nullopt);

}  // namespace kivo::test
