// ZVSVFrame: one uncompressed capture-side picture and what the
// preprocessing pipeline must do with it (turn, crop, mirror, encode size).
// A plain value record shared by reference (std::shared_ptr) between its
// producer and its consumers; it holds no logic and has no copy operation.
//
// Ownership: the frame does not own its sample buffer. It keeps a weak
// handle, so the buffer's reference count is the same with or without the
// frame, and a frame kept past its producer's callback reads a null buffer
// once the producer's last reference is gone rather than a freed one. A
// holder that needs the picture longer keeps its own CMSampleBufferRef. The
// texture belongs to the GPU pipeline that made it; the frame only names it.
//
// Threading: not synchronised; one thread at a time (the producer while it
// fills the frame, then the consumer it hands the frame to).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/core_media.h"
#include "platform/ui_geometry.h"

namespace zvmorvik {

struct ZVSVFrame {
 public:
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;
  using CGSize = kivo::platform::CGSize;
  using CGRect = kivo::platform::CGRect;

  ZVSVFrame() = default;
  ZVSVFrame(const ZVSVFrame&) = delete;
  ZVSVFrame& operator=(const ZVSVFrame&) = delete;

  // The picture: '420f' from the camera; '420v', 'y420', 'f420' or 'BGRA'
  // from other producers. Null when none was set or it is gone.
  CMSampleBufferRef sampleBuffer() const { return sampleBuffer_.lock(); }
  void setSampleBuffer(const CMSampleBufferRef& buffer) { sampleBuffer_ = buffer; }

  // Sequence number from the producer (the camera counts from 0 per start).
  int64_t frameIndex() const { return frameIndex_; }
  void setFrameIndex(int64_t v) { frameIndex_ = v; }

  // Mirrored horizontally for encoding.
  bool mirror() const { return mirror_; }
  void setMirror(bool v) { mirror_ = v; }

  // The local preview is flipped once more, relative to the processed picture.
  bool renderMirror() const { return renderMirror_; }
  void setRenderMirror(bool v) { renderMirror_ = v; }

  // Clockwise quarter turns (0..3) for encoding, extra output rotation included.
  int64_t angle() const { return angle_; }
  void setAngle(int64_t v) { angle_ = v; }

  // Clockwise quarter turns (0..3) that bring the sensor picture upright as
  // the device is held, without the extra output rotation (face orientation).
  int64_t gravityAngel() const { return gravityAngel_; }
  void setGravityAngel(int64_t v) { gravityAngel_ = v; }

  // Clockwise quarter turns (0..3) of the local preview.
  int64_t renderRotation() const { return renderRotation_; }
  void setRenderRotation(int64_t v) { renderRotation_ = v; }

  // The stream's encode size in pixels (0 x 0 when none).
  CGSize encodeSize() const { return encodeSize_; }
  void setEncodeSize(CGSize v) { encodeSize_ = v; }

  // The part of the picture to keep, in its pixels, before turning and scaling.
  CGRect cropRect() const { return cropRect_; }
  void setCropRect(CGRect v) { cropRect_ = v; }

  // Presentation time in milliseconds.
  uint64_t timeStamp() const { return timeStamp_; }
  void setTimeStamp(uint64_t v) { timeStamp_ = v; }

  // GL texture name holding the picture (0 when none) and its pixel size.
  int32_t texture() const { return texture_; }
  void setTexture(int32_t v) { texture_ = v; }
  CGSize textureSize() const { return textureSize_; }
  void setTextureSize(CGSize v) { textureSize_ = v; }

  // Supplied by the host app or screen capture rather than the camera.
  bool isCustomData() const { return isCustomData_; }
  void setIsCustomData(bool v) { isCustomData_ = v; }

 private:
  std::weak_ptr<kivo::platform::CMSampleBuffer> sampleBuffer_;
  int64_t frameIndex_ = 0;
  bool mirror_ = false;
  bool renderMirror_ = false;
  int64_t angle_ = 0;
  int64_t gravityAngel_ = 0;
  int64_t renderRotation_ = 0;
  CGSize encodeSize_;
  CGRect cropRect_;
  uint64_t timeStamp_ = 0;
  int32_t texture_ = 0;
  CGSize textureSize_;
  bool isCustomData_ = false;
};

}  // namespace zvmorvik
