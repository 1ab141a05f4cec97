// X264RpsExtension: the five reference-picture-selection calls the software
// codec makes on x264 beyond its standard API, and X264RpsEmulation, their
// realisation on a stock libx264 (build 164) whose stream stays standard
// H.264.
//
// How the emulation works: the codec opens x264 with a 16-picture DPB, one
// reference per picture, no B-frames and one thread, so each P picture
// predicts from the newest picture x264 still holds as valid. To predict
// from an older picture r, every picture after r is invalidated just before
// the encode (x264_encoder_invalidate_reference with the pts of the first
// picture after r), which leaves r the newest valid one; a flag of 1 leaves
// x264 alone (the previous picture is the reference). The adapter mirrors
// x264's validity over the last 16 pictures, carries frame numbers in
// x264_picture_t.opaque, runs the pre-encode hook itself and raises the
// event 1 while the long-term reference f (the newest acknowledged picture
// still held) is valid and among the last 16 pictures, 0 after. The log
// level is applied by the codec's x264 log callback, which x264 opens at its
// info level; the emulation only keeps it.
//
// Invalidation cannot be undone, so a picture can become the long-term
// reference only while it is still valid when its acknowledgement comes
// back, which on a loaded receiver is many pictures later. Pictures with
// the flag 0 are therefore anchors that form a chain of their own: an anchor
// predicts from the previous anchor (invalidating only the nearest-flag
// pictures between them), so anchors stay valid for the whole window and
// their acknowledgements land. A lost nearest-flag picture costs the
// pictures up to the next anchor. The chain is taken as broken when the
// newest anchor whose acknowledgement is due (older than the measured
// acknowledgement lag plus two pictures) was not acknowledged: the next
// anchor then predicts from f. (Predicting every flag-0 picture from f
// invalidated each picture before its acknowledgement came back: f never
// advanced, aged out of the 16, and the encoder fell back to a key picture
// every few hundred milliseconds.)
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
  // Pictures between an acknowledged picture's encode and its
  // acknowledgement, smoothed (a decaying maximum).
  int64_t ackLag() const { return ackLag_; }
  int64_t longTermRef() const { return longTerm_; }

 private:
  struct Entry {
    int64_t frame;
    int64_t pts;
    bool valid;
    bool anchor;  // intra, or predicted from an anchor or f
    bool acked;
  };
  const Entry* Find(int64_t frame) const;
  Entry* Find(int64_t frame);
  bool LongTermUsable() const;
  void RefreshLongTerm();
  // The anchor the next anchor predicts from; null when the chain is broken.
  const Entry* AnchorBase(int64_t frame) const;

  ZVSX264RpsConfig config_;
  bool installed_ = false;
  std::deque<Entry> window_;  // oldest first, at most kWindow
  int64_t longTerm_ = -1;
  int64_t pendingRef_ = -1;  // decided at the flag, reported after the encode
  bool pendingAnchor_ = false;  // the picture being encoded is an anchor
  int64_t ackLag_ = 0;
  int64_t newestAcked_ = -1;
  int logLevel_ = X264_LOG_ERROR;
  int invalidations_ = 0;
};

}  // namespace zvmorvik
