/*
 * Runs captured packets through the audio engine's own parser and Opus decoder, then joins the
 * samples into one signal. Each packet is wrapped in an audio frame marked as having a ULMA
 * header, received, parsed and decoded in the order given. One decoder serves the whole list
 * because Opus carries state from packet to packet.
 */
#include "support/ulma_opus_decode.h"

#include "audio/codec/zv_webrtc_opus.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/operations.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/packet_buffer.h"
#include "support/test_signals.h"

namespace kivo::test {

std::vector<int16_t> DecodeUlmaOpusPackets(const std::vector<std::vector<uint8_t>>& packets) {
  using namespace zvmorvik;
  std::vector<int16_t> pcm;
  PacketBuffer buffer(10000, nullptr);
  ZVCUlmaParser parser(&buffer);
  audio::WebRtcOpusDecInst* decoder = nullptr;
  if (audio::ZVWebRtcOpus_DecoderCreate(&decoder, 48000, 1) != 0) return pcm;
  audio::ZVWebRtcOpus_DecoderInit(decoder);
  // An Opus packet lasts at most 120 ms, which is 5760 samples at 48 kHz; the buffer holds twice
  // that.
  std::vector<int16_t> out(5760 * 2);
  for (const std::vector<uint8_t>& bytes : packets) {
    ZVSAudioFrame record;
    record.payload = ZVCopyOnWriteBuffer(bytes.data(), bytes.size());
    record.has_ulma_header = 1;
    AudioFrame frame = FromZVSAudioFrame(record);
    if (parser.ReceivePacket(&frame) != 0) continue;
    Packet packet(frame);
    if (parser.ParseUlmaAudio(&packet) != 0) continue;
    int16_t type = 0;
    const int n = audio::ZVWebRtcOpus_Decode(decoder, packet.frame.data, static_cast<size_t>(packet.frame.length),
                                             out.data(), &type, audio::kDecodePlain);
    if (n > 0) pcm.insert(pcm.end(), out.begin(), out.begin() + n);
  }
  audio::ZVWebRtcOpus_DecoderFree(decoder);
  return pcm;
}

double DecodedUlmaOpusFrequency(const std::vector<std::vector<uint8_t>>& packets, size_t min_samples) {
  const std::vector<int16_t> pcm = DecodeUlmaOpusPackets(packets);
  // 4800 samples are the 100 ms skipped below, so something must remain after them.
  if (pcm.size() < min_samples || pcm.size() <= 4800) return 0;
  // Skip the decoder's start-up.
  return DominantFrequency(pcm.data() + 4800, pcm.size() - 4800, 48000);
}

}  // namespace kivo::test
