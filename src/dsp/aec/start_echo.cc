#include "dsp/aec/start_echo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kLine = MORVIK_START_ECHO_LINE;
constexpr int32_t kMaxCall = 320;
// A far end quieter than about -50 dBFS (mean square per sample) says
// nothing about the echo path's gain.
constexpr float kFarActive = 1e4f;
// The gain follows the quietest echo seen against its far end (a near
// talker only adds to the capture) and rises by about 0.1 dB a call, so a
// gain measured over a talker's syllable comes down with its first pause.
constexpr float kRise = 1.023f;
// The reference stands 6 dB over that gain: the echo's spectrum is the far
// end's coloured by the room, and bins the room lifts would otherwise stand
// over the reference. Across the echo-only start tests 6 dB took 1.5-5 dB
// more echo off the first half second of a far voice starting loud than the
// plain gain did; 12 dB took more off in the diffuse room and less in the
// one with a dominant tap.
constexpr float kOver = 2.0f;

}  // namespace

extern "C" {

void MORVIK_StartEcho_Reset(MORVIK_StartEcho* s) {
  std::memset(s->line, 0, sizeof(s->line));
  s->gain2 = -1.0f;
}

int32_t MORVIK_StartEcho_Process(MORVIK_StartEcho* s, const int16_t* alignedFar, const int16_t* capture,
                                 int32_t count, int32_t leadBlocks, int16_t* reference) {
  count = std::clamp(count, 0, kMaxCall);
  std::memmove(s->line, s->line + count, sizeof(int16_t) * static_cast<size_t>(kLine - count));
  std::memcpy(s->line + kLine - count, alignedFar, sizeof(int16_t) * static_cast<size_t>(count));
  if (leadBlocks < 0) {
    std::memset(reference, 0, sizeof(int16_t) * static_cast<size_t>(count));
    return 0;
  }
  const int32_t lag = std::min(leadBlocks, 16) * 64;
  const int16_t* far = s->line + kLine - count - lag;
  float ef = 0.0f, ec = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    ef += static_cast<float>(far[i]) * far[i];
    ec += static_cast<float>(capture[i]) * capture[i];
  }
  if (ef > kFarActive * static_cast<float>(count)) {
    const float r = ec / ef;
    s->gain2 = s->gain2 < 0.0f ? r : std::min(s->gain2 * kRise, r);
  }
  if (s->gain2 < 0.0f) {
    std::memset(reference, 0, sizeof(int16_t) * static_cast<size_t>(count));
    return 0;
  }
  const float g = kOver * std::sqrt(s->gain2);
  for (int32_t i = 0; i < count; ++i)
    reference[i] = static_cast<int16_t>(std::clamp(g * static_cast<float>(far[i]), -32768.0f, 32767.0f));
  return 1;
}

}  // extern "C"
