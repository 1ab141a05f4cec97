// The video decompression session over libavcodec (H.264 and HEVC, one
// decoding thread, low-delay flag).
//
// Decoding contract (VTDecompressionSessionDecodeFrame):
// - The sample is length-prefixed (4-byte lengths, as the format
//   description says); it is rewritten once to Annex B in a reused packet
//   buffer, with the format's parameter sets in front when it carries a key
//   picture without its own sets.
// - Every picture is copied once into a pooled '420f' buffer and handed to
//   the output callback on the calling thread, with the per-frame reference
//   of the call whose sample produced it. libavcodec keeps the stream's
//   reorder delay (it is read from the SPS and cannot be turned off), so a
//   picture may come out during a later call.
// - A return of noErr means the reference will be called back exactly once:
//   with a picture, or with kVTVideoDecoderBadDataErr and no picture when the
//   sample could not be decoded or its picture never came out (the
//   decoder drops what it cannot show; a reference waiting longer than the
//   reorder window is called back as bad data). A non-zero return means the
//   reference was not taken and is never called back: the caller still owns
//   it.
// - VTDecompressionSessionWaitForAsynchronousFrames drains the decoder and
//   calls back every outstanding reference.
//
// Threading: one session is driven by one thread at a time (the decoder's
// serial queue); the callback runs on that thread. The platform setting and
// the test knob are atomics, any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/core_media.h"

namespace kivo::platform {

inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
inline constexpr OSStatus kVTVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;
inline constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;

using VTDecompressionOutputCallback = void (*)(void* decompressionOutputRefCon, void* sourceFrameRefCon,
                                               OSStatus status, uint32_t infoFlags, CVImageBufferRef imageBuffer,
                                               CMTime presentationTimeStamp, CMTime presentationDuration);

struct VTDecompressionOutputCallbackRecord {
  VTDecompressionOutputCallback decompressionOutputCallback = nullptr;
  void* decompressionOutputRefCon = nullptr;
};

class VTDecompressionSession;
using VTDecompressionSessionRef = std::shared_ptr<VTDecompressionSession>;

// Destination attributes: only the pixel format is read ('420f' is the one
// supported; 0 means '420f').
struct VTDestinationImageAttributes {
  OSType pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
};

OSStatus VTDecompressionSessionCreate(const CMVideoFormatDescriptionRef& format, const void* decoderSpecification,
                                      const VTDestinationImageAttributes* destinationAttributes,
                                      const VTDecompressionOutputCallbackRecord* callback,
                                      VTDecompressionSessionRef* out);
OSStatus VTDecompressionSessionDecodeFrame(const VTDecompressionSessionRef& session, const CMSampleBufferRef& sample,
                                           uint32_t decodeFlags, void* sourceFrameRefCon, uint32_t* infoFlagsOut);
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(const VTDecompressionSessionRef& session);
// After this every decode answers kVTInvalidSessionErr.
void VTDecompressionSessionInvalidate(const VTDecompressionSessionRef& session);

// 'avc1' when libavcodec has an H.264 decoder; 'hvc1' when it has an HEVC
// decoder and the platform setting allows it.
bool VTIsHardwareDecodeSupported(CMVideoCodecType codec);
void VTSetHEVCHardwareDecodeAllowed(bool allowed);

// Test knob: every decode answers `status` (0 switches the knob off) without
// taking the frame, e.g. kVTVideoDecoderMalfunctionErr.
void VTSetDecodeStatusOverrideForTesting(OSStatus status);

// Copy and pool figures of one session (for benchmarks and tests).
struct VTDecompressionSessionStats {
  uint64_t samples = 0;
  uint64_t pictures = 0;
  uint64_t badData = 0;
  uint64_t annexBBytes = 0;   // bytes written by the Annex-B rewrite
  uint64_t copiedBytes = 0;   // bytes written by the picture copy-out
  uint64_t poolCreated = 0;
  uint64_t poolReused = 0;
};
VTDecompressionSessionStats VTDecompressionSessionGetStats(const VTDecompressionSessionRef& session);

}  // namespace kivo::platform
