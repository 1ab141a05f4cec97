// The app-facing H.265 decoder interfaces: the app registers a
// ZVMorvikDecoderFactoryInterface; the software H.265 decoder asks it for an
// IZVMorvikVideoDecoder per stream, feeds it Annex-B frames and receives its
// pictures through an IZVMorvikVideoDecoderCallback.
//
// Both factory operations are optional: an app overrides the ones it
// implements. The base forms answer "not implemented", which the callers
// detect through CallCreateHEVCDecoder / CallDestroyHEVCDecoder.
//
// Threading: the factory is called on the decode queue of the stream that
// uses it. The app's decoder is called on that queue too; it may report
// pictures from any thread, during or after Decode, until the system's
// decoder that gave it the callback is destroyed.
#pragma once

#include <cstdint>

namespace morvik {

// A decoded picture as the app's decoder reports it: planar 4:2:0, planes
// valid only during the report.
struct DecodedData {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t yStride = 0;
  int32_t uStride = 0;
  int32_t vStride = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t pts = 0;  // the pts given to Decode
};

}  // namespace morvik

namespace zvmorvik {

class IZVMorvikVideoDecoderCallback {
 public:
  virtual ~IZVMorvikVideoDecoderCallback() = default;
  // `reserved` is ignored by the system.
  virtual void OnDecodeDone(const morvik::DecodedData& picture, uint32_t reserved) = 0;
};

class IZVMorvikVideoDecoder {
 public:
  // Frame types given to Decode.
  static constexpr uint32_t kFrameTypeKey = 0;
  static constexpr uint32_t kFrameTypeOther = 65535;

  virtual ~IZVMorvikVideoDecoder() = default;
  // Once per start; true when ready.
  virtual bool Init() = 0;
  // At every release; callable at any time.
  virtual void UnInit() = 0;
  // Once per start, after Init. The callback stays valid until the system's
  // decoder is destroyed.
  virtual void SetCallback(IZVMorvikVideoDecoderCallback* callback) = 0;
  // One Annex-B frame, valid during the call; pts and dts in ms; frame type
  // 0 key, 1, 2, 3 (the stream's type 7) or 65535. True when the frame was
  // taken.
  virtual bool Decode(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts, uint32_t frameType) = 0;
};

class ZVMorvikDecoderFactoryInterface {
 public:
  virtual ~ZVMorvikDecoderFactoryInterface() = default;
  // A new decoder, or null. The base form: not implemented.
  virtual IZVMorvikVideoDecoder* createHEVCDecoder();
  // Disposes of a decoder made by createHEVCDecoder. The base form: not
  // implemented.
  virtual void destroyHEVCDecoder(IZVMorvikVideoDecoder* decoder);
};

// Call the factory's operation; false when the factory does not implement
// it (then *out is null).
bool CallCreateHEVCDecoder(ZVMorvikDecoderFactoryInterface& factory, IZVMorvikVideoDecoder** out);
bool CallDestroyHEVCDecoder(ZVMorvikDecoderFactoryInterface& factory, IZVMorvikVideoDecoder* decoder);

}  // namespace zvmorvik
