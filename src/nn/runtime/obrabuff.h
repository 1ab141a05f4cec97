// Typed buffers that hold one tensor's data. A buffer is used by the thread
// that owns its tensor; buffers shared between tensors (after a member-wise
// tensor copy) stay within that thread. Memory comes from the allocator of
// the runtime resource's manager; a buffer keeps that allocator alive until
// it has returned its block.
#pragma once

#include <cstdint>
#include <memory>

namespace obra {

class OBRAMem;
class OBRARTResource;

// Element types and memory kinds of a tensor's buffers (slots 0..25).
enum OBRADataType_ : int32_t {
  OBRADATATYPE_UNKNOWN = 0,
  OBRADATATYPE_FP32 = 1,
  OBRADATATYPE_FP16 = 2,
  OBRADATATYPE_INT8 = 3,
  OBRADATATYPE_UINT8 = 4,
  OBRADATATYPE_D3D_FP16 = 5,
  OBRADATATYPE_D3D_FP32 = 6,
  OBRADATATYPE_CUDA_FP16 = 7,
  OBRADATATYPE_CUDA_FP32 = 8,
  OBRADATATYPE_METAL_FP16 = 9,
  OBRADATATYPE_METAL_FP32 = 10,
  OBRADATATYPE_METAL_BUFF_FP16 = 11,
  OBRADATATYPE_METAL_BUFF_FP32 = 12,
  OBRADATATYPE_OPENCL_FP16 = 13,
  OBRADATATYPE_OPENCL_FP32 = 14,
  OBRADATATYPE_OPENCL_IMAGE16 = 20,
  OBRADATATYPE_OPENCL_IMAGE32 = 21,
  OBRADATATYPE_OPENGL_FP16 = 22,
  OBRADATATYPE_OPENGL_FP32 = 23,
  OBRADATATYPE_OPENGL_ARRAY_FP16 = 24,
  OBRADATATYPE_OPENGL_ARRAY_FP32 = 25,
};

constexpr int kOBRADataTypeSlots = 26;

class OBRABuff {
 public:
  OBRABuff() = default;
  explicit OBRABuff(int32_t type) : data_type_(type) {}
  virtual ~OBRABuff() = default;
  OBRABuff(const OBRABuff&) = delete;
  OBRABuff& operator=(const OBRABuff&) = delete;

  // Stores the dimensions (n, w, h, c) and the resource; 0.
  virtual int Initialize(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w,
                         int32_t h, int32_t c);
  virtual int DeepClone(std::shared_ptr<OBRABuff>& out) = 0;
  // Copies between this buffer and dense caller memory of element type `type`.
  virtual int SyncToCustomBuff(int32_t type, void* data) = 0;
  virtual int SyncFromCustomBuff(int32_t type, const void* data) = 0;
  virtual bool IsSupportSyncWithCustomBuff(int32_t type) const = 0;
  virtual void* data() = 0;
  virtual const void* data() const = 0;
  // Makes caller memory the buffer's memory; 3 unless a kind supports it.
  virtual int SetCustomBuff(void* data);

  int32_t data_type() const { return data_type_; }
  int32_t n() const { return n_; }
  int32_t w() const { return w_; }
  int32_t h() const { return h_; }
  int32_t c() const { return c_; }
  bool recycle() const { return recycle_; }
  std::weak_ptr<OBRARTResource> resource() const { return resource_; }

 protected:
  void StoreShape(const std::shared_ptr<OBRARTResource>& resource, int32_t n, int32_t w, int32_t h,
                  int32_t c);
  // The allocator of `resource`'s manager (null when either is gone).
  static std::shared_ptr<OBRAMem> AllocatorOf(const std::shared_ptr<OBRARTResource>& resource);

  int32_t data_type_ = -1;
  int32_t n_ = 0;
  int32_t w_ = 0;
  int32_t h_ = 0;
  int32_t c_ = 0;
  std::weak_ptr<OBRARTResource> resource_;
  bool recycle_ = false;
};

// Factories: 0 and a new buffer, or 3 and an empty `out` for the device kinds
// this system does not have.
int createOBRABuffFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffInt8(std::shared_ptr<OBRABuff>& out);
int createOBRABuffDevice(std::shared_ptr<OBRABuff>& out);
int createOBRABuffD3DFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffD3DFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffCudaFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffCudaFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffMetalFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffMetalFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffMetalBuffFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffMetalBuffFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenCLFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenCLFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenCLImage16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenCLImage32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenGLFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenGLFp32(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenGLArrayFp16(std::shared_ptr<OBRABuff>& out);
int createOBRABuffOpenGLArrayFp32(std::shared_ptr<OBRABuff>& out);

}  // namespace obra
