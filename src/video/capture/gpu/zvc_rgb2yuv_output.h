// ZVCRGB2YUVOutput: the last filter of a chain. One draw packs its RGBA
// input into NV12 or I420 bytes laid row after row into an RGBA framebuffer
// of the input's size (BT.601 full range); read back as BGRA, the first
// quarter of the rows holds the luma plane, the chroma planes follow. The
// completion callback hands each frame to the owner; frames are not passed
// on to targets. ZVCRgb2YuvConverter copies the packed bytes into the planes
// of a pixel buffer.
//
// Threading: as ZVCFilter (GL queue). The converter runs on its caller's
// thread and touches only the destination buffer.
#pragma once

#include <vector>

#include "platform/media/core_video.h"
#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

class ZVCRGB2YUVOutput : public ZVCFilter {
 public:
  ZVCRGB2YUVOutput();

  // 1 NV12, 2 I420: picks the packing program when the value changes; 3
  // (BGRA) draws the picture unchanged, so the BGRA read-back is the picture.
  void setDataType(int64_t dataType);
  int64_t dataType() const { return dataType_; }
  void reInitFragment();
  // The next completed frame first waits for the GPU to finish.
  void outputFinish() { isNeedFinish_ = true; }
  bool isNeedFinish() const { return isNeedFinish_; }
  void setIsNeedFinish(bool on) { isNeedFinish_ = on; }

  void informTargetsAboutNewFrameAtTime(const ZVCFrameTime& time) override;

 protected:
  void setAdditionalUniforms() override;

 private:
  void readLocations();

  GLint widthUniform_ = -1;
  GLint heightUniform_ = -1;
  bool isNeedFinish_ = false;
  int64_t dataType_ = 0;
};

class ZVCRgb2YuvConverter {
 public:
  // Copies the packed planes (format 1 NV12: luma then CbCr; 2 I420: luma,
  // U, V) of a size W x H read-back whose rows end with `stride` extra
  // bytes into `pixelBuffer`. Nothing is copied for another format, a
  // negative stride, or planes that do not fit the buffer's (logged); the
  // answer tells whether the planes were copied. A plane whose source and
  // destination rows are both exactly `width` bytes long goes in one copy.
  // `copies`, when given, receives the length of every memory copy made.
  static bool copyTextureData(const uint8_t* data, const kivo::platform::CVPixelBufferRef& pixelBuffer,
                              ZVCSize bufferSize, int64_t format, int64_t stride,
                              std::vector<size_t>* copies = nullptr);
  // Copies one plane of `height` rows of `width` bytes; the source skips
  // `stride` bytes after every `blockPerRow` rows (one framebuffer row).
  // Answers the source bytes consumed, or -1 when the plane does not fit
  // (nothing copied).
  static int64_t copyBufferFrom(const uint8_t* source, const kivo::platform::CVPixelBufferRef& pixelBuffer,
                                size_t plane, int width, int height, int blockPerRow, int64_t stride,
                                std::vector<size_t>* copies = nullptr);
};

}  // namespace zvmorvik
