// CPU pixel buffers and their pools, the picture containers of the video
// paths. A buffer holds one picture in one of five layouts: '420f'/'420v'
// (NV12: a luma plane and an interleaved CbCr plane), 'f420'/'y420' (I420:
// three planes) and 'BGRA' (one packed plane). Each row starts on a
// multiple of the buffer's row alignment (64 bytes unless the creator asks
// for another), so rows are usually padded and bytes per row may exceed the
// width.
//
// Threading: a buffer may be shared between threads (std::shared_ptr); its
// pixels are guarded by the holders' own discipline, as on the platform.
// Lock/unlock only count (tests check that every lock is undone) and keep
// the read-only flag of the lock. A pool may be used from any thread (one
// mutex inside).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo::platform {

using OSType = uint32_t;
using CVReturn = int32_t;

constexpr OSType FourCC(char a, char b, char c, char d) {
  return (static_cast<OSType>(static_cast<uint8_t>(a)) << 24) | (static_cast<OSType>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<OSType>(static_cast<uint8_t>(c)) << 8) | static_cast<OSType>(static_cast<uint8_t>(d));
}

inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = FourCC('4', '2', '0', 'f');
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = FourCC('4', '2', '0', 'v');
inline constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange = FourCC('f', '4', '2', '0');
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = FourCC('y', '4', '2', '0');
inline constexpr OSType kCVPixelFormatType_32BGRA = FourCC('B', 'G', 'R', 'A');
inline constexpr OSType kCVPixelFormatType_32ARGB = 32;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;

inline constexpr uint64_t kCVPixelBufferLock_ReadOnly = 1;
inline constexpr size_t kCVDefaultBytesPerRowAlignment = 64;
// Largest side accepted for a buffer (keeps every size product in range).
inline constexpr int kCVMaxDimension = 16384;

// Creation attributes. IOSurface properties are accepted and ignored.
struct CVPixelBufferAttributes {
  int width = 0;
  int height = 0;
  OSType pixelFormat = 0;
  size_t bytesPerRowAlignment = kCVDefaultBytesPerRowAlignment;  // 1..65536 (0 means 1)
  bool ioSurfaceProperties = false;
  // False leaves the pixels as the allocator gives them: only for a creator
  // that writes every picture byte before the buffer is read, and drops the
  // buffer when it cannot.
  bool clearPixels = true;
};

class CVPixelBuffer {
 public:
  struct Plane {
    size_t offset = 0;
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
  };

  CVPixelBuffer(const CVPixelBuffer&) = delete;
  CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  OSType pixelFormat() const { return format_; }
  // 0 for the packed BGRA/ARGB layout, else 2 or 3.
  size_t planeCount() const { return planar_ ? planes_.size() : 0; }
  const Plane& plane(size_t i) const { return planes_[i]; }
  uint8_t* planeAddress(size_t i) { return storage_.get() + planes_[i].offset; }
  const uint8_t* planeAddress(size_t i) const { return storage_.get() + planes_[i].offset; }
  int lockCount() const { return lockCount_.load(); }
  size_t byteSize() const { return storageSize_; }

 private:
  friend CVReturn CVPixelBufferCreate(const CVPixelBufferAttributes&, std::shared_ptr<CVPixelBuffer>*);
  friend CVReturn CVPixelBufferLockBaseAddress(const std::shared_ptr<CVPixelBuffer>&, uint64_t);
  friend CVReturn CVPixelBufferUnlockBaseAddress(const std::shared_ptr<CVPixelBuffer>&, uint64_t);
  CVPixelBuffer() = default;

  int width_ = 0;
  int height_ = 0;
  OSType format_ = 0;
  bool planar_ = true;
  std::vector<Plane> planes_;
  std::unique_ptr<uint8_t[]> storage_;
  size_t storageSize_ = 0;
  std::atomic<int> lockCount_{0};
  std::atomic<int> readOnlyLocks_{0};
};

using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;

// True for the five layouts above (and 32-bit ARGB).
bool CVPixelFormatIsSupported(OSType format);

// Makes a zero-filled buffer (left unfilled when the attributes say so);
// kCVReturnInvalidPixelFormat for another format, kCVReturnInvalidSize for a
// side outside 1..kCVMaxDimension or an alignment above 65536.
CVReturn CVPixelBufferCreate(const CVPixelBufferAttributes& attributes, CVPixelBufferRef* out);
CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& buffer, uint64_t flags);
// kCVReturnInvalidArgument when the buffer is not locked or the flags differ
// from those of an outstanding lock.
CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& buffer, uint64_t flags);

int CVPixelBufferGetWidth(const CVPixelBufferRef& buffer);
int CVPixelBufferGetHeight(const CVPixelBufferRef& buffer);
OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& buffer);
size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& buffer);
// Plane 0 of a packed buffer is the buffer itself; null/0 past the planes.
uint8_t* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& buffer, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& buffer, size_t plane);
int CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& buffer, size_t plane);
int CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& buffer, size_t plane);
uint8_t* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& buffer);
size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& buffer);

// Hands out buffers of one size and format; a buffer comes back to the pool
// when its last outside holder lets it go, and is handed out again.
class CVPixelBufferPool {
 public:
  explicit CVPixelBufferPool(const CVPixelBufferAttributes& attributes) : attributes_(attributes) {}
  CVPixelBufferPool(const CVPixelBufferPool&) = delete;
  CVPixelBufferPool& operator=(const CVPixelBufferPool&) = delete;

  CVReturn createPixelBuffer(CVPixelBufferRef* out);
  const CVPixelBufferAttributes& attributes() const { return attributes_; }
  // Buffers made and buffers handed out again.
  uint64_t createdCount() const { return created_.load(); }
  uint64_t reusedCount() const { return reused_.load(); }

 private:
  static constexpr size_t kMaxKept = 16;
  const CVPixelBufferAttributes attributes_;
  std::mutex mutex_;
  std::vector<CVPixelBufferRef> buffers_;  // guarded by mutex_
  std::atomic<uint64_t> created_{0};
  std::atomic<uint64_t> reused_{0};
};

using CVPixelBufferPoolRef = std::shared_ptr<CVPixelBufferPool>;

// kCVReturnInvalidPixelFormat / kCVReturnInvalidSize as CVPixelBufferCreate.
CVReturn CVPixelBufferPoolCreate(const CVPixelBufferAttributes& attributes, CVPixelBufferPoolRef* out);
CVReturn CVPixelBufferPoolCreatePixelBuffer(const CVPixelBufferPoolRef& pool, CVPixelBufferRef* out);

// A buffer from a process-wide pool of these attributes, for paths that
// make a buffer per frame and have no pool of their own. The last
// kCVSharedPools attribute sets used keep a pool (the oldest is let go
// first). A buffer handed out again still holds its last picture; with
// clearPixels false a fresh one holds whatever the allocator gave. Any
// thread.
inline constexpr size_t kCVSharedPools = 8;
CVReturn CVPixelBufferCreateFromSharedPool(const CVPixelBufferAttributes& attributes, CVPixelBufferRef* out);

}  // namespace kivo::platform
