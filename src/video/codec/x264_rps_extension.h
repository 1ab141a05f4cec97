// X264RpsExtension: the five reference-picture-selection calls the software
// codec makes on x264 beyond its standard API, and X264RpsEmulation, their
// realisation on a stock libx264 (build 164) whose stream stays standard
// H.264.
//
// How the emulation works: the codec opens x264 with a 16-picture DPB, one
// reference per picture, no B-frames and one thread, so each P picture
// predicts from the newest picture x264 still holds as valid. A flag of 0
// (predict from the long-term reference f) invalidates, just before the
// encode, every picture after f (x264_encoder_invalidate_reference with the
// pts of the first picture after f), which leaves f the newest valid one;
// a flag of 1 leaves x264 alone (the previous picture is the reference).
// The adapter mirrors x264's validity over the last 16 pictures, carries
// frame numbers in x264_picture_t.opaque, runs the pre-encode hook itself
// and raises the event 1 while f is valid and among the last 16 pictures,
// 0 after. The log level is applied by the codec's x264 log callback, which
// x264 opens at its info level; the emulation only keeps it.
//
// Threading: every call on the codec's "EncoderThread", under its encoder
// mutex; no lock inside.
#pragma once

#include <cstddef>
#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <deque>

namespace zvmorvik {

// The reference-selection configuration handed to x264 after open, fields
// in order. The fixed values are kept as given; this realisation reads only
// the enable flag and the callbacks.
struct ZVSX264RpsConfig {
  uint32_t rpsOption = 0;
  uint32_t reserved0 = 0;
  float reserved1 = 1.0f;
  uint32_t reserved2 = 1;
  uint32_t enabled = 1;  // selection on
  uint32_t reserved3 = 1;
  uint32_t reserved4 = 1;
  uint32_t reserved5 = 9;
  uint32_t reserved6 = 7;
  void (*preEncode)(void* context) = nullptr;
  void (*event)(void* context, int event) = nullptr;  // 1 usable long-term reference, 0 none
  void* context = nullptr;
};

class X264RpsExtension {
 public:
  virtual ~X264RpsExtension() = default;
  // 1. Once after open; 0 on success.
  virtual int InstallConfig(x264_t* encoder, const ZVSX264RpsConfig& config) = 0;
  // 2. Just before encoding `picture` (frame number in its opaque): 1 the
  // nearest picture, 0 the long-term reference. Runs the pre-encode hook.
  virtual void SetNearestFlag(x264_t* encoder, x264_picture_t* picture, int flag) = 0;
  // 3. After an encode that produced `out`: the frame number it referred to
  // (its own for an intra picture).
  virtual int64_t QueryRefFrame(x264_t* encoder, const x264_picture_t* out) = 0;
  // 4. The new long-term reference (a frame number).
  virtual void SetLongTermRef(x264_t* encoder, int64_t frame) = 0;
  // 5. x264 log level (X264_LOG_*) for an open encoder.
  virtual void SetLogLevel(x264_t* encoder, int level) = 0;
};

// The frame number a picture carries.
inline int64_t X264PictureFrameNumber(const x264_picture_t* p) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(p->opaque));
}
inline void X264SetPictureFrameNumber(x264_picture_t* p, int64_t frame) {
  p->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(frame));
}

class X264RpsEmulation : public X264RpsExtension {
 public:
  static constexpr size_t kWindow = 16;  // pictures x264 keeps as references

  int InstallConfig(x264_t* encoder, const ZVSX264RpsConfig& config) override;
  void SetNearestFlag(x264_t* encoder, x264_picture_t* picture, int flag) override;
  int64_t QueryRefFrame(x264_t* encoder, const x264_picture_t* out) override;
  void SetLongTermRef(x264_t* encoder, int64_t frame) override;
  void SetLogLevel(x264_t* encoder, int level) override;

  int logLevel() const { return logLevel_; }
  const ZVSX264RpsConfig& config() const { return config_; }
  int invalidations() const { return invalidations_; }

 private:
  struct Entry {
    int64_t frame;
    int64_t pts;
    bool valid;
  };
  const Entry* Find(int64_t frame) const;
  bool LongTermUsable() const;

  ZVSX264RpsConfig config_;
  bool installed_ = false;
  std::deque<Entry> window_;  // oldest first, at most kWindow
  int64_t longTerm_ = -1;
  int64_t pendingRef_ = -1;  // decided at the flag, reported after the encode
  int logLevel_ = X264_LOG_ERROR;
  int invalidations_ = 0;
};

}  // namespace zvmorvik
