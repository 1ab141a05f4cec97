/*
 * Keeps one lazily created buffer per data type and tracks in the valid_ bit mask which of them
 * hold the current data; a buffer may exist while its bit is clear. Dimensions have to be set
 * first, because GenerateData and SyncFromCustomBuff refuse negative ones. GetDataBuff2Write and
 * SyncFromCustomBuff then leave a single valid type, and GenerateData can add further types by
 * converting from a valid one. GetDataBuff2Read checks the mask before handing a buffer out.
 * Methods return 0 on success and a non-zero code otherwise.
 */
#include "nn/runtime/obratensor.h"

#include "nn/runtime/obradataconverter.h"
#include "nn/runtime/obralog.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRAMat";

int CreateBuffer(int32_t type, std::shared_ptr<OBRABuff>& out) {
  switch (type) {
    case OBRADATATYPE_FP32:
      return createOBRABuffFp32(out);
    case OBRADATATYPE_INT8:
      return createOBRABuffInt8(out);
    default:
      // These two ranges share the device buffer. The remaining numbers give 3, so a type that
      // passes GenerateData's 1..25 check can still be refused here.
      if ((type >= 5 && type <= 14) || (type >= 20 && type <= 25)) return createOBRABuffDevice(out);
      return 3;
  }
}

}  // namespace

int OBRATensor::SetDimension(int32_t n, int32_t w, int32_t h, int32_t c) {
  // An unchanged shape must leave both buffers and validity alone, since repeated passes rely on
  // it to avoid reallocating.
  if (n == n_ && w == w_ && h == h_ && c == c_) return 0;
  valid_ = 0;
  for (auto& buffer : buffers_) buffer.reset();
  n_ = n;
  w_ = w;
  h_ = h;
  c_ = c;
  return 0;
}

int OBRATensor::GenerateData(const std::shared_ptr<OBRARTResource>& resource, int32_t type,
                             bool convert) {
  if (HasUnsetDimension()) return -1;
  if (type < 1 || type > 25) {
    OBRA_LOGE(kTag, "generate data failed, data type:%d, size:%dx%dx%dx%d", type, n_, w_, h_, c_);
    return 3;
  }
  if (buffers_[type] == nullptr) {
    std::shared_ptr<OBRABuff> buffer;
    int ret = CreateBuffer(type, buffer);
    if (ret != 0 || buffer == nullptr) {
      OBRA_LOGE(kTag, "generate data failed, data type:%d, size:%dx%dx%dx%d", type, n_, w_, h_,
                c_);
      return ret != 0 ? ret : 3;
    }
    ret = buffer->Initialize(resource, n_, w_, h_, c_);
    if (ret != 0) {
      OBRA_LOGE(kTag, "initialize data failed, data type:%d, size:%dx%dx%dx%d", type, n_, w_, h_,
                c_);
      return ret;
    }
    // Stored only after Initialize succeeds, so a failed attempt leaves the slot empty and a later
    // call tries again.
    buffers_[type] = std::move(buffer);
  }
  // With nothing valid there is no source to convert from, so the requested type becomes the
  // current one even when convert is set; filling it is left to the caller.
  if (valid_ == 0) {
    valid_ = Bit(type);
    return 0;
  }
  if ((valid_ & Bit(type)) != 0 || !convert) return 0;
  OBRADataConverter& converter = OBRADataConverter::SharedInstance();
  // The lowest-numbered valid source with a registered conversion wins, and its failure is
  // returned without trying another. With types 1 and 5 valid (mask 0x22) and 8 requested, an
  // unsupported 1 to 8 is skipped, 5 to 8 runs, and the mask becomes 0x122.
  for (int32_t source = 0; source < kOBRADataTypeSlots; ++source) {
    if ((valid_ & Bit(source)) == 0) continue;
    const OBRADataConverter::TypePair pair{source, type};
    if (!converter.IsSupportConvertOperator(pair)) continue;
    const OBRADataConverter::ConvertFunction& convert_function = converter.GetConvertFunction(pair);
    const int ret = convert_function(resource, buffers_[source], buffers_[type]);
    if (ret != 0) return ret;
    valid_ |= Bit(type);
    return 0;
  }
  return 3;
}

int OBRATensor::GetDataBuff(int32_t type, std::shared_ptr<OBRABuff>& out) const {
  if (!InTable(type) || buffers_[type] == nullptr) {
    out.reset();
    return 6;
  }
  out = buffers_[type];
  return 0;
}

int OBRATensor::GetDataBuff2Read(int32_t type, std::shared_ptr<OBRABuff>& out) const {
  if (!IsDataTypeValid(type)) {
    OBRA_LOGE(kTag, "the type:%d is not valid!", type);
    return -1;
  }
  return GetDataBuff(type, out);
}

int OBRATensor::GetDataBuff2Write(int32_t type, std::shared_ptr<OBRABuff>& out) {
  if (!InTable(type) || buffers_[type] == nullptr) {
    out.reset();
    return 6;
  }
  // A count above one means a tensor copy or a caller still holds this buffer, so writing in place
  // would change their data. An out argument that still points here from an earlier call counts as
  // a holder too.
  if (buffers_[type].use_count() > 1) {
    const int ret = buffers_[type]->DeepClone(out);
    if (ret != 0) {
      OBRA_LOGE(kTag, "deep clone failed");
      return ret;
    }
    buffers_[type] = out;
  } else {
    out = buffers_[type];
  }
  // The caller is about to change this buffer, which makes the other types stale; they keep their
  // memory but must be converted again.
  valid_ = Bit(type);
  return 0;
}

int OBRATensor::MarkValid(int32_t type) {
  valid_ = InTable(type) ? Bit(type) : 0;
  return 0;
}

bool OBRATensor::IsDataTypeValid(int32_t type) const {
  return InTable(type) && (valid_ & Bit(type)) != 0;
}

int OBRATensor::Invalide() {
  valid_ = 0;
  return 0;
}

int OBRATensor::RecycleBuff() {
  for (int32_t type = 0; type < kOBRADataTypeSlots; ++type) {
    if (buffers_[type] != nullptr && buffers_[type]->recycle()) {
      // Bit and buffer are dropped together because SyncToCustomBuff dereferences the buffer
      // behind a set bit.
      valid_ &= ~Bit(type);
      buffers_[type].reset();
    }
  }
  return 0;
}

int OBRATensor::SyncFromCustomBuff(const std::shared_ptr<OBRARTResource>& resource, int32_t type,
                                   int32_t customType, const void* data) {
  if (HasUnsetDimension()) return -1;
  if (!InTable(type)) {
    OBRA_LOGE(kTag, "generate data failed, ret:%d", 3);
    return 3;
  }
  if (buffers_[type] == nullptr) {
    // No conversion is requested, since the copy below overwrites the contents anyway.
    const int ret = GenerateData(resource, type, false);
    if (ret != 0) {
      OBRA_LOGE(kTag, "generate data failed, ret:%d", ret);
      return ret;
    }
  }
  const int ret = buffers_[type]->SyncFromCustomBuff(customType, data);
  if (ret != 0) {
    OBRA_LOGE(kTag, "sync from custom buff failed, ret:%d", ret);
    return ret;
  }
  valid_ = Bit(type);
  return 0;
}

int OBRATensor::SyncToCustomBuff(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                 int32_t customType, void* data) {
  if (valid_ == 0) {
    OBRA_LOGE(kTag, "no valid data exist!!!");
    return 6;
  }
  // Nothing is converted here: the first valid type able to sync with customType serves the copy.
  // The result is 3 when data exists but no valid type fits, as opposed to 6 when nothing is
  // valid.
  for (int32_t type = 0; type < kOBRADataTypeSlots; ++type) {
    if ((valid_ & Bit(type)) == 0) continue;
    if (!buffers_[type]->IsSupportSyncWithCustomBuff(customType)) continue;
    return buffers_[type]->SyncToCustomBuff(customType, data);
  }
  return 3;
}

}  // namespace obra
