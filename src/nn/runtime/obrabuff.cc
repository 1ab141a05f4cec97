/*
 * Holds what the buffer kinds share. The base class keeps the shape and a weak link to the runtime
 * resource and leaves memory to the derived Initialize methods, which find their allocator through
 * AllocatorOf. The fp32 and int8 factories hand out buffers without shape or data, so Initialize
 * has to follow; the device factories all end in createOBRABuffDevice and are refused with 3.
 */
#include "nn/runtime/obrabuff.h"

#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obrabuff_int8.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"

namespace obra {

int OBRABuff::Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w,
                         int32_t h, int32_t c) {
  StoreShape(resource, n, w, h, c);
  return 0;
}

// Refuses by default, so a kind that does not override it, such as the int8 one, cannot be pointed
// at caller memory.
int OBRABuff::SetCustomBuff(void* /*data*/) { return 3; }

void OBRABuff::StoreShape(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w,
                          int32_t h, int32_t c) {
  n_ = n;
  w_ = w;
  h_ = h;
  c_ = c;
  // resource_ is weak: the buffer does not keep the resource alive, and DeepClone has to lock it
  // again, which gives null once the resource is gone.
  resource_ = resource;
}

// A null resource or manager gives a null allocator, which the Initialize methods treat like a
// failed allocation and answer with 1.
std::shared_ptr<OBRAMem> OBRABuff::AllocatorOf(const std::shared_ptr<OBRARTResource>& resource) {
  if (resource == nullptr) return nullptr;
  std::shared_ptr<OBRARTResourceMgr> manager = resource->manager();
  return manager != nullptr ? manager->allocator() : nullptr;
}

int createOBRABuffFp32(std::shared_ptr<OBRABuff>& out) {
  out = std::make_shared<OBRABuffFp32>();
  return 0;
}

int createOBRABuffInt8(std::shared_ptr<OBRABuff>& out) {
  out = std::make_shared<OBRABuffInt8>();
  return 0;
}

// This system has no device memory: every device kind is refused.
int createOBRABuffDevice(std::shared_ptr<OBRABuff>& out) {
  // Drops a buffer the caller passed in, so that after a refusal `out` cannot still hold an older
  // one.
  out.reset();
  return 3;
}

int createOBRABuffD3DFp16(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffD3DFp32(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffCudaFp16(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffCudaFp32(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffMetalFp16(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffMetalFp32(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffMetalBuffFp16(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}
int createOBRABuffMetalBuffFp32(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}
int createOBRABuffOpenCLFp16(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffOpenCLFp32(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffOpenCLImage16(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}
int createOBRABuffOpenCLImage32(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}
int createOBRABuffOpenGLFp16(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffOpenGLFp32(std::shared_ptr<OBRABuff>& out) { return createOBRABuffDevice(out); }
int createOBRABuffOpenGLArrayFp16(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}
int createOBRABuffOpenGLArrayFp32(std::shared_ptr<OBRABuff>& out) {
  return createOBRABuffDevice(out);
}

}  // namespace obra
