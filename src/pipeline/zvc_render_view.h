// ZVCRenderView: the video view. It takes pictures (sample buffers of 4:2:0
// pixel buffers, or RGBA textures of the caller's GL share group), keeps
// only the newest one waiting, and draws it with OpenGL ES into an
// off-screen framebuffer the size of the view (points x scale), whose
// pixels are read back into the view's layer after every draw. It places
// the picture (fill or fit), turns and mirrors it, offers a focus square
// and pinch, takes snapshots and reports first-frame, size and stall events.
//
// Threading:
// - Create with initWithFrame/initRemoteViewWithFrame, insert, remove, lay
//   out, focus and snapshot on the main queue.
// - renderFrame may be called from any thread; the waiting-picture slot is
//   guarded by the view's lock and drained on the view's own serial queue
//   "com.zvc.render" (at most one waiting picture and one drain).
// - All GL work and all drawing state (format, sizes, geometry, textures)
//   live on the shared render queue of ZVCOpenGLContext; setters post to it,
//   getters below run synchronously on it (inline when already there).
// - Events 2003/2009 are sent from the render queue, 2105 from wherever the
//   render statistics call their stall block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status/zvc_module.h"
#include "base/thread/coalescing_operation.h"
#include "pipeline/zv_view.h"
#include "platform/dispatch_queue.h"
#include "platform/eagl_context.h"
#include "platform/gl/texture_cache.h"
#include "platform/media/core_media.h"

namespace zvmorvik {

class ZVCRenderStats;
class ZVINotifyDelegate;

// Colour conversion: 3x3 matrices column by column (the factors of Y, Cb
// and Cr for R, G, B) and the offsets added to (Y, Cb, Cr) first.
// BT.601 full range:
inline constexpr float kZVRenderColorConversion601FullRangeDefault[9] = {1, 1, 1, 0, -0.343f, 1.765f, 1.4f, -0.711f, 0};
inline constexpr float kZVRenderColorOffset601FullRangeDefault[3] = {0, -0.5f, -0.5f};
// BT.601 video range:
inline constexpr float bt601_videorage_ffmpeg_matrix[9] = {1.1644f, 1.1644f, 1.1644f, 0,     -0.3918f,
                                                            2.0172f, 1.596f,  -0.813f, 0};
inline constexpr float bt601_videorange_ffmpeg_offset[3] = {-16.0f / 255.0f, -128.0f / 255.0f, -128.0f / 255.0f};
class ZVCameraFocusSquare;

// What a view tells its owner about gestures; both are optional.
class ZVIRenderViewDelegate {
 public:
  virtual ~ZVIRenderViewDelegate() = default;
  virtual void onRenderViewFocusAtPoint(CGPoint /*point*/) {}
  virtual void onRenderViewPinchScale(double /*scale*/) {}
};

class ZVCRenderView : public ZVView {
 public:
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;
  using CVPixelBufferRef = kivo::platform::CVPixelBufferRef;
  using Completion = std::function<void()>;
  using ImageCompletion = std::function<void(std::shared_ptr<ZVCImage>)>;

  static constexpr int32_t kEventFirstFrame = 2003;
  static constexpr int32_t kEventResolutionChanged = 2009;
  static constexpr int32_t kEventVideoBlock = 2105;
  static constexpr int32_t kStatusFirstFrameRendered = 6001;

  // Main queue. A view for the local preview: GL state is built with the
  // first picture.
  static std::shared_ptr<ZVCRenderView> initWithFrame(CGRect frame);
  // Main queue. A view for a remote stream: GL state is built at once.
  static std::shared_ptr<ZVCRenderView> initRemoteViewWithFrame(CGRect frame);
  ~ZVCRenderView() override;

  // Any thread: queue a picture (the newest waiting one wins). The
  // completion runs on the view's queue after the drain this call started.
  void renderFrame(const CMSampleBufferRef& sampleBuffer, Completion completionBlock = nullptr);
  // Draws an RGBA texture of the calling thread's current share group.
  void renderTexture(uint32_t texture, int width, int height);
  void pauseRenderLocalView();
  void setRenderable(bool renderable);
  // Synchronous: the next drawn picture counts as the first again.
  void resetStats();

  void layoutSubviews() override;
  void setLayoutSubviewCallBack(std::function<void()> callback);

  // Geometry (posted to the render queue; used at the next draw).
  void setMirror(bool mirror);
  void setRotation(int64_t rotation);
  void setRenderMode(int64_t renderMode);

  // Gestures (main queue).
  void setFocusable(bool focusable);
  void focusAtPoint(CGPoint point);
  void setDelegate(std::weak_ptr<ZVIRenderViewDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  std::shared_ptr<ZVCameraFocusSquare> focusSquare() const;
  const std::shared_ptr<ZVTapGestureRecognizer>& tapGestureRecognizer() const { return tapGestureRecognizer_; }
  const std::shared_ptr<ZVPinchGestureRecognizer>& pinchGestureRecognizer() const {
    return pinchGestureRecognizer_;
  }

  // Main queue: the shown video area (bars excluded) at the screen's scale.
  void snapshotFromView(ImageCompletion completion);
  // Blocks until the picture is made on the render queue; the completion
  // runs on the main queue (nil for a null buffer).
  void renderImageFrom(const CMSampleBufferRef& sampleBuffer, ImageCompletion completion);
  // Sends an event to the notify delegate (calling thread).
  void sendNotifyEvent(int32_t event);

  // The planes packed row after row without padding, or nothing.
  static std::optional<std::vector<uint8_t>> copyDataFromPixelBuffer(const CVPixelBufferRef& pixelBuffer);
  // The 8 texture coordinates (bottom-left, bottom-right, top-left,
  // top-right) of a rotation/mirror case.
  static std::array<float, 8> textureCoordinatesForRotation(int64_t rotation, bool mirror);

  void setRenderStats(std::shared_ptr<ZVCRenderStats> stats);
  std::shared_ptr<ZVCRenderStats> renderStats() const;
  void setStreamType(int32_t streamType);
  int32_t streamType() const;

  // The view's module (record id and status values).
  ZVCModule& module() { return *module_; }
  void setID(const std::string& id) { module_->setID(id); }
  std::string getID() const { return module_->getID(); }
  void clearID() { module_->clearID(); }

  // Render-queue state, read synchronously there.
  CGSize bufSize();
  CGRect videoRect();
  std::array<float, 8> imageVertices();
  int64_t format();
  uint32_t mRawDataFrameType();
  int64_t renderMode();
  int64_t rotation();
  bool mirror();
  bool renderable();
  bool isInitOpenglParam();
  bool isBufferSetup() const { return isBufferSetup_.load(); }
  uint64_t renderFrameCount();
  uint64_t busyCount() const { return busyCount_.load(); }
  // A picture waits in the slot (not yet taken by a drain).
  bool hasWaitingPicture();
  // A drain is scheduled or running.
  bool isRendering();
  // The video-range pair is in use (else the full-range pair).
  bool usesVideoRangeMatrix();
  // Framebuffers built so far and times the planar textures were made.
  uint64_t framebufferBuildCount() const { return framebufferBuilds_.load(); }
  uint64_t textureSetupCount() const { return textureSetups_.load(); }
  std::shared_ptr<kivo::platform::EAGLContext> curContext();
  const std::shared_ptr<kivo::platform::DispatchQueue>& renderQueue() const { return renderQueue_; }

  // Fill and fit for the next draw (render queue).
  void calculateVertices();

  explicit ZVCRenderView(CGRect frame);  // use the init functions

 private:
  // Pictures.
  void drainInternal(Completion completion);
  void renderFrameInternal(const CMSampleBufferRef& sampleBuffer);
  void innerRenderFrame(const CMSampleBufferRef& sampleBuffer);
  void innerRenderFramePlanes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t format, int width,
                              int height);
  void innerRenderTexture(uint32_t texture, int width, int height);
  void updateBufSize(int width, int height);
  void statisticFrame();
  void reportFirstFrame();

  // GL state (render queue).
  void setup();
  void setupSharedOpenGL();
  std::shared_ptr<kivo::platform::EAGLContext> sharedContext();
  void setupBufferOnComplete(std::function<void()> block);
  void buildFramebuffer(const std::function<void()>& block);
  void setupTexture();
  bool compileShaders();
  uint32_t compileShader(const char* source, uint32_t type);
  void convertYUVToRGBOutput(bool count);
  void presentRenderbuffer();
  bool makeCurrent();
  void resetStatsInternal() { renderFrameCount_ = 0; }

  // Gestures.
  void initFocusView();
  void deallocFocusView();
  void focusTap(ZVGestureRecognizer& recognizer);
  void handlePinch(ZVGestureRecognizer& recognizer);

  std::shared_ptr<ZVCRenderView> self() { return std::static_pointer_cast<ZVCRenderView>(shared_from_this()); }
  std::weak_ptr<ZVCRenderView> weakSelf() { return std::static_pointer_cast<ZVCRenderView>(shared_from_this()); }

  // Render-queue state.
  int64_t format_ = 0;
  uint32_t mRawDataFrameType_ = 0xFFFFFFFFu;
  CGSize bufSize_;
  CGRect frame_;
  CGRect frameRect_;
  std::array<float, 8> imageVertices_{};
  const float* preferredConversion_ = nullptr;
  const float* preferredOffsetVec3_ = nullptr;
  int64_t renderMode_ = 1;
  int64_t rotation_ = 0;
  bool mirror_ = false;
  bool renderable_ = true;
  bool isInitOpenglParam_ = false;
  bool sharedContextUsed_ = false;
  std::atomic<bool> isBufferSetup_{false};
  std::shared_ptr<kivo::platform::EAGLContext> curContext_;
  uint32_t frameBuffer_ = 0;
  uint32_t renderBuffer_ = 0;
  int renderBufferWidth_ = 0;
  int renderBufferHeight_ = 0;
  uint32_t yuvYTexture_ = 0;
  uint32_t yuvUTexture_ = 0;
  uint32_t yuvVTexture_ = 0;
  std::array<uint32_t, 3> ownedTextures_{};  // made by setupTexture
  uint32_t programHandle_ = 0;
  int32_t positionSlot_ = -1;
  int32_t texCoordSlot_ = -1;
  int32_t textureUniformY_ = -1;
  int32_t textureUniformU_ = -1;
  int32_t textureUniformV_ = -1;
  int32_t yuvTypeUniform_ = -1;
  int32_t yuvConversionMatrixUniform_ = -1;
  int32_t yuvOffsetMatrixUniform_ = -1;
  kivo::platform::CVOpenGLESTextureCacheRef coreVideoTextureCache_;
  // The bi-planar picture's textures, kept until the next picture so that a
  // redraw (resize) still shows it.
  kivo::platform::CVOpenGLESTextureRef lumaTexture_;
  kivo::platform::CVOpenGLESTextureRef chromaTexture_;
  std::vector<uint8_t> packedPlanes_;  // reused for planar pictures
  std::vector<uint8_t> readBack_;      // reused for reading the framebuffer
  uint64_t renderFrameCount_ = 0;
  ZVCCoalescingOperation renderLogger_;

  // Waiting-picture slot.
  std::mutex slotMutex_;
  CMSampleBufferRef sampleBufferToRender_;  // guarded by slotMutex_
  bool rendering_ = false;                  // guarded by slotMutex_
  std::atomic<uint64_t> busyCount_{0};

  // Geometry read on the main queue by snapshots.
  mutable std::mutex geometryMutex_;
  CGRect videoRect_;  // written on the render queue

  std::atomic<uint64_t> framebufferBuilds_{0};
  std::atomic<uint64_t> textureSetups_{0};
  std::shared_ptr<kivo::platform::DispatchQueue> renderQueue_;
  mutable std::mutex ownerMutex_;
  std::shared_ptr<ZVCRenderStats> renderStats_;  // guarded by ownerMutex_
  std::atomic<int32_t> streamType_{0};
  std::unique_ptr<ZVCModule> module_;
  std::weak_ptr<ZVIRenderViewDelegate> delegate_;       // guarded by ownerMutex_
  std::weak_ptr<ZVINotifyDelegate> notifyDelegate_;     // guarded by ownerMutex_
  std::function<void()> layoutSubviewCallBack_;        // main queue
  std::shared_ptr<ZVCameraFocusSquare> focusSquare_;   // main queue
  std::shared_ptr<ZVTapGestureRecognizer> tapGestureRecognizer_;
  std::shared_ptr<ZVPinchGestureRecognizer> pinchGestureRecognizer_;
};

// The orange square that shows where a tap focused the camera: it appears
// at widthMax around the point, shrinks to widthMin in 0.2 s and then fades
// out over 2 s. Main queue.
class ZVCameraFocusSquare : public ZVView {
 public:
  struct Line {
    CGPoint from;
    CGPoint to;
  };
  static constexpr double kBorderWidth = 1.0;
  static constexpr double kShrinkSeconds = 0.2;
  static constexpr double kFadeSeconds = 2.0;

  explicit ZVCameraFocusSquare(CGRect frame);
  // The four inward ticks at the middle of each edge, as drawn.
  std::vector<Line> drawRect() const;
  void updatePoint(CGPoint point);

  double widthMax = 150;
  double widthMin = 74;
  // Border and tick colour (RGBA 0..1): orange.
  static constexpr std::array<double, 4> kColor{1.0, 165.0 / 255.0, 0.0, 1.0};

 private:
  uint64_t animation_ = 0;  // a newer point cancels the older animation's steps
};

}  // namespace zvmorvik
