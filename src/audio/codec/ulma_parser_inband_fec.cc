// The ULMA parser's view of the 40 ms FEC Opus payload: how many earlier
// frames a received packet can rebuild.
#include "audio/codec/opus_fec_40ms.h"
#include "audio/engine/ulma_parser.h"
#include "audio/format/ulma_format.h"

namespace zvmorvik {

bool ZVCUlmaParser::GetInbandFECRatio(const AudioFrame* frame, int& ratio) {
  ratio = 0;
  if (frame == nullptr || frame->data == nullptr || frame->length <= 0) return false;
  frame_s record;
  if (fmt_decode(frame->data, frame->length, &record) != 0) return false;
  const uint8_t* payload = nullptr;
  int length = 0;
  if (fmt_payload(&record, &payload, &length) != 0 || payload == nullptr) return false;
  return audio::zvc_opus_40msFEC_payload_ratio(payload, length, &ratio);
}

}  // namespace zvmorvik
