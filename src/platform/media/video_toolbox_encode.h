// The video compression session: 'avc1' on libx264 (its own API, NV12 or
// I420 input without a copy), 'hvc1' on libavcodec's "libx265" encoder (the
// picture is copied into a YUV420P frame). Time base 1/1000: presentation
// times are taken in ms and pts/dts come back in ms from the encoder.
//
// Encoding contract (VTCompressionSessionEncodeFrame):
// - The picture is encoded on the calling thread; the encoder may hold up to
//   5 pictures (MaxFrameDelayCount) before it gives them back.
// - Every encoded picture is split into NAL units. The parameter sets (SPS,
//   PPS, and VPS for HEVC) of key pictures go into the sample's format
//   description; the other units, access-unit delimiters dropped, are
//   written with 4-byte big-endian lengths into one block buffer the sample
//   owns (the one copy of the output). NotSync is set on non-key pictures.
//   The source-frame reference of a picture is found again by its pts.
// - Samples reach the output callback on the session's own callback thread,
//   in encoder output order. VTCompressionSessionCompleteFrames drains the
//   encoder and waits until the callback thread has delivered everything
//   (never call it from inside the callback). After a drain the next
//   picture starts a new stream (key picture with parameter sets).
// - VTCompressionSessionInvalidate stops delivery: no callback starts after
//   it returns (called from the callback itself, the running one finishes).
//
// Multi-pass: a session with a MultiPassStorage writes x264 statistics into
// the storage file in pass 0 and rate-controls pass 1 from them. EndPass
// asks for one more pass over the whole time range of pass 0 only when the
// test knob says so (it never does by default). VTFrameSilo keeps samples
// in a file (pts, dts, key flag, parameter sets, data) and reads them back
// in decode order.
//
// Threading: one session is driven by one thread at a time (its owner's
// serial queue); properties may be set from that thread. The test knobs are
// process-wide atomics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/core_media.h"
#include "platform/media/video_toolbox.h"

namespace kivo::platform {

inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;
inline constexpr OSStatus kVTVideoEncoderNotAvailableNowErr = -12915;
inline constexpr OSStatus kVTFrameSiloInvalidTimeStampErr = -12916;
inline constexpr OSStatus kVTMultiPassStorageInvalidErr = -12918;

inline constexpr uint32_t kVTEncodeInfo_Asynchronous = 1;
inline constexpr uint32_t kVTEncodeInfo_FrameDropped = 2;

inline constexpr const char* kVTCompressionPropertyKey_MultiPassStorage = "MultiPassStorage";

enum class VTProfileLevel { kH264BaselineAuto, kH264MainAuto, kH264HighAuto, kHEVCMainAuto };
enum class VTH264EntropyMode { kCAVLC, kCABAC };

struct VTDataRateLimits {
  double bytes = 0;
  double seconds = 0;
};

class VTMultiPassStorage;
using VTMultiPassStorageRef = std::shared_ptr<VTMultiPassStorage>;

// Session and frame properties: only the fields that hold a value are set.
struct VTCompressionProperties {
  std::optional<int32_t> maxKeyFrameInterval;
  std::optional<double> maxKeyFrameIntervalDuration;
  std::optional<bool> realTime;
  std::optional<bool> allowTemporalCompression;
  std::optional<bool> allowFrameReordering;
  std::optional<VTProfileLevel> profileLevel;
  std::optional<double> expectedFrameRate;
  std::optional<int64_t> averageBitRate;  // bits per second
  std::optional<VTDataRateLimits> dataRateLimits;
  std::optional<int32_t> maxFrameDelayCount;
  std::optional<VTH264EntropyMode> h264EntropyMode;
  std::optional<VTMultiPassStorageRef> multiPassStorage;
};

using VTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                             uint32_t infoFlags, const CMSampleBufferRef& sampleBuffer);

class VTCompressionSession;
using VTCompressionSessionRef = std::shared_ptr<VTCompressionSession>;

// kVTCouldNotFindVideoEncoderErr for another codec (or no libx265),
// kVTParameterErr for a size outside 2..kCVMaxDimension (even sides).
OSStatus VTCompressionSessionCreate(int32_t width, int32_t height, CMVideoCodecType codec,
                                    VTCompressionOutputCallback callback, void* refCon, VTCompressionSessionRef* out);
// Merges the set fields. Before PrepareToEncodeFrames they only configure;
// afterwards a bitrate, rate limit, frame rate or key interval change is
// applied before the next picture: x264 reconfigures (and, for a bitrate,
// starts its rate control afresh at its next key picture), libx265 reopens
// at its next key picture.
OSStatus VTSessionSetProperties(const VTCompressionSessionRef& session, const VTCompressionProperties& properties);
// The keys the session supports (kVTCompressionPropertyKey_MultiPassStorage
// among them).
OSStatus VTSessionCopySupportedPropertyDictionary(const VTCompressionSessionRef& session,
                                                  std::vector<std::string>* keys);
OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& session);
// NV12 ('420f'/'420v') or I420 ('f420'/'y420') of the session's size;
// kVTPixelTransferNotSupportedErr otherwise. `frameProperties` may carry
// averageBitRate and dataRateLimits. A picture the encoder refuses answers
// kVTVideoEncoderMalfunctionErr.
OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, const CVImageBufferRef& image,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         const VTCompressionProperties* frameProperties, void* sourceFrameRefCon,
                                         uint32_t* infoFlagsOut);
// Drains the encoder (an invalid time means everything) and waits for the
// callback thread.
OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session, CMTime completeUntil);
void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session);

// Multi-pass.
OSStatus VTCompressionSessionBeginPass(const VTCompressionSessionRef& session, uint32_t flags);
OSStatus VTCompressionSessionEndPass(const VTCompressionSessionRef& session, bool* furtherPassesRequested);
OSStatus VTCompressionSessionGetTimeRangesForNextPass(const VTCompressionSessionRef& session,
                                                      std::vector<CMTimeRange>* ranges);

// `path` null: a private file in the process's temporary folder, removed at
// close. The range is not used (the whole time line).
OSStatus VTMultiPassStorageCreate(const std::string* path, CMTimeRange range, VTMultiPassStorageRef* out);
OSStatus VTMultiPassStorageClose(const VTMultiPassStorageRef& storage);
std::string VTMultiPassStoragePath(const VTMultiPassStorageRef& storage);

class VTFrameSilo;
using VTFrameSiloRef = std::shared_ptr<VTFrameSilo>;
// `path` null: a private file as for the storage. The file is created (or
// emptied) at once; it is removed when the silo goes away only when the
// silo chose the path itself.
OSStatus VTFrameSiloCreate(const std::string* path, CMTimeRange range, VTFrameSiloRef* out);
// kVTFrameSiloInvalidTimeStampErr for a sample without a valid pts.
OSStatus VTFrameSiloAddSampleBuffer(const VTFrameSiloRef& silo, const CMSampleBufferRef& sample);
// Samples already kept inside the ranges are dropped: the next pass
// replaces them.
OSStatus VTFrameSiloSetTimeRangesForNextPass(const VTFrameSiloRef& silo, const std::vector<CMTimeRange>& ranges);
// Calls `fn` for every sample in decode order (a range with an invalid
// start means everything); the first non-zero answer stops and is returned.
OSStatus VTFrameSiloCallFunctionForEachSampleBuffer(const VTFrameSiloRef& silo, CMTimeRange range,
                                                    const std::function<OSStatus(const CMSampleBufferRef&)>& fn);

// Test knobs.
// The next `count` encode calls answer `status` without taking the picture.
void VTInjectEncodeStatusForTesting(OSStatus status, int count);
enum class VTOutputFault { kNone, kFrameDropped, kErrorStatus, kNoAttachments };
// The next `count` outputs are replaced: dropped (flag, no sample), a
// non-zero status (kVTVideoEncoderMalfunctionErr), or a sample without an
// attachment array.
void VTInjectOutputFaultForTesting(VTOutputFault fault, int count);
// While held, no output callback of any session starts.
void VTSetOutputHeldForTesting(bool held);
// EndPass of a multi-pass session asks for one more pass.
void VTSetRequestFurtherPassForTesting(bool request);

// Copy figures of one session (benchmarks and tests).
struct VTCompressionSessionStats {
  uint64_t frames = 0;          // pictures taken
  uint64_t samples = 0;         // samples delivered
  uint64_t outputBytes = 0;     // bytes written into block buffers
  uint64_t maxDelayFrames = 0;  // most pictures held inside the encoder
  uint64_t reconfigs = 0;       // bitrate or rate-limit changes applied
  uint64_t opens = 0;           // encoders opened (the first, key-boundary and picture-rate reopens)
  uint64_t rescales = 0;        // running encoder's rates rescaled to the measured picture rate
};
VTCompressionSessionStats VTCompressionSessionGetStats(const VTCompressionSessionRef& session);

}  // namespace kivo::platform
