// Four-dimensional blob of the network graph, holding its data in up to 26
// typed buffers and the set of types whose buffers hold the current data.
// Copying a tensor shares its buffers; the first GetDataBuff2Write on either
// copy gives that copy a private clone. A tensor is used by one thread at a
// time (the owner of the runtime resource that holds it); nothing locks. With
// unchanged dimensions, buffers are kept, so same-shaped passes allocate
// nothing after the first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nn/runtime/obrabuff.h"

namespace obra {

class OBRARTResource;

class OBRATensor {
 public:
  OBRATensor() = default;

  // Stores n, w, h, c; any change drops every buffer and all validity.
  int SetDimension(int32_t n, int32_t w, int32_t h, int32_t c);
  // Makes sure a buffer of `type` exists; with `convert`, also that it holds
  // the data (3: no conversion is available). -1 for unset or negative
  // dimensions.
  int GenerateData(const std::shared_ptr<OBRARTResource>& resource, int32_t type, bool convert);
  // The buffer of `type`; 6 when there is none. Validity is not consulted.
  int GetDataBuff(int32_t type, std::shared_ptr<OBRABuff>& out) const;
  // As GetDataBuff for a valid type; -1 (logged) otherwise. Converts nothing.
  int GetDataBuff2Read(int32_t type, std::shared_ptr<OBRABuff>& out) const;
  // A buffer of `type` that this tensor alone may write (a shared one is
  // cloned); `type` becomes the only valid type. 6 when there is none.
  int GetDataBuff2Write(int32_t type, std::shared_ptr<OBRABuff>& out);
  int MarkValid(int32_t type);
  bool IsDataTypeValid(int32_t type) const;
  int Invalide();
  int RecycleBuff();
  // Fills the buffer of `type` from dense caller memory of `customType`.
  int SyncFromCustomBuff(const std::shared_ptr<OBRARTResource>& resource, int32_t type,
                         int32_t customType, const void* data);
  // Copies the data out into dense caller memory of `customType`.
  int SyncToCustomBuff(const std::shared_ptr<OBRARTResource>& resource, int32_t customType,
                       void* data);

  int32_t n() const { return n_; }
  int32_t w() const { return w_; }
  int32_t h() const { return h_; }
  int32_t c() const { return c_; }

 private:
  static bool InTable(int32_t type) { return type >= 0 && type < kOBRADataTypeSlots; }
  static uint32_t Bit(int32_t type) { return uint32_t{1} << type; }
  bool HasUnsetDimension() const { return n_ < 0 || w_ < 0 || h_ < 0 || c_ < 0; }

  uint32_t valid_ = 0;  // the valid-type set, one bit per slot
  std::array<std::shared_ptr<OBRABuff>, kOBRADataTypeSlots> buffers_;
  int32_t n_ = -1;
  int32_t w_ = -1;
  int32_t h_ = -1;
  int32_t c_ = -1;
};

}  // namespace obra
