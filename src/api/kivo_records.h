// Public records handed to the host: one block of PCM (KIVOAudioFrame) and
// one speed-test result (KIVOSpeedTestResult). Plain values with no thread
// rule of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::api {

// One block of PCM. `data` views the caller's samples and is valid only
// during the callback that hands the frame out (audio threads allocate
// nothing for it); `extraData` may be written by the host.
struct KIVOAudioFrame {
  std::span<const uint8_t> data;
  int64_t sampleRate = 48000;
  int32_t channels = 1;
  uint64_t timestamp = 0;
  std::vector<uint8_t> extraData;
};

// One measured server of the network speed test. The loss rates are
// fractions (0.25 is 25 %); `quality` is the grade the room object assigns.
class KIVOSpeedTestResult {
 public:
  std::optional<std::string> ip;
  int64_t quality = 0;
  float upLostRate = 0.0f;
  float downLostRate = 0.0f;
  uint32_t rtt = 0;

  std::shared_ptr<KIVOSpeedTestResult> copy() const;
  // "ip: <ip>, quality: <q>, upLostRate: <up*100 with 2 decimals>%, ..."
  std::string description() const;
};

}  // namespace kivo::api
