// The device's route through the default 3A processor for one 20 ms piece,
// as the 3A worker runs it: played audio first (two 10 ms device blocks,
// converted by the processor's own resampler), then the captured piece
// converted to the processing rate (32 kHz from 44.1 kHz and up, else the
// capture rate), processed (AEC, ANS and AGC at level 100) and converted
// back to the device rate. One thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/silk_resampler.h"
#include "audio/processing/audio_3a_processor_adsp.h"

namespace kivo_bench {

class DeviceRoute {
 public:
  explicit DeviceRoute(int rate)
      : rate_(rate),
        processRate_(rate > 32000 ? 32000 : rate),
        piece_(static_cast<size_t>(rate / 50)),
        process_(processRate_ / 50 * 2),
        output_(rate / 50 * 2) {
    zvmorvik::audio::Audio3aConfig config;
    config.aec_level = 100;
    config.ans_level = 100;
    config.agc_level = 100;
    processor_.SetConfig(config);
  }

  // far and capture: the device's 20 ms piece at `pos`; out receives the
  // processed piece at the device rate.
  void Step(const int16_t* far, const int16_t* capture, int16_t* out) {
    const size_t n = piece_.size();
    for (size_t h = 0; h < 2; ++h)
      processor_.ProcessPlayedData(far + h * n / 2, static_cast<int32_t>(n), rate_, 1);
    std::memcpy(piece_.data(), capture, sizeof(int16_t) * n);
    if (processRate_ == rate_) {
      processor_.ProcessCapturedData(piece_.data(), static_cast<int32_t>(n * 2), rate_, 1);
      std::memcpy(out, piece_.data(), sizeof(int16_t) * n);
      return;
    }
    zvmorvik::AudioFrame in(reinterpret_cast<uint8_t*>(piece_.data()), static_cast<int>(n * 2));
    in.sample_rate = static_cast<uint32_t>(rate_);
    in.channels = 1;
    in.bits_per_sample = 16;
    ahead_.Config(rate_, 1, processRate_, 1);
    process_.length = 0;
    ahead_.Resample(&in, &process_);
    processor_.ProcessCapturedData(process_.data, process_.length, processRate_, 1);
    end_.Config(processRate_, 1, rate_, 1);
    output_.length = 0;
    end_.Resample(&process_, &output_);
    const size_t got = std::min(n, static_cast<size_t>(output_.length) / 2);
    std::memcpy(out, output_.data, sizeof(int16_t) * got);
    std::fill(out + got, out + n, 0);
  }

 private:
  const int rate_, processRate_;
  zvmorvik::audio::Audio3aProcessorAdsp processor_;
  zvmorvik::audio::SilkResampler ahead_, end_;
  std::vector<int16_t> piece_;
  zvmorvik::AudioFrame process_, output_;
};

}  // namespace kivo_bench
