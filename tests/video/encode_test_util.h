// Helpers for the encoder tests: NV12 pixel buffers and sample buffers of
// the moving test pattern, encoded samples turned back into Annex-B access
// units for the reference decoder, and recording encoder delegates.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/core_media.h"
#include "video/codec/zvi_video_encoder.h"
#include "video/decode_test_util.h"

namespace kivo::test {

// Real-time encoder settings of the tests: profile 3, rate control 1,
// stream type 2, first GOP index 1.
zvmorvik::ZVSVideoEncoderParam RealtimeEncoderParam(uint32_t width, uint32_t height, uint32_t fps = 15,
                                                    uint32_t gop = 2);

// Picture `i` of a textured clip that asks an encoder for real bits: a
// fixed detailed texture (several octaves of value noise) panning two pixels
// right and one down per picture, a bright box crossing it and slowly
// drifting colour. Deterministic.
Picture ClipPicture(int width, int height, int i);
// The clip as a YUV4MPEG2 file (C420jpeg, `fps`), pictures 0 .. frames-1.
void WriteClipY4m(const std::string& path, int width, int height, int fps, int frames);
// Picture `i` of a YUV4MPEG2 file written as above; empty when missing.
Picture ReadY4mPicture(const std::string& path, int i);
// An NV12 ('420f') buffer holding `picture`.
platform::CVPixelBufferRef Nv12From(const Picture& picture);
// A sample buffer around pattern picture `i` with presentation time `ptsMs`.
platform::CMSampleBufferRef PatternSample(int width, int height, int i, int64_t ptsMs);
// The same around `picture`.
platform::CMSampleBufferRef PictureSample(const Picture& picture, int64_t ptsMs);
// The sample's access unit in Annex B: the format's parameter sets first
// when the sample is a key sample, then its length-prefixed units.
std::vector<uint8_t> SampleToAnnexB(const platform::CMSampleBufferRef& sample);
// Length-prefixed (4-byte big-endian) units -> Annex B; empty on a length
// that overruns.
std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& data);
// NAL unit types of an Annex-B access unit (H.264: low 5 bits; HEVC: 6 bits).
std::vector<int> NalTypes(const std::vector<uint8_t>& annexB, bool hevc);

class RecordingEncoderDelegate : public zvmorvik::ZVIVideoEncoderDelegate {
 public:
  struct Finished {
    uint32_t streamType;
    uint64_t gopIndex;
    uint64_t frameIndex;
  };
  void onEncodeNAL(const zvmorvik::ZVSNALPacketPtr& packet, int32_t errorCode) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override;
  void encodeFinished(zvmorvik::ZVIVideoEncoder* encoder) override;

  std::vector<zvmorvik::ZVSNALPacket> Packets();
  std::vector<int32_t> Errors();
  std::vector<Finished> FinishedCalls();
  size_t PacketCount();
  int JobsFinished();
  // Packet count at each encodeFinished call.
  std::vector<size_t> PacketsAtFinish();

 private:
  std::mutex mutex_;
  std::vector<zvmorvik::ZVSNALPacket> packets_;
  std::vector<int32_t> errors_;
  std::vector<Finished> finished_;
  std::vector<size_t> packetsAtFinish_;
};

}  // namespace kivo::test
