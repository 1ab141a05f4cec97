// The AAC decoder's input: a sequence of frames (the first byte of each
// says whether it is a sequence header, and its rate and channel count)
// fed to the software decoder as the jitter buffer feeds it. Decoded
// frames stay within their buffers.
#include <vector>

#include "audio/codec/ffmpeg_aac_decoder.h"
#include "audio/engine/audio_frame.h"
#include "audio/jitter/operations.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik;
using namespace zvmorvik::audio;

KIVO_FUZZ_TARGET(aac_decoder) {
  static const uint32_t kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  kivo::fuzz::FuzzInput in(data, size);
  FFmpegAACDecoder decoder;
  bool initialised = false;
  for (int frames = 0; frames < 64 && !in.empty(); ++frames) {
    const uint8_t how = in.U8();
    std::vector<uint8_t> bytes = in.Piece();
    AudioFrame frame(bytes.data(), static_cast<int>(bytes.size()));
    frame.codec_format = 10;
    frame.data_type = (how & 1) ? 1 : 0;
    frame.has_ulma_header = (how >> 1) & 1;
    frame.sample_rate = kRates[(how >> 2) & 7];
    frame.channels = 1 + ((how >> 5) & 1);
    if (!initialised) {
      initialised = true;
      if (!decoder.Init(frame)) continue;
    }
    AudioFrame out;
    if (decoder.DoDecode(frame, out, kDecodePlain)) {
      FUZZ_CHECK(out.length >= 0 && out.length <= out.capacity);
    }
  }
  return 0;
}
