// What the hardware encoders do alike with a compressed sample on its way
// to a ZVSNALPacket: millisecond times, the decode time handed out, and the
// parameter sets written in front of a key frame. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/core_media.h"

namespace zvmorvik {

// Whole milliseconds of a time; 0 for an invalid one.
int64_t SampleMilliseconds(const kivo::platform::CMTime& t);

// The decode time (ms) for a sample: its decode time (or its pts when that
// is invalid or 0) less 110 ms; below 0 it becomes 0 for a real decode time
// and the pts otherwise; at or below `lastDts` it becomes lastDts + 1.
uint64_t EncoderDecodeTime(int64_t ptsMs, const kivo::platform::CMTime& decodeTime, bool decodeTimeKnown,
                           uint64_t lastDts);

// Bytes the parameter sets of `format` take with a 4-byte prefix each.
size_t ParameterSetBytes(const kivo::platform::CMVideoFormatDescriptionRef& format);
// Appends every parameter set, each after 00 00 00 01 (Annex B) or its
// 4-byte big-endian length.
void AppendParameterSets(std::vector<uint8_t>* out, const kivo::platform::CMVideoFormatDescriptionRef& format,
                         bool annexB);

}  // namespace zvmorvik
