// The Opus 40 ms FEC packet reader: the payload test and the decoder of each
// part on any bytes; the decoder never writes more samples than it is given
// room for.
#include <opus/opus.h>

#include <vector>

#include "audio/codec/opus_fec_40ms.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik::audio;

KIVO_FUZZ_TARGET(opus_fec) {
  kivo::fuzz::FuzzInput in(data, size);
  const int mode = static_cast<int>(in.Range(0, 3));
  const int channels = static_cast<int>(in.Range(1, 2));
  const std::vector<uint8_t> packet = in.Rest();
  int ratio = -1;
  const bool fec = zvc_opus_40msFEC_payload_ratio(packet.data(), static_cast<int32_t>(packet.size()), &ratio);
  FUZZ_CHECK(fec ? (ratio == 0 || ratio == 100 || ratio == 200) : ratio == 0);

  static OpusDecoder* decoders[2] = {nullptr, nullptr};
  int error = 0;
  if (decoders[channels - 1] == nullptr) decoders[channels - 1] = opus_decoder_create(48000, channels, &error);
  OpusDecoder* decoder = decoders[channels - 1];
  if (decoder == nullptr) return 0;
  opus_decoder_ctl(decoder, OPUS_RESET_STATE);
  constexpr int kRoom = 960 * 2;  // 40 ms at 48 kHz
  std::vector<int16_t> pcm(static_cast<size_t>(kRoom * channels) + 64, 0x5A5A);
  const int n = zvc_opus_decode_40msFEC(decoder, packet.data(), static_cast<int32_t>(packet.size()), pcm.data(),
                                        kRoom, mode);
  FUZZ_CHECK(n <= kRoom);
  for (size_t i = static_cast<size_t>(kRoom * channels); i < pcm.size(); ++i) FUZZ_CHECK(pcm[i] == 0x5A5A);
  return 0;
}
