// Media time, block buffers, video format descriptions and sample buffers:
// the records the video paths pass around an encoded frame or a picture.
// All are reference counted through std::shared_ptr and immutable once made,
// except the sample buffer's attachments and data-ready flag; one holder at
// a time changes those (no locking inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/core_video.h"

namespace kivo::platform {

using OSStatus = int32_t;
using CMVideoCodecType = uint32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12702;
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
// The parameter sets describe a picture above the decode size limit.
inline constexpr OSStatus kCMFormatDescriptionError_ValueNotAvailable = -12718;

inline constexpr CMVideoCodecType kCMVideoCodecType_H264 = FourCC('a', 'v', 'c', '1');
inline constexpr CMVideoCodecType kCMVideoCodecType_HEVC = FourCC('h', 'v', 'c', '1');

inline constexpr uint32_t kCMTimeFlags_Valid = 1;
inline constexpr uint32_t kCMTimeFlags_Indefinite = 16;

struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;
};

inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return {value, timescale, kCMTimeFlags_Valid, 0}; }
inline constexpr CMTime kCMTimeInvalid{};
inline bool CMTimeIsValid(const CMTime& t) { return (t.flags & kCMTimeFlags_Valid) != 0; }
// Times are rationals (value / timescale seconds, timescale > 0 when valid).
// Compare: -1, 0 or 1, exactly; an invalid time sorts before every valid one.
int CMTimeCompare(const CMTime& a, const CMTime& b);
// a + b, exact in the least common timescale when it fits 32 bits, else in
// the larger of the two (rounded toward zero). Invalid when either is.
CMTime CMTimeAdd(const CMTime& a, const CMTime& b);
// a - b, as CMTimeAdd.
CMTime CMTimeSubtract(const CMTime& a, const CMTime& b);
// Seconds as a double; 0 for an invalid time.
double CMTimeGetSeconds(const CMTime& t);

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

// Caller memory wrapped without copying: the memory must outlive the block
// buffer and every sample buffer made from it.
struct CMBlockBuffer {
  const uint8_t* data = nullptr;
  size_t length = 0;
  std::shared_ptr<const std::vector<uint8_t>> owned;  // set when the buffer owns its bytes
};
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

OSStatus CMBlockBufferCreateWithMemoryBlock(const void* memory, size_t length, CMBlockBufferRef* out);
// Takes `bytes` over (no copy); the block buffer owns them.
OSStatus CMBlockBufferCreateWithData(std::vector<uint8_t>&& bytes, CMBlockBufferRef* out);

struct CMVideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
};

// A video format: an encoded codec with its parameter sets, or the pixel
// format of an image buffer.
struct CMVideoFormatDescription {
  CMVideoCodecType codecType = 0;  // 'avc1', 'hvc1' or a pixel format
  CMVideoDimensions dimensions;
  std::vector<std::vector<uint8_t>> parameterSets;  // without start codes
  int nalUnitHeaderLength = 4;
};
using CMVideoFormatDescriptionRef = std::shared_ptr<const CMVideoFormatDescription>;
using CMFormatDescriptionRef = CMVideoFormatDescriptionRef;

// Largest picture (in luma samples) a format description or a decoder
// accepts; the sender chooses the sizes, so this bounds the memory a remote
// stream can make us use. Default 3840 x 2160. Any thread.
void SetVideoDecodeSizeLimit(uint64_t maxPixels);
uint64_t VideoDecodeSizeLimit();

// Checks the sets (an SPS then a PPS: NAL types 7 and 8; for HEVC a VPS,
// SPS and PPS: 32, 33, 34, each type at least once), reads the picture size
// from the SPS with a bounded bit reader and refuses sizes above the decode
// size limit. Only NAL length 4 is supported.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out);
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out);
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVImageBufferRef& image, CMVideoFormatDescriptionRef* out);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMVideoFormatDescriptionRef& format);
// Parameter set `index` of an H.264 ('avc1') or HEVC ('hvc1') format; any of
// the out pointers may be null. With a null `pointer` only the count and the
// NAL length are answered. kCMFormatDescriptionError_InvalidParameter for a
// format of another codec or an index past the sets.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMVideoFormatDescriptionRef& format, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalUnitHeaderLength);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMVideoFormatDescriptionRef& format, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalUnitHeaderLength);

// One encoded sample (block buffer) or one picture (image buffer).
struct CMSampleBuffer {
  CMBlockBufferRef dataBuffer;
  CVImageBufferRef imageBuffer;
  CMVideoFormatDescriptionRef formatDescription;
  std::vector<CMSampleTimingInfo> timing;
  std::vector<size_t> sampleSizes;
  size_t sampleCount = 0;
  bool dataReady = false;
  bool notSync = false;  // the attachment kCMSampleAttachmentKey_NotSync
  // The attachment array: 1 one dictionary (holding notSync), 0 an empty
  // array, -1 none at all.
  int attachments = 1;
};
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;

OSStatus CMSampleBufferCreate(const CMBlockBufferRef& dataBuffer, bool dataReady,
                              const CMVideoFormatDescriptionRef& format, size_t sampleCount,
                              size_t timingCount, const CMSampleTimingInfo* timing, size_t sizeCount,
                              const size_t* sizes, CMSampleBufferRef* out);
OSStatus CMSampleBufferCreateForImageBuffer(const CVImageBufferRef& image, bool dataReady,
                                            const CMVideoFormatDescriptionRef& format,
                                            const CMSampleTimingInfo* timing, CMSampleBufferRef* out);
CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sample);

struct CMTimeRange {
  CMTime start;
  CMTime duration;
};
inline constexpr CMTimeRange kCMTimeRangeInvalid{};
// True when `t` lies in [start, start + duration); false for invalid values.
bool CMTimeRangeContainsTime(const CMTimeRange& range, const CMTime& t);

}  // namespace kivo::platform
