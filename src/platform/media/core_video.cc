/*
 * Lays out, allocates and recycles CPU picture buffers. Creation checks the attributes, fills a
 * table of planes with their strides, then turns that table into offsets inside a single
 * allocation, which the accessors read back. A pool keeps a shared reference to buffers it has
 * made and sees one as free when that reference is the last. Above the pools sits a process-wide
 * list of them, searched by attributes and ordered by last use, with its own mutex separate from
 * the one in each pool.
 */
#include "platform/media/core_video.h"

#include <cstring>

namespace kivo::platform {
namespace {

// Divides instead of masking, so the alignment need not be a power of two, but it must not be 0;
// callers turn 0 into 1 first. With a = 64, 101 gives 164 / 64 = 2, so 128, and 128 stays 128.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

bool IsNv12(OSType f) {
  return f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}
bool IsI420(OSType f) {
  return f == kCVPixelFormatType_420YpCbCr8PlanarFullRange || f == kCVPixelFormatType_420YpCbCr8Planar;
}

}  // namespace

bool CVPixelFormatIsSupported(OSType f) {
  return IsNv12(f) || IsI420(f) || f == kCVPixelFormatType_32BGRA || f == kCVPixelFormatType_32ARGB;
}

// Shared by buffer and pool creation so that both refuse the same attributes. The format is tested
// first, so a bad format with a bad size reports the format.
static CVReturn CheckAttributes(const CVPixelBufferAttributes& a) {
  if (!CVPixelFormatIsSupported(a.pixelFormat)) return kCVReturnInvalidPixelFormat;
  const size_t align = a.bytesPerRowAlignment == 0 ? 1 : a.bytesPerRowAlignment;
  if (a.width < 1 || a.height < 1 || a.width > kCVMaxDimension || a.height > kCVMaxDimension ||
      align > 65536) {
    return kCVReturnInvalidSize;
  }
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreate(const CVPixelBufferAttributes& a, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  // Emptied before the checks, so a failed call leaves null and not the caller's earlier buffer.
  out->reset();
  if (CVReturn status = CheckAttributes(a); status != kCVReturnSuccess) return status;
  const size_t align = a.bytesPerRowAlignment == 0 ? 1 : a.bytesPerRowAlignment;
  // The constructor is private and reached through friendship, which std::make_shared does not
  // have, hence the plain new.
  std::shared_ptr<CVPixelBuffer> buffer(new CVPixelBuffer());
  buffer->width_ = a.width;
  buffer->height_ = a.height;
  buffer->format_ = a.pixelFormat;
  // Chroma sides round up so that an odd last column or row still has a sample: width 5 gives 3.
  const int cw = (a.width + 1) / 2;
  const int ch = (a.height + 1) / 2;
  auto& planes = buffer->planes_;
  if (IsNv12(a.pixelFormat)) {
    // The chroma width counts CbCr pairs, so its stride is taken from twice that number. Width 101
    // at alignment 64 gives a luma stride of 128 and 51 pairs, 102 bytes, also padded to 128.
    planes = {{0, a.width, a.height, AlignUp(static_cast<size_t>(a.width), align)},
              {0, cw, ch, AlignUp(static_cast<size_t>(cw) * 2, align)}};
  } else if (IsI420(a.pixelFormat)) {
    planes = {{0, a.width, a.height, AlignUp(static_cast<size_t>(a.width), align)},
              {0, cw, ch, AlignUp(static_cast<size_t>(cw), align)},
              {0, cw, ch, AlignUp(static_cast<size_t>(cw), align)}};
  } else {
    // Makes planeCount() report 0 although the table has one entry; the per-plane accessors allow
    // for this.
    buffer->planar_ = false;
    planes = {{0, a.width, a.height, AlignUp(static_cast<size_t>(a.width) * 4, align)}};
  }
  size_t offset = 0;
  // Planes follow each other in table order. NV12 of 100x50 at alignment 64 puts luma at 0 (128 *
  // 50 = 6400 bytes) and chroma at 6400 (128 * 25 = 3200), 9600 in total.
  for (auto& p : planes) {
    p.offset = offset;
    offset += AlignUp(p.bytesPerRow * static_cast<size_t>(p.height), align);
  }
  // Default-initialised bytes: no clearing unless asked for.
  buffer->storage_.reset(new uint8_t[offset]);
  buffer->storageSize_ = offset;
  if (a.clearPixels) std::memset(buffer->storage_.get(), 0, offset);
  *out = std::move(buffer);
  return kCVReturnSuccess;
}

// Never blocks. A read-only lock raises both counters, so the locks taken for writing are
// lockCount_ minus readOnlyLocks_.
CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& buffer, uint64_t flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  buffer->lockCount_.fetch_add(1);
  if (flags & kCVPixelBufferLock_ReadOnly) buffer->readOnlyLocks_.fetch_add(1);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& buffer, uint64_t flags) {
  if (!buffer || buffer->lockCount_.load() <= 0) return kCVReturnInvalidArgument;
  if (flags & kCVPixelBufferLock_ReadOnly) {
    if (buffer->readOnlyLocks_.load() <= 0) return kCVReturnInvalidArgument;
    // Both counters drop for a read-only unlock, mirroring the lock. With one lock of each kind (2
    // and 1), a plain unlock passes as 1 < 2; a second plain one is refused as 1 >= 1.
    buffer->readOnlyLocks_.fetch_sub(1);
  } else if (buffer->readOnlyLocks_.load() >= buffer->lockCount_.load()) {
    return kCVReturnInvalidArgument;  // only read-only locks are outstanding
  }
  buffer->lockCount_.fetch_sub(1);
  return kCVReturnSuccess;
}

int CVPixelBufferGetWidth(const CVPixelBufferRef& b) { return b ? b->width() : 0; }
int CVPixelBufferGetHeight(const CVPixelBufferRef& b) { return b ? b->height() : 0; }
OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& b) { return b ? b->pixelFormat() : 0; }
size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& b) { return b ? b->planeCount() : 0; }

uint8_t* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& b, size_t plane) {
  // A packed buffer reports 0 planes but has entry 0, so the bound becomes 1 for it.
  if (!b || plane >= (b->planeCount() == 0 ? 1 : b->planeCount())) return nullptr;
  return b->planeAddress(plane);
}
size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& b, size_t plane) {
  if (!b || plane >= (b->planeCount() == 0 ? 1 : b->planeCount())) return 0;
  return b->plane(plane).bytesPerRow;
}
int CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& b, size_t plane) {
  if (!b || plane >= (b->planeCount() == 0 ? 1 : b->planeCount())) return 0;
  return b->plane(plane).width;
}
int CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& b, size_t plane) {
  if (!b || plane >= (b->planeCount() == 0 ? 1 : b->planeCount())) return 0;
  return b->plane(plane).height;
}
uint8_t* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& b) { return b ? b->planeAddress(0) : nullptr; }
size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& b) { return b ? b->plane(0).bytesPerRow : 0; }

// Reuses a free buffer or makes a new one. Whatever *out holds on entry still counts as in use,
// and a failure leaves it unchanged. Pixels are cleared at creation alone, so a reused buffer
// keeps its old ones.
CVReturn CVPixelBufferPool::createPixelBuffer(CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& b : buffers_) {
      if (b.use_count() == 1) {  // nobody outside the pool holds it
        *out = b;
        reused_.fetch_add(1);
        return kCVReturnSuccess;
      }
    }
  }
  // Allocated and cleared outside the mutex, so other threads can still take free buffers
  // meanwhile.
  CVPixelBufferRef buffer;
  CVReturn status = CVPixelBufferCreate(attributes_, &buffer);
  if (status != kCVReturnSuccess) return status;
  created_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  // Beyond kMaxKept the buffer is handed out but not remembered, and is freed with its last
  // holder.
  if (buffers_.size() < kMaxKept) buffers_.push_back(buffer);
  *out = std::move(buffer);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreate(const CVPixelBufferAttributes& attributes, CVPixelBufferPoolRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  out->reset();
  // Checked now, before any buffer exists, so a bad format or size shows up here and not at the
  // first picture.
  if (CVReturn status = CheckAttributes(attributes); status != kCVReturnSuccess) return status;
  *out = std::make_shared<CVPixelBufferPool>(attributes);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(const CVPixelBufferPoolRef& pool, CVPixelBufferRef* out) {
  if (!pool) return kCVReturnInvalidArgument;
  return pool->createPixelBuffer(out);
}

namespace {

// ioSurfaceProperties is left out because it does not affect the buffer. Alignments 0 and 1
// compare as different although they give the same layout.
bool SameAttributes(const CVPixelBufferAttributes& a, const CVPixelBufferAttributes& b) {
  return a.width == b.width && a.height == b.height && a.pixelFormat == b.pixelFormat &&
         a.bytesPerRowAlignment == b.bytesPerRowAlignment && a.clearPixels == b.clearPixels;
}

// Never destroyed: buffers handed out may outlive static destruction.
struct SharedPools {
  std::mutex mutex;
  std::vector<CVPixelBufferPoolRef> pools;  // newest use last; guarded by mutex
};
SharedPools& Shared() {
  static SharedPools* pools = new SharedPools();
  return *pools;
}

}  // namespace

CVReturn CVPixelBufferCreateFromSharedPool(const CVPixelBufferAttributes& attributes, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  out->reset();
  CVPixelBufferPoolRef pool;
  {
    SharedPools& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    auto& pools = shared.pools;
    for (size_t i = 0; i < pools.size(); ++i) {
      if (SameAttributes(pools[i]->attributes(), attributes)) {
        pool = pools[i];
        // Taken out here and appended below, which moves it to the newest end: asking for A in [A,
        // B, C] leaves [B, C, A].
        pools.erase(pools.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (!pool) {
      if (CVReturn status = CVPixelBufferPoolCreate(attributes, &pool); status != kCVReturnSuccess) return status;
      // Runs after the new pool was made, so refused attributes evict nothing. Buffers already
      // handed out survive, as their holders own them.
      if (pools.size() >= kCVSharedPools) pools.erase(pools.begin());
    }
    pools.push_back(pool);
  }
  // Called without the list mutex; the local reference keeps the pool alive if another thread
  // evicts it.
  return pool->createPixelBuffer(out);
}

}  // namespace kivo::platform
