// The output side of the preprocessing pipeline: it copies the packed YUV
// picture the last GPU stage of a branch leaves in its framebuffer into a
// pixel buffer in a proper planar layout, taken from one of two pools (the
// encode branch's and the render branch's), and wraps it in a sample buffer;
// and it writes the debug dumps of stage images as PNG files.
//
// Pixel formats by pixel-data code: 3 'BGRA', 2 'f420' (I420), any other
// '420f' (NV12). The packed source has the layout ZVCRGB2YUVOutput draws:
// 4 x width bytes of planes per framebuffer row, each framebuffer row
// followed by `bytesPerRow - 4 x width` bytes of padding.
//
// Threading: all methods run on the GL queue (the output routines of the
// pipeline); the class takes no lock. The static helpers are plain
// functions of their arguments and may run anywhere. Every sample buffer
// returned is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/media/core_media.h"
#include "video/capture/gpu/zvc_output.h"

namespace zvmorvik {

// One stage of the debug dump and the file name it is written under
// ("/inputImage.png", ...); a null stage is skipped.
struct ZVCShotStage {
  ZVCOutput* stage = nullptr;
  const char* name = nullptr;
};

class ZVCPreprocessorOutput {
 public:
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;
  using CVPixelBufferPoolRef = kivo::platform::CVPixelBufferPoolRef;

  // The minimum time between two debug dumps.
  static constexpr uint64_t kShotIntervalMs = 10001;

  ZVCPreprocessorOutput() = default;
  ZVCPreprocessorOutput(const ZVCPreprocessorOutput&) = delete;
  ZVCPreprocessorOutput& operator=(const ZVCPreprocessorOutput&) = delete;

  // The pixel format a code gives.
  static kivo::platform::OSType pixelFormatForCode(int64_t format);

  // A sample buffer of the packed picture `bytes` (rows `bytesPerRow` apart)
  // of `size`, from the encode pool, remade when the size changes. None for
  // a null source, a zero size or rows shorter than 4 x width (logged).
  CMSampleBufferRef createEncodeSampleBuffer(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow,
                                             int64_t format);
  // An empty sample buffer of `size` from the encode pool (remade when the
  // size changes), for a picture made elsewhere; none for a size no pixel
  // buffer can have.
  CMSampleBufferRef createEmptyEncodeSampleBuffer(ZVCSize size, int64_t format);
  // The same from the render pool.
  CMSampleBufferRef createRenderSampleBuffer(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow,
                                             int64_t format);
  // A new sample buffer from `pool` (a direct buffer when the pool is absent
  // or gives none) filled with the bytes.
  static CMSampleBufferRef createSampleBuffer(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow,
                                              int64_t format, const CVPixelBufferPoolRef& pool);
  // A pool for the code and the size; none for a size the platform refuses.
  static CVPixelBufferPoolRef createBufferPool(int64_t format, ZVCSize size);
  // An empty sample buffer: duration 1/30 s, presentation time the system
  // uptime in ms (the steady clock), no decode time.
  static CMSampleBufferRef createSampleBuffer(int64_t format, ZVCSize size, const CVPixelBufferPoolRef& pool);
  // Copies the packed planes into the sample buffer's pixel buffer: whole
  // planes in one copy when both rows are exactly as long, else row by row;
  // code 3 copies the BGRA rows into a BGRA buffer the same way; nothing
  // for any other code. `copies`, when given, receives
  // the length of every copy. False when nothing was copied.
  static bool copyDataToSampleBuffer(const uint8_t* bytes, const CMSampleBufferRef& sampleBuffer, ZVCSize size,
                                     size_t bytesPerRow, int64_t format, std::vector<size_t>* copies = nullptr);

  // Forget a branch's pool; the next output makes a new one.
  void releaseEncodePool();
  void releaseRenderPool();
  const CVPixelBufferPoolRef& encodeOutBufferPool() const { return encodeOutBufferPool_; }
  const CVPixelBufferPoolRef& renderOutBufferPool() const { return renderOutBufferPool_; }
  ZVCSize encodeBufferSize() const { return encodeBufferSize_; }
  ZVCSize renderBufferSize() const { return renderBufferSize_; }

  // Debug dumps. The folder prefix of the files; the data root's Documents
  // folder unless set.
  void setShotPath(const std::string& path) { shotPath_ = path; }
  std::string shotPath() const;
  uint64_t shotTimestamp() const { return shotTimestamp_; }
  // Dumps every present stage when at least kShotIntervalMs have passed
  // since the last dump (steady clock); answers whether it dumped.
  bool saveShot(const std::vector<ZVCShotStage>& stages);
  // Writes the stage's current framebuffer as a PNG file at shotPath + name;
  // false for a missing stage, name or image, or a write error.
  bool saveShotFilter(ZVCOutput* stage, const char* name);

 private:
  // One branch's output: its pool for `size`, then the filled sample buffer.
  static bool copyBgraRows(const uint8_t* bytes, const kivo::platform::CVPixelBufferRef& buffer, ZVCSize size,
                           size_t bytesPerRow, std::vector<size_t>* copies);
  static void keepPoolFor(int64_t format, ZVCSize size, CVPixelBufferPoolRef* pool, ZVCSize* poolSize);
  static CMSampleBufferRef createBranchSampleBuffer(const uint8_t* bytes, ZVCSize size, size_t bytesPerRow,
                                                    int64_t format, CVPixelBufferPoolRef* pool, ZVCSize* poolSize);

  CVPixelBufferPoolRef encodeOutBufferPool_;
  CVPixelBufferPoolRef renderOutBufferPool_;
  ZVCSize encodeBufferSize_;
  ZVCSize renderBufferSize_;
  std::string shotPath_;
  uint64_t shotTimestamp_ = 0;
};

}  // namespace zvmorvik
