/*
 * Builds and queries the records that carry encoded frames and pictures, and does the rational
 * arithmetic for their timestamps. Parameter sets are checked and copied into a format
 * description, which is then attached to a sample buffer together with a block buffer or an image.
 * The creation functions clear the output before checking the other arguments, so a failed call
 * leaves it null. Time functions work in 128-bit integers and pass on invalid times instead of
 * failing. The one piece of shared mutable state is the atomic decode size limit.
 */
#include "platform/media/core_media.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>

#include "platform/media/parameter_sets.h"

namespace kivo::platform {
namespace {

std::atomic<uint64_t> g_maxPixels{uint64_t{3840} * 2160};

// Shared by the H.264 and HEVC entry points. Sets may come in any order and may repeat; each is
// copied, so the caller's pointers need to be valid just for the call.
OSStatus MakeCodecFormat(CMVideoCodecType codec, size_t count, const uint8_t* const* pointers, const size_t* sizes,
                         int nalLength, CMVideoFormatDescriptionRef* out) {
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  out->reset();
  if (count == 0 || !pointers || !sizes || nalLength != 4) return kCMFormatDescriptionError_InvalidParameter;
  const bool hevc = codec == kCMVideoCodecType_HEVC;
  auto format = std::make_shared<CMVideoFormatDescription>();
  format->codecType = codec;
  format->nalUnitHeaderLength = nalLength;
  // One bit for each kind of set found. HEVC needs VPS, SPS and PPS (1 + 2 + 4 = 7), H.264 needs
  // SPS and PPS (1 + 2 = 3).
  unsigned seen = 0;
  std::optional<PictureSize> size;
  for (size_t i = 0; i < count; ++i) {
    if (!pointers[i] || sizes[i] == 0) return kCMFormatDescriptionError_InvalidParameter;
    const uint8_t* p = pointers[i];
    if (hevc) {
      // The HEVC type sits in bits 1 to 6 of the first byte: 0x42 shifted right by one is 33, an
      // SPS, which sets bit 1 of seen.
      const int type = (p[0] >> 1) & 0x3F;
      if (type < 32 || type > 34) return kCMFormatDescriptionError_InvalidParameter;
      seen |= 1u << (type - 32);
      // The first SPS that parses decides the size; later ones are stored but not parsed.
      if (type == 33 && !size) size = ParseHevcSpsSize(p, sizes[i]);
    } else {
      // The H.264 type is the low five bits: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
      const int type = p[0] & 0x1F;
      if (type != 7 && type != 8) return kCMFormatDescriptionError_InvalidParameter;
      seen |= type == 7 ? 1u : 2u;
      if (type == 7 && !size) size = ParseH264SpsSize(p, sizes[i]);
    }
    format->parameterSets.emplace_back(p, p + sizes[i]);
  }
  if (seen != (hevc ? 7u : 3u) || !size) return kCMFormatDescriptionError_InvalidParameter;
  // Widened before multiplying so that large dimensions cannot overflow an int. The limit is
  // inclusive: 3840 x 2160 is 8294400 and passes the default, while 3840 x 2176 is 8355840 and is
  // refused with its own error code.
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > g_maxPixels.load()) {
    return kCMFormatDescriptionError_ValueNotAvailable;
  }
  format->dimensions = {size->width, size->height};
  *out = std::move(format);
  return noErr;
}

}  // namespace

// Takes effect for descriptions made afterwards; existing ones are not checked again.
void SetVideoDecodeSizeLimit(uint64_t maxPixels) { g_maxPixels.store(maxPixels); }
uint64_t VideoDecodeSizeLimit() { return g_maxPixels.load(); }

// Leaves owned null, which marks the bytes as borrowed from the caller.
OSStatus CMBlockBufferCreateWithMemoryBlock(const void* memory, size_t length, CMBlockBufferRef* out) {
  if (!out) return kCMBlockBufferBadPointerParameterErr;
  out->reset();
  if (!memory || length == 0) return kCMBlockBufferBadPointerParameterErr;
  *out = std::make_shared<CMBlockBuffer>(CMBlockBuffer{static_cast<const uint8_t*>(memory), length, nullptr});
  return noErr;
}

OSStatus CMBlockBufferCreateWithData(std::vector<uint8_t>&& bytes, CMBlockBufferRef* out) {
  if (!out) return kCMBlockBufferBadPointerParameterErr;
  out->reset();
  if (bytes.empty()) return kCMBlockBufferBadPointerParameterErr;
  // The vector moves to its final place before data() is taken, and the block buffer shares its
  // ownership, so the raw pointer stays valid as long as the block buffer does.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  *out = std::make_shared<CMBlockBuffer>(CMBlockBuffer{owned->data(), owned->size(), owned});
  return noErr;
}

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out) {
  return MakeCodecFormat(kCMVideoCodecType_H264, count, pointers, sizes, nalUnitHeaderLength, out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* out) {
  return MakeCodecFormat(kCMVideoCodecType_HEVC, count, pointers, sizes, nalUnitHeaderLength, out);
}

// Stores the pixel format where an encoded format has its codec, with no parameter sets and a NAL
// length of 0. CMSampleBufferCreateForImageBuffer compares these same fields with the image.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVImageBufferRef& image, CMVideoFormatDescriptionRef* out) {
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  out->reset();
  if (!image) return kCMFormatDescriptionError_InvalidParameter;
  auto format = std::make_shared<CMVideoFormatDescription>();
  format->codecType = image->pixelFormat();
  format->dimensions = {image->width(), image->height()};
  format->nalUnitHeaderLength = 0;
  *out = std::move(format);
  return noErr;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMVideoFormatDescriptionRef& format) {
  return format ? format->dimensions : CMVideoDimensions{};
}

namespace {

// Count and NAL length are written before the index is looked at, so a caller can ask for them
// with both pointer and size null, then loop over the sets. They are also filled in when the index
// turns out to be too large.
OSStatus GetParameterSet(CMVideoCodecType codec, const CMVideoFormatDescriptionRef& format, size_t index,
                         const uint8_t** pointer, size_t* size, size_t* count, int* nalLength) {
  if (!format || format->codecType != codec) return kCMFormatDescriptionError_InvalidParameter;
  if (count) *count = format->parameterSets.size();
  if (nalLength) *nalLength = format->nalUnitHeaderLength;
  if (!pointer && !size) return noErr;
  if (index >= format->parameterSets.size()) return kCMFormatDescriptionError_InvalidParameter;
  // Points into the description's own storage, so the caller must keep the format alive while
  // using it.
  if (pointer) *pointer = format->parameterSets[index].data();
  if (size) *size = format->parameterSets[index].size();
  return noErr;
}

}  // namespace

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMVideoFormatDescriptionRef& format, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalUnitHeaderLength) {
  return GetParameterSet(kCMVideoCodecType_H264, format, index, pointer, size, count, nalUnitHeaderLength);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMVideoFormatDescriptionRef& format, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalUnitHeaderLength) {
  return GetParameterSet(kCMVideoCodecType_HEVC, format, index, pointer, size, count, nalUnitHeaderLength);
}

// Stores the counts as given and does not compare them: five samples with one timing entry are
// accepted. A null format is accepted too, and a null data buffer is allowed when sampleCount is
// 0.
OSStatus CMSampleBufferCreate(const CMBlockBufferRef& dataBuffer, bool dataReady,
                              const CMVideoFormatDescriptionRef& format, size_t sampleCount, size_t timingCount,
                              const CMSampleTimingInfo* timing, size_t sizeCount, const size_t* sizes,
                              CMSampleBufferRef* out) {
  if (!out) return kCMSampleBufferError_RequiredParameterMissing;
  out->reset();
  if ((timingCount > 0 && !timing) || (sizeCount > 0 && !sizes)) return kCMSampleBufferError_RequiredParameterMissing;
  if (sampleCount > 0 && !dataBuffer) return kCMSampleBufferError_RequiredParameterMissing;
  auto sample = std::make_shared<CMSampleBuffer>();
  sample->dataBuffer = dataBuffer;
  sample->dataReady = dataReady;
  sample->formatDescription = format;
  sample->sampleCount = sampleCount;
  // Copies the array, so the caller's may go away afterwards. With a count of 0 the pointer may be
  // null, which yields an empty list.
  sample->timing.assign(timing, timing + timingCount);
  sample->sampleSizes.assign(sizes, sizes + sizeCount);
  *out = std::move(sample);
  return noErr;
}

OSStatus CMSampleBufferCreateForImageBuffer(const CVImageBufferRef& image, bool dataReady,
                                            const CMVideoFormatDescriptionRef& format,
                                            const CMSampleTimingInfo* timing, CMSampleBufferRef* out) {
  if (!out) return kCMSampleBufferError_RequiredParameterMissing;
  out->reset();
  if (!image || !format || !timing) return kCMSampleBufferError_RequiredParameterMissing;
  // The description must match the picture exactly, so a format cached from an earlier picture is
  // refused once the size or pixel format changes.
  if (format->codecType != image->pixelFormat() || format->dimensions.width != image->width() ||
      format->dimensions.height != image->height()) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  auto sample = std::make_shared<CMSampleBuffer>();
  sample->imageBuffer = image;
  sample->dataReady = dataReady;
  sample->formatDescription = format;
  sample->sampleCount = 1;
  sample->timing.push_back(*timing);
  *out = std::move(sample);
  return noErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& s) { return s ? s->imageBuffer : nullptr; }
// This and the two getters below answer from the first timing entry, and give kCMTimeInvalid for a
// null sample or one without timing.
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& s) {
  return s && !s->timing.empty() ? s->timing[0].presentationTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& s) {
  return s && !s->timing.empty() ? s->timing[0].decodeTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& s) {
  return s && !s->timing.empty() ? s->timing[0].duration : kCMTimeInvalid;
}

// Cross-multiplies instead of dividing, so nothing is rounded: 1/3 against 333/1000 compares 1000
// with 999 and gives 1. A 64-bit value times a 32-bit timescale fits easily in 128 bits. The epoch
// is not compared.
int CMTimeCompare(const CMTime& a, const CMTime& b) {
  const bool va = CMTimeIsValid(a) && a.timescale > 0, vb = CMTimeIsValid(b) && b.timescale > 0;
  // A time flagged valid but with a timescale of zero or less counts as invalid here. Two invalid
  // times compare equal, which keeps the order consistent for sorting.
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  const __int128 l = static_cast<__int128>(a.value) * b.timescale;
  const __int128 r = static_cast<__int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

namespace {

// Brings both times to one timescale and adds them, with sign -1 for subtraction. For 1/30 +
// 1/1000 the common timescale is 3000, giving 100 + 3 = 103/3000. The result has epoch 0.
CMTime Combine(const CMTime& a, const CMTime& b, int sign) {
  if (!CMTimeIsValid(a) || !CMTimeIsValid(b) || a.timescale <= 0 || b.timescale <= 0) return kCMTimeInvalid;
  const int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale), static_cast<int64_t>(b.timescale));
  // Timescales 1000000000 and 90000 have a common multiple of 9000000000, too large for 32 bits,
  // so the larger one is used and 1/90000 becomes 11111/1000000000.
  const int64_t scale = lcm <= INT32_MAX ? lcm : std::max(a.timescale, b.timescale);
  // Multiplies before dividing to keep precision. Each term is truncated on its own, so in the
  // fallback case both can lose a fraction.
  const __int128 sum = static_cast<__int128>(a.value) * scale / a.timescale +
                       sign * (static_cast<__int128>(b.value) * scale / b.timescale);
  // A sum outside 64 bits becomes an invalid time instead of wrapping around.
  if (sum > INT64_MAX || sum < INT64_MIN) return kCMTimeInvalid;
  return CMTimeMake(static_cast<int64_t>(sum), static_cast<int32_t>(scale));
}

}  // namespace

CMTime CMTimeAdd(const CMTime& a, const CMTime& b) { return Combine(a, b, 1); }
CMTime CMTimeSubtract(const CMTime& a, const CMTime& b) { return Combine(a, b, -1); }

bool CMTimeRangeContainsTime(const CMTimeRange& range, const CMTime& t) {
  if (!CMTimeIsValid(range.start) || !CMTimeIsValid(range.duration) || !CMTimeIsValid(t)) return false;
  // The end is excluded, so adjacent ranges do not share a time: with start 0/30 and duration
  // 30/30, 29/30 is inside and 30/30 is not. If the end overflows to an invalid time, every valid
  // time sorts after it and the answer is false.
  return CMTimeCompare(t, range.start) >= 0 && CMTimeCompare(t, CMTimeAdd(range.start, range.duration)) < 0;
}

double CMTimeGetSeconds(const CMTime& t) {
  // The timescale test also prevents a division by zero for a time that is flagged valid.
  if (!CMTimeIsValid(t) || t.timescale <= 0) return 0.0;
  return static_cast<double>(t.value) / static_cast<double>(t.timescale);
}

}  // namespace kivo::platform
