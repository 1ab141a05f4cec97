/*
 * Prints a video decision as one log line and folds each new statistics sample into the strategy's
 * view of the last round.
 */
#include "transport/qos/kivo_qos_def.h"

#include <string>

namespace zvmorvik {

std::string VideoQosPara::toString() const {
  return "VideoQosPara: " + std::string(" fps:") + std::to_string(fps) + " bitrate:" + std::to_string(bitrate) +
         " fec:" + std::to_string(fec) + " arq_max_bitrate:" + std::to_string(arq_max_bitrate) +
         " rps_nearest_mode:" + std::to_string(rps_nearest_mode) + " total_bitrate:" + std::to_string(total_bitrate) +
         " stream_type:" + std::to_string(stream_type) + " width: " + std::to_string(width) +
         " height: " + std::to_string(height) + " video_gop: " + std::to_string(video_gop) +
         " enable_hevc_enc: " + std::to_string(enable_hevc_enc);
}

void QosData::onUpdateBitrate(const QosBitrateStatis& sample) {
  // Computed before statis is overwritten. Halving each side first avoids 32-bit overflow but
  // drops odd bits: 5 and 7 give 5. A mean of zero restarts from the sample.
  const uint32_t arq_mean =
      statis.video_arq_bitrate == 0 ? sample.video_arq_bitrate
                                    : (statis.video_arq_bitrate >> 1) + (sample.video_arq_bitrate >> 1);
  statis = sample;
  statis.video_arq_bitrate = arq_mean;
}

}  // namespace zvmorvik
