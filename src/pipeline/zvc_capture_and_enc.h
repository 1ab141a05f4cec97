// ZVCCaptureAndEnc: the local stream controller, one per published local
// stream (2 big, 7 sub). It starts and stops the push, pauses and resumes it,
// publishes its status values, filters the events of its camera and encoders
// and forwards the rest to its notify delegate, and joins the audio engine's
// local stream to the room core (the audio side: zvc_capture_and_enc_audio.cc).
// Its video front (zvc_capture_and_enc_camera.cc) takes the camera's frames
// through the preprocessor into the local preview and the encoders.
//
// Threading: push control, enable words and settings are called on the room
// object's engine queue. Setters that touch the camera or the encoders post
// their work to the camera processing queue "com.zvc.capturequeue" (inline
// when already on it). onNotifyEvent comes on the reporters' queues; the
// audio callbacks on the audio engine's threads and never block. Settings
// are atomics; delegates and encoders sit behind small mutexes and are
// called outside them. Create with initWithStreamType (callbacks hold the
// controller weakly, so it lives in a shared_ptr).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "base/status/zvc_module.h"
#include "base/thread/coalescing_operation.h"
#include "pipeline/zvc_audio_data_callbacks.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/media/core_media.h"
#include "platform/ui_geometry.h"
#include "video/codec/zvc_video_utils.h"
#include "video/codec/zvi_notify_delegate.h"
#include "video/codec/zvi_video_encoder.h"

namespace kivo::platform {
class DispatchQueue;
struct BitmapImage;
}

namespace zvmorvik {

namespace audio {
class AudioEngine;
class AudioSubStreamApple;
}  // namespace audio

class ZVCCameraCapturer;
class ZVCRenderStats;
class ZVCRenderView;
class ZVView;
class ZVCSnapshotManager;
class ZVCVideoEncoder;
class ZVCCaptureAndEnc;
class ZVReplayKitMixer;
class ZVCVideoPreprocessorEx;
class ZVCBeautyParamSetter;
class ZVView;
struct ZVSampleBuffer;
struct ZVSVFrame;
class ZVCMediaStreamIPCTunnel;
struct ZVC264TunnelEncodeParam;
struct ZVSAudioPacket;

// The controller's host-side receiver (empty default bodies: a method not
// overridden is not answered).
class ZVICaptureAndEncDelegate {
 public:
  virtual ~ZVICaptureAndEncDelegate() = default;
  virtual void onEncAudio(AudioFrame* /*frame*/) {}
  virtual void captureOnPreEncodeAudioFrame(ZVCCaptureAndEnc* /*capture*/, AudioFrame* /*frame*/) {}
  // Encoded video: encoder output, pause frames and black frames, on the
  // encoders' queues, the global queue or "BlackNalSendQueue".
  virtual void onEncNAL(const ZVSNALPacketPtr& /*packet*/) {}
  // Every processed frame before it is encoded (lent for the call).
  virtual void captureOnPreEncodeVideoFrame(ZVCCaptureAndEnc* /*capture*/,
                                            const kivo::platform::CMSampleBufferRef& /*frame*/) {}
  virtual void onScreenSharePause(int32_t /*reason*/) {}
  virtual void onScreenShareResume(int32_t /*reason*/) {}
  // A frame of the preprocessor's render branch (lent for the call) and the
  // controller's stream type (spelt `steamType`).
  virtual void onRenderVideoFrame(const ZVSVFrame* /*frame*/, int32_t /*steamType*/) {}
  // A screen share started, or stopped (reason 1 by the caller, 0 otherwise).
  virtual void onScreenShareStart() {}
  virtual void onScreenShareStop(int32_t /*reason*/) {}
};

// Raw PCM for the host's own processing; the bytes are lent for the call.
class ZVICustomPreprocessDelegate {
 public:
  virtual ~ZVICustomPreprocessDelegate() = default;
  virtual void onRecordRawPcmData(const uint8_t* /*data*/, size_t /*length*/, uint64_t /*timeStamp*/,
                                  int32_t /*sampleRate*/, int32_t /*channels*/, bool /*withBgm*/) {}
  // The preprocessor has released its GPU textures.
  virtual void onTextureDestoryed() {}
  // Custom processing (GL queue): the host writes its result into `dstFrame`
  // in `format` (1 NV12, 2 I420, 3 BGRA, 4 texture). Both frames are lent.
  virtual void onCustomPreprocessFrame(const ZVSVFrame* /*srcFrame*/, ZVSVFrame* /*dstFrame*/, int32_t /*format*/) {}
  // Face points found by the face-effects stage, passed on unchanged.
  virtual void onDetectFacePoints(const std::shared_ptr<void>& /*points*/) {}
  virtual void onRecordPcmData(const uint8_t* /*data*/, size_t /*length*/, uint64_t /*timeStamp*/,
                               int32_t /*sampleRate*/, int32_t /*channels*/) {}
};

// The beauty manager as the controller sees it: told on every encode-size
// change whether that size is too small for sharpness enhancement.
class ZVIBeautySizeListener {
 public:
  virtual ~ZVIBeautySizeListener() = default;
  virtual void forbidSharpnessEnhancement(bool forbid) = 0;
  // Beauty is switched off while the screen is shared.
  virtual void setBeautyStyleEnabled(bool /*enabled*/) {}
  // A new preprocessor started (the same one again is ignored): it gets the
  // whole stored beauty record.
  virtual void setPreprocessor(const std::shared_ptr<ZVCBeautyParamSetter>& /*preprocessor*/) {}
};

// Bits of the audio enable word.
inline constexpr uint64_t kAudioEnablePublish = 1;
inline constexpr uint64_t kAudioEnableCaptureTest = 2;
// Bit of the video enable word.
inline constexpr uint64_t kVideoEnableCamera = 1;

class ZVCCaptureAndEnc : public ZVCModule,
                         public ZVIAudioRecordDelegate,
                         public ZVIAudioEncodeULMADataDelegate,
                         public ZVINotifyDelegate,
                         public ZVIVideoEncoderDelegate,
                         public std::enable_shared_from_this<ZVCCaptureAndEnc> {
  struct Passkey {};

 public:
  // Status keys (second key: the stream type) and event ids.
  static constexpr int32_t kStatusVideoBitrate = 4002;
  static constexpr int32_t kStatusVideoSize = 4003;
  static constexpr int32_t kStatusAudioSampleRate = 4004;
  static constexpr int32_t kStatusEncoderType = 4005;
  static constexpr int32_t kStatusAudioFormat = 14004;
  static constexpr int32_t kStatusDeviceName = 10003;
  static constexpr int32_t kStatusVideoFps = 1001;
  static constexpr int32_t kStatusPauseFps = 4001;
  static constexpr int32_t kStatusVideoGop = 13003;
  // Bits of the video pause word.
  static constexpr uint64_t kVideoPauseMuted = 1;
  static constexpr uint64_t kVideoPauseBackground = 2;
  static constexpr uint64_t kVideoPauseScreenCapture = 4;
  static constexpr uint64_t kVideoPauseBroadcast = 8;
  static constexpr size_t kCustomAudioBufferBytes = 480000;
  static constexpr uint32_t kCustomAudioBlockBytes = 2048;

  static std::shared_ptr<ZVCCaptureAndEnc> initWithStreamType(int32_t streamType);
  ZVCCaptureAndEnc(Passkey, int32_t streamType);
  ~ZVCCaptureAndEnc() override;
  ZVCCaptureAndEnc(const ZVCCaptureAndEnc&) = delete;
  ZVCCaptureAndEnc& operator=(const ZVCCaptureAndEnc&) = delete;

  // ---- Push control (engine queue) ----
  void startPush();
  void stop();
  void pause();
  void resume();
  void pauseCapture();
  void resumeCapture();
  void notifyAppStateInBackground(bool background);
  void setStatusStats();
  bool isPushing() const { return isPushing_.load(); }
  bool isPaused() const { return isPaused_.load(); }

  void startAudioRecord();
  void stopAudioRecord();
  void startAudioCaptureTest();
  void stopAudioCaptureTest();
  void setAudioEnableFlag(uint64_t flag);
  uint64_t audioEnableFlag() const { return audioEnableFlag_.load(); }
  void startVideoCapture();
  void stopVideoCapture();
  void setVideoEnableFlag(uint64_t flag);
  uint64_t videoEnableFlag() const { return videoEnableFlag_.load(); }
  uint64_t videoPauseFlag() const { return videoPauseFlag_.load(); }
  void setVideoPauseFlag(uint64_t flag);

  void setID(const std::string& id);
  void setStreamType(int32_t streamType);
  int32_t streamType() const { return streamType_.load(); }
  audio::AudioEngine* audioEngine();
  bool forceSoftWareVideoEncoder();

  // ---- Events from the camera, preprocessor and encoders ----
  void onNotifyEvent(int32_t eventId, const json::Object& params) override;

  // ---- Delegates (held weakly) ----
  void setDelegate(std::weak_ptr<ZVICaptureAndEncDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  void setCustomPreprocessDelegate(std::weak_ptr<ZVICustomPreprocessDelegate> delegate);
  void setRenderStats(std::shared_ptr<ZVCRenderStats> stats);
  std::shared_ptr<ZVCRenderStats> renderStats();

  // ---- Setters posted to the camera queue ----
  void setEnableH265Encode(bool enable);
  void setMinQP(int32_t minQP, int32_t maxQP);
  void setEnableMirror(bool enable);
  // Home orientation (1 upright). On the caller's thread, under the
  // controller lock (never held across a hand-on, so this does not wait for
  // GL or encode work), queued custom frames are dropped, a frame taken
  // before the change that has not yet reached the encoders is dropped, and
  // the next one handed on takes the new orientation; the camera's part is
  // posted. May be called from a handed-on frame's own call chain.
  void setHomeOrientation(int64_t orientation);
  void setRotation(int64_t rotation);
  void setOutputRotation(int64_t rotation);
  void setFrontCamera(bool front);
  void setCaptureResolution(double width, double height);
  void setVideoFPS(int32_t fps);
  void setVideoSize(double width, double height);
  void setEnableVideoHWAcceleration(bool enable);
  void setVideoEncodeGop(int64_t gop);
  void setRealtimeMode(bool enable);
  void setRcMethod(int32_t method);
  void setExposureTargetBias(float bias);
  void lockOutput(bool lock);
  // Reference-picture selection; on only when requested and supported.
  void setEnableRPS(bool enable);
  // The small stream's switch, size, bitrate (kbps) and frame rate; the
  // small encoder restarts with the next frame.
  void enableSmallVideo(bool enable, double width, double height, int64_t bitrate, int64_t fps);
  void setZoom(double distance);
  // Face detection off (when on), the focus square in the preview (main
  // queue), then the camera's refocus (posted).
  void setFocusPosition(double x, double y);

  // RPS needs the software encoder.
  static bool isRPSSupported();

  // ---- Beauty manager (owned; made by the public layer) ----
  // Sharpness enhancement is forbidden below 540 x 960 in either
  // orientation.
  static bool forbidsSharpnessEnhancement(double width, double height);
  // The manager kept for the stream; each setVideoSize tells it the rule.
  void setBeautyManager(std::shared_ptr<ZVIBeautySizeListener> manager);
  std::shared_ptr<ZVIBeautySizeListener> beautyManager();

  // ---- Camera questions (caller's thread) ----
  bool isCameraZoomSupported();
  double cameraMaxZoomScale();
  bool isCameraTorchSupported();
  bool isCameraAutoFocusFaceModeSupported();

  // ---- Setters acting on the caller's thread ----
  void setVideoBitrate(int64_t kbps);
  void setIsAnnexB(bool annexB);
  void setRenderMode(int64_t mode);
  bool setEnableFlash(bool enable);
  void setEnableFaceDetect(bool enable);
  void setEnableTouchFocus(bool enable);
  void setEnableZoom(bool enable);
  void setEnableGSensor(bool enable);
  void setEnableCustomProcess(bool enable);
  void setCustomPreprocessFormat(int64_t format);
  void setCustomRenderFormat(int64_t format);
  void setLocalMirrorMode(int64_t mode);
  void setCameraPreviewOrientation(int64_t orientation);

  // ---- Encoders (zvc_capture_and_enc_video.cc) ----
  // Stops both encoders (the big one on the camera queue); they start again
  // with the next frame.
  void restartEncoder();
  void stopEncoder();
  void stopSmallVideoEncoder();
  // Create when needed and start; nothing while running. Called with every
  // frame on the frame's queue.
  void startEncoder();
  void startSmallVideoEncoder();
  // The fields both encoders share; advances the GOP and frame indexes of a start.
  ZVSVideoEncoderParam startParam(uint32_t width, uint32_t height, int64_t fps, int64_t bitrate);
  // One processed frame (timestamp in ms): snapshot, pre-encode callback,
  // then, while pushing and not locked, the clock overlay (drawn in place)
  // and the big and small encoders.
  void encodeFrame(const kivo::platform::CMSampleBufferRef& frame, uint64_t timestampMs);
  void encodeFrameForSmallVideo(const kivo::platform::CMSampleBufferRef& frame, uint64_t timestampMs);
  // The clock bars of `value` (at most 24 bits) in rows 0..9 of a luma
  // plane; nothing but an error line when height <= 9.
  static void writeBinClock(uint64_t value, uint8_t* buff, uint64_t width, uint64_t height, uint64_t bytesPerRow);
  // Bars of the current time of day, and the time text (UTC+8) in rows
  // 20..34 when the plane has at least 36 rows.
  static void drawClock(uint8_t* plane, uint64_t width, uint64_t height, uint64_t bytesPerRow, uint64_t utcMs);
  // Key-frame request for stream type 2 (big) or 3 (small); others ignored.
  void restartIDR(uint32_t streamType);
  void setRPSRefBitmap(uint64_t frameIndex, uint16_t bitmap, uint64_t recvTimestamp);
  int64_t videoEncodeRealGop();
  bool isVideoResolution720P() const;
  // The single exit of encoded video.
  void onEncNAL(const ZVSNALPacketPtr& packet);
  // ZVIVideoEncoderDelegate.
  void onEncodeNAL(const ZVSNALPacketPtr& packet, int32_t errorCode) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override;
  int64_t lastEncodedFrameIndex() const { return lastEncodedFrameIndex_.load(); }
  void setLastEncodedFrameIndex(int64_t v) { lastEncodedFrameIndex_.store(v); }
  bool enableClockOverlay() const { return enableClockOverlay_.load(); }
  void setEnableClockOverlay(bool v) { enableClockOverlay_.store(v); }
  bool enableNalCallback() const { return enableNalCallback_.load(); }
  void setEnableNalCallback(bool v) { enableNalCallback_.store(v); }
  bool enableBFrame() const { return enableBFrame_.load(); }
  void setEnableBFrame(bool v) { enableBFrame_.store(v); }
  bool isScreenRecording() const { return isScreenRecording_.load(); }
  void setIsScreenRecording(bool v) { isScreenRecording_.store(v); }
  bool isScreenRecordPaused() const { return isScreenRecordPaused_.load(); }
  void setIsScreenRecordPaused(bool v) { isScreenRecordPaused_.store(v); }
  void setSnapshotManager(std::shared_ptr<ZVCSnapshotManager> manager);

  // ---- Pause and black-stream senders (zvc_pause_senders.cc) ----
  void updateBackgroundNal();
  void updateBlackNal();
  void startBackgroundSend();
  void stopBackgroundSend();
  void sendBackgroundNAL();
  void startBlackStreamNalSend();
  void stopBlackStreamNalSend();
  void sendBlackStreamNAL();
  void setPauseImage(std::shared_ptr<ZVCImage> image);
  // Stored clamped to 5..10; running senders restart at the new rate.
  void setPauseFPS(int64_t fps);
  void setBlackStreamNalSize(double width, double height);
  void setEnableBlackStreamNal(bool enable);
  void setDisableAutoCleanupMuteImage(bool disable);
  void setHasCapture(bool hasCapture);
  bool isBlackStreamAvailable();
  // Whether a video source runs: a preprocessor exists, or a capture that
  // bypasses it is active.
  bool isVideoProcessing();
  void pauseEncode();
  void resumeEncode();
  void setVideoMuted(bool muted);
  ZVSNALPacketPtr backgroundNAL();
  ZVSNALPacketPtr blackNAL();
  bool isBackgroundSending();
  bool isBlackStreamSending();
  // A broadcast tunnel's receiver of pause-word changes (none: the word
  // pauses and resumes the encoders itself).
  void setTunnelVideoFlagHandler(std::function<void(uint64_t oldFlag, uint64_t newFlag)> handler);

  // ---- QoS decisions (engine queue) ----
  // Frame rate and bitrates (kbps) for the small (3) or big (2) encoder; a
  // new size for the big stream first becomes the encode size. The sub
  // stream's controller (stream type 7) takes decisions for type 7 as its
  // big stream's. Other types change nothing, and the GOP is not applied.
  // An encoder started again (a new size, an error, a switch of kind) takes
  // the stream's last decision rather than the host's bitrate, until the
  // host sets a new one.
  void setVideoQosWithFps(int64_t fps, int64_t videoGop, int64_t bitrate, int32_t totalBitrate,
                          double width, double height, uint32_t streamType);
  // Key-frame interval for the big encoder, kept for the next start.
  void setVideoQosWithIDRFps(int64_t idrFps);
  int32_t idrFps() const { return idrFps_.load(); }
  // Nearest-reference mode for the big encoder.
  void enableNearestRPS(int64_t mode);

  // ---- Camera, preprocessing and local preview (zvc_capture_and_enc_camera.cc) ----
  // Starts the preprocessor, applies face detection, posts the camera's
  // frame rate and starts the camera. Returns 0.
  int32_t startCameraCapture();
  // Takes the camera's frames and events, starts key point 30003 and the
  // camera.
  void startCamera();
  // Drops the preprocessor and stops the camera; while pushing with the
  // black stream on, black frames take over until the next camera frame.
  void stopCameraCapture();
  // Creates the preprocessor when none exists (its callbacks come to this
  // controller on the GL queue).
  void startVideoPreprocessor();
  std::shared_ptr<ZVCVideoPreprocessorEx> videoPreprocessor();
  // Camera queue: ignored in the background; the first frame ends key
  // point 30003 with 0; every frame stops the black stream and goes to the
  // preprocessor.
  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame);
  // Preprocessor callbacks (GL queue). The first three frames are not
  // shown; processed frames are encoded.
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>& frame);
  // Whether willAddWatermark would draw the texture: a preview view is set
  // and the output is neither locked nor handed to the app's processing.
  bool wantsPreviewTexture();
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame);
  void onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& frame);
  void onTextureDestoryed();
  // Custom processing and face points go to the custom preprocess delegate;
  // answers whether one took the frame.
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& frame, const std::shared_ptr<ZVSVFrame>& processedFrame,
                            int64_t format);
  void onDetectFacePoints(const std::shared_ptr<void>& points);
  // The output format handed to the preprocessor with a camera frame: the
  // custom render format with custom processing on, else 1 (hardware
  // encoding) or 2.
  int64_t cameraOutputFormat() const;
  // The same buffer (custom processing off) or a new NV12 copy of it.
  kivo::platform::CVPixelBufferRef createPixelBufferForEncodeFromBGRABuffer(
      const kivo::platform::CVPixelBufferRef& bgra);

  // Preview: a host view gets a new ZVCRenderView (its bounds, inserted
  // below the host's subviews); null removes the current one. Main queue.
  void setRenderView(const std::shared_ptr<ZVView>& hostView);
  std::shared_ptr<ZVCRenderView> renderView();
  // Gestures of the preview (main queue).
  void onRenderViewFocusAtPoint(kivo::platform::CGPoint point);
  // Camera zoom = min(zoom x scale, 5.0), only with zoom enabled.
  void onRenderViewPinchScale(double scale);
  bool isCameraFocusPositionInPreviewSupported();

  // Watermark: posted to the camera queue; a normalisation rectangle (x,
  // y, width as fractions of the video size) wins over the position.
  void setWatermark(std::shared_ptr<const kivo::platform::BitmapImage> image);
  void setWatermarkPos(kivo::platform::CGPoint pos);
  void setWatermarkNormalization(kivo::platform::CGRect rect);
  // Where an imageWidth x imageHeight watermark lands on a W x H video.
  static kivo::platform::CGRect watermarkFrame(kivo::platform::CGRect normalization, kivo::platform::CGPoint pos,
                                               double W, double H, double imageWidth, double imageHeight);

  // Source 1: the preview's picture (none without a preview); any other:
  // the next frame that reaches the encoders. The completion runs on the
  // main queue (preview) or the camera queue.
  void snapshotFrom(uint64_t source, std::function<void(std::shared_ptr<ZVCImage>)> completion);

  // ---- Custom capture (zvc_capture_and_enc_custom.cc) ----
  // Starts a host-fed capture: the pacing thread "PushCustomSampleBuffer"
  // and its queue, the capture mark and, with custom audio capture on, the
  // custom audio accumulation buffer. 0 started, -1 already running.
  int32_t startCustomCapture();
  // Ends a host-fed capture: waits for the pacing thread (outside the
  // controller lock), empties the queue, clears the capture mark, frees the
  // custom audio buffer and resets the invalid-session count. Harmless when
  // none runs.
  void stopCustomCapture();
  // A host frame (any thread). The first one after a start is handed on at
  // once; later ones wait in a queue of at most 3 for the pacing thread,
  // which hands on the oldest every interval and repeats the last one.
  // Buffers without a picture are ignored.
  void sendVideoSampleBuffer(const kivo::platform::CMSampleBufferRef& buffer);
  // A host or screen frame (any thread), queued and paced like the sample
  // buffers and handed on through the preprocessor, which custom capture
  // starts with preprocessInCustomMode (without one the frame is dropped).
  // Frames without a picture are ignored.
  void sendVideoFrame(const std::shared_ptr<ZVSVFrame>& frame);
  // The encode size follows the incoming buffers' (oriented) size.
  void setAutoSampleBufferSize(bool v) { autoSampleBufferSize_.store(v); }
  // The pacing loop's grid in ms at `fps`: 1000 / fps, 45 at 0 or below,
  // never below 1.
  static float customLoopIntervalMs(int32_t fps);
  // Frames the custom queue holds: enough for a host's burst to wait there
  // instead of pushing its own pictures out.
  static constexpr size_t kCustomQueueDepth = 6;
  // The pause (ms) before the pacing loop's next tick with `waiting`
  // frames left in the queue after a hand-on: the grid's interval, or half
  // of it while a backlog (two or more) waits, so a burst drains before the
  // next one arrives.
  static double customTickGapMs(double intervalMs, size_t waiting);
  // The centre crop of a w x h picture to the aspect of tw x th.
  static kivo::platform::CGRect customCropRect(uint32_t w, uint32_t h, uint32_t tw, uint32_t th);
  // Presentation times (ms) of the queued custom frames, oldest first.
  std::vector<int64_t> customQueuePtsForTesting();
  bool isCustomCaptureRunning();
  // Custom frames handed on to the encoders, and iterations the pacing
  // loop has finished, since the controller was made.
  int64_t customFramesHandedOnForTesting() const { return customFramesHandedOn_.load(); }
  int64_t customLoopIterationsForTesting() const { return customLoopIterations_.load(); }
  // Pacing ticks that found no picture waiting (and none due to repeat).
  int64_t customLoopIdleTicksForTesting() const { return customLoopIdleTicks_.load(); }
  // While held the pacing loop takes nothing; customTickForTesting runs one
  // tick's take and hand-on on the caller's thread instead.
  void holdCustomLoopForTesting(bool held) { customLoopHeld_.store(held); }
  void customTickForTesting(bool repeatDue);

  // ---- Screen capture (zvc_capture_and_enc_screen.cc) ----
  // In-app recording through the shared screen recorder: frames go into the
  // custom-capture road. A start while one is launching does nothing;
  // failures other than the user's refusal are retried after 1 s, three
  // tries in all. Events -1308 (start failed) and -7001 (recorder error).
  void startScreenCapture();
  void startScreenCaptureWithRestRetryCount(int64_t retries);
  void sendScreenCaptureSampleBuffer(const kivo::platform::CMSampleBufferRef& buffer);
  void stopScreenCapture();
  void stopScreenCaptureInternal(bool byCaller);
  void pauseScreenCapture();
  void resumeScreenCapture();
  bool isScreenRecordLaunching() const { return isScreenRecordLaunching_.load(); }
  // The broadcast extension: the tunnel's frames leave as this controller's
  // own encoded output and its PCM is mixed into the published audio. Only
  // when no tunnel exists.
  void startListenReplayKitWithAppGroup(const std::optional<std::string>& appGroup);
  void stopListenReplayKit();
  void pauseReplayKit();
  bool isListeningReplayKit();
  std::shared_ptr<ZVCMediaStreamIPCTunnel> nalTunnel();
  // The settings the extension encodes with, from this controller's state
  // and the main screen's ratio.
  ZVC264TunnelEncodeParam replayKitParams();
  // The same from explicit values: width and height of the video size, the
  // other side divided by the screen ratio (width / height) and truncated
  // to a multiple of 16; the orientation code of the home orientation; the
  // rest cut to 16 bits.
  static ZVC264TunnelEncodeParam replayKitParams(double videoWidth, double videoHeight, double screenWidth,
                                                 double screenHeight, int64_t homeOrientation, int64_t fps,
                                                 int64_t gop, int64_t bitrate, int64_t streamType);
  void updateTunnelEncoderParams();
  // Pause-word changes while a tunnel exists: only bits 1, 4 and 8 (mask
  // 13) pause or resume the encoders, the tunnel and the pause sender.
  void onTunnelVideoFlagChanged(uint64_t oldFlag, uint64_t newFlag);
  void setAudioSubStreamPublishEnable(bool enable);
  // The controller that runs the local audio when it is not this one (a
  // sub-stream share): its first encoded frame also opens this controller's
  // mix of the extension's PCM. Null: only this controller's own audio.
  void setLocalAudioController(std::weak_ptr<ZVCCaptureAndEnc> controller);
  // True once the published audio has its first encoded frame.
  bool localAudioStarted();
  // Tunnel delivery (on the tunnel's delegate queue).
  void onTunnelPacket(const ZVSNALPacketPtr& packet);
  void onTunnelPCMPacket(const std::shared_ptr<ZVSAudioPacket>& packet);
  void onTunnelConnected();
  void onTunnelDisconnected(bool byUser);
  // Extension PCM handed to the audio mixer so far (tests).
  int64_t tunnelPCMMixedForTesting() const { return tunnelPCMMixed_.load(); }

  // ---- Audio side (zvc_capture_and_enc_audio.cc) ----
  void startLocalAudio();
  void stopLocalAudio();
  void pauseRecord();
  void resumeRecord();
  void setEnableMute(bool enable);
  void setEnableSoftAEC(bool enable);
  void setEnableSoftAGC(bool enable);
  void setEnableSoftANS(bool enable);
  void setEnableAudioPreview(bool enable);
  void setAudioSampleRate(int32_t rate);
  int32_t audioSampleRate();
  void setAudioChannels(int32_t channels);
  int32_t audioChannels();
  void setAudioFormat(int32_t format);
  int32_t audioFormat() const { return audioFormat_.load(); }
  uint32_t volumeLevel();
  void setEnableEosMode(bool enable);
  void setAudioCallbackDataFormat(const audio::DataCallbackFormat& format);
  void setAudioQosWithFrameLen(int64_t frameLenMs, int64_t bitrate, float fecRate);
  // Host PCM: 2048 or 4096 bytes, in custom audio mode only. 0 when queued,
  // -1 when refused (with an error line).
  int sendCustomPCMData(const uint8_t* data, uint32_t length);
  int sendCustomPCMData(const uint8_t* data, uint32_t length, uint64_t timestampMs, int32_t sampleRate,
                        int32_t channels);
  // Accumulates the buffer's PCM and sends it in 2048-byte blocks.
  void sendAudioSampleBuffer(const ZVSampleBuffer& buffer);
  // In-app screen recording audio (type 2 app audio, 3 the microphone):
  // mixed into one stream by the recording mixer (made on first use) and
  // sent as above. One second without such a buffer starts the silence
  // sender (on the main queue); the next buffer stops it.
  void sendAudioSampleBuffer(const ZVSampleBuffer& buffer, int64_t type);
  void sendMutedAudioSampleBufferDelay();
  void sendMutedAudioSampleBuffer();
  void cancelSendMutedAudioSampleBuffer();
  // With custom audio capture the mixer sends silence instead of app audio
  // (true) or mixes again (false); without it, custom capture stops and the
  // push pauses (true), or the push resumes and custom capture starts.
  void setCustomAudioMuted(bool muted);
  // The recording mixer's start time: the first pushed video frame's time
  // (the custom video path passes each pushed frame's time; only the first
  // counts). Makes the mixer when none exists.
  void setReplayKitStartTime(const kivo::platform::CMTime& time);
  // The recording mixer's measured app-audio arrival gap in ms (0 without
  // a mixer), which pushed video frame times are moved by.
  int64_t replayKitDeltaTime();
  std::shared_ptr<ZVReplayKitMixer> replayKitMixer();
  // The accumulation buffer of custom capture (made and freed by custom
  // capture; made here for the audio side's own use and tests).
  void createCustomAudioBuffer();
  void freeCustomAudioBuffer();
  uint32_t customAudioBufferOffset();

  // ZVIAudioRecordDelegate / ZVIAudioEncodeULMADataDelegate.
  void onRecordPcmData(AudioFrame* frame) override;
  void onRecordSpeedPcmData(AudioFrame* frame) override;
  void onRecordEncData(AudioFrame* frame) override;
  void onEncodeDataWithULMDHeader(AudioFrame* frame) override;

  // ---- Plain settings ----
  bool enableCustomAudioCapture() const { return enableCustomAudioCapture_.load(); }
  void setEnableCustomAudioCapture(bool v) { enableCustomAudioCapture_.store(v); }
  // Host PCM in place of the microphone, or back: stores the flag and, while
  // the local audio runs, moves the engine's input at once (otherwise the
  // next start takes the flag).
  void switchCustomAudioCapture(bool enable);
  bool enablePureAudioPush() const { return enablePureAudioPush_.load(); }
  void setEnablePureAudioPush(bool v) { enablePureAudioPush_.store(v); }
  bool enableCameraCapture() const { return enableCameraCapture_.load(); }
  void setEnableCameraCapture(bool v) { enableCameraCapture_.store(v); }
  bool enableBlackStreamNal() const { return enableBlackStreamNal_.load(); }
  bool enableH265Encode() const { return enableH265Encode_.load(); }
  bool enableVideoHWAcceleration() const { return enableVideoHWAcceleration_.load(); }
  bool enableMute() const { return enableMute_.load(); }
  bool enableFrontCamera() const { return enableFrontCamera_.load(); }
  bool hasRecvFirstAudioFrame() const { return hasRecvFirstAudioFrame_.load(); }
  bool hasCapture() const { return hasCapture_.load(); }
  int32_t rcMethod() const { return rcMethod_.load(); }
  int32_t minQP() const { return minQP_.load(); }
  int32_t maxQP() const { return maxQP_.load(); }
  int32_t videoFPS() const { return videoFPS_.load(); }
  int64_t videoBitrate() const { return videoBitrate_.load(); }
  int64_t videoEncodeGop() const { return videoEncodeGop_.load(); }
  int64_t pauseFPS() const { return pauseFPS_.load(); }
  int64_t pauseTime() const { return pauseTime_.load(); }
  int32_t invalidEncoderSessionCount() const { return invalidEncoderSessionCount_.load(); }
  double videoWidth() const { return videoWidth_.load(); }
  double videoHeight() const { return videoHeight_.load(); }
  bool enableRPS() const { return enableRPS_.load(); }
  bool enableGSensor() const { return enableGSensor_.load(); }
  bool isAnnexB() const { return isAnnexB_.load(); }
  bool isOutputLocked() const { return lockOutput_.load(); }
  bool enableFaceDetect() const { return enableFaceDetect_.load(); }
  bool enableTouchFocus() const { return enableTouchFocus_.load(); }
  bool realtimeMode() const { return realtimeMode_.load(); }
  int64_t rotation() const { return rotation_.load(); }
  int64_t renderMode() const { return renderMode_.load(); }
  bool enableFpsLimit() const { return enableFpsLimit_.load(); }
  void setEnableFpsLimit(bool v) { enableFpsLimit_.store(v); }
  bool preprocessInCustomMode() const { return preprocessInCustomMode_.load(); }
  void setPreprocessInCustomMode(bool v) { preprocessInCustomMode_.store(v); }
  void setPauseTime(int64_t seconds) { pauseTime_.store(seconds); }
  bool smallVideoEnabled() const { return enableSmallVideo_.load(); }
  int32_t smallVideoFps() const { return smallVideoFps_.load(); }
  int32_t smallVideoBitrate() const { return smallVideoBitrate_.load(); }
  double smallVideoWidth() const { return smallVideoWidth_.load(); }
  double smallVideoHeight() const { return smallVideoHeight_.load(); }

  // ---- Process-wide GOP index ----
  static int64_t lastEncodedGopIndex();
  static void setLastEncodedGopIndex(int64_t index);

  // ---- Test seams ----
  ZVCCameraCapturer& cameraCapturer() { return *cameraCapturer_; }
  AudioDataSender& audioDataSender() { return *audioDataSender_; }
  void setVideoEncoderForTesting(std::shared_ptr<ZVCVideoEncoder> big, std::shared_ptr<ZVCVideoEncoder> small);
  int restartEncoderCountForTesting() const { return restarts_.load(); }
  // The parameter record of the last start of the big (2) or small (3)
  // encoder.
  ZVSVideoEncoderParam lastEncoderParamForTesting(bool small);
  std::shared_ptr<ZVCVideoEncoder> bigEncoderForTesting() { return bigEncoder(); }
  std::shared_ptr<ZVCVideoEncoder> smallEncoderForTesting() { return smallEncoder(); }
  // Video QoS decisions handed to this controller, whatever their type.
  int videoQosDecisionCountForTesting() const { return videoQosDecisions_.load(); }
  // Takes the host PCM blocks in place of the audio engine (set before use).
  void setCustomPCMReceiverForTesting(std::function<void(AudioFrame*)> receiver) {
    customPCMReceiver_ = std::move(receiver);
  }
  const std::shared_ptr<ZVCAudioEncodeULMADataCallback>& ulmaCallbackForTesting() const {
    return audioEncodedULMACallback_;
  }

 private:
  void Init();
  std::shared_ptr<ZVINotifyDelegate> notifyDelegate();
  std::shared_ptr<ZVICaptureAndEncDelegate> delegate();
  std::shared_ptr<ZVICustomPreprocessDelegate> customPreprocessDelegate();
  std::shared_ptr<ZVCVideoEncoder> bigEncoder();
  std::shared_ptr<ZVCVideoEncoder> smallEncoder();
  void resetRenderPeriodStatistics();
  void postToCameraQueue(std::function<void()> block);
  bool backCameraSelected() const { return !enableFrontCamera_.load(); }
  // The accumulated custom PCM cut into 2048-byte blocks; lock held.
  void sendAccumulatedBlocksLocked(const ZVSampleBuffer& buffer);

  std::atomic<int32_t> streamType_;
  std::atomic<double> videoWidth_{0}, videoHeight_{0};
  std::atomic<int32_t> videoFPS_{15};
  std::atomic<int64_t> videoBitrate_{0};
  std::atomic<int64_t> videoEncodeGop_{0};
  std::atomic<int32_t> minQP_{-1}, maxQP_{-1};
  std::atomic<int32_t> rcMethod_{1};
  std::atomic<int32_t> idrFps_{15};
  std::atomic<bool> enableVideoHWAcceleration_{true};
  std::atomic<bool> enableH265Encode_{false}, enableRPS_{false}, isAnnexB_{false}, realtimeMode_{false};
  std::atomic<bool> enableCameraCapture_{true}, enableFrontCamera_{true}, enableFaceDetect_{true},
      enableTouchFocus_{true};
  std::atomic<bool> enableMirror_{false}, enableZoom_{false}, enableGSensor_{false}, enableCustomProcess_{false},
      lockOutput_{false};
  std::atomic<int64_t> homeOrientation_{0}, rotation_{0}, outputRotation_{0}, renderMode_{0},
      customRenderFormat_{0}, customPreprocessFormat_{0}, sampleHomeOrientation_{0};
  std::atomic<int32_t> audioFormat_{10};
  std::atomic<bool> enableMute_{false}, enableAudioPreview_{false}, enableCustomAudioCapture_{false},
      enablePureAudioPush_{false};
  std::atomic<int64_t> pauseFPS_{5}, pauseTime_{300}, pauseTS_{0};
  std::atomic<bool> enableBlackStreamNal_{false};
  std::atomic<bool> enableFpsLimit_{false}, preprocessInCustomMode_{false}, enableSmallVideo_{false};
  std::atomic<double> smallVideoWidth_{0}, smallVideoHeight_{0};
  std::atomic<int32_t> smallVideoFps_{0}, smallVideoBitrate_{0};
  std::atomic<bool> isPushing_{false}, isPaused_{false}, hasCapture_{false}, hasRecvFirstAudioFrame_{false};
  std::atomic<uint64_t> audioEnableFlag_{0}, videoEnableFlag_{0}, videoPauseFlag_{0};
  std::atomic<int32_t> invalidEncoderSessionCount_{0};
  std::atomic<int> restarts_{0};
  std::atomic<int> videoQosDecisions_{0};
  std::atomic<int64_t> audioFramesSent_{0};

  // Custom capture: the controller lock (recursive: a handed-on frame's
  // call chain may call the setters), the queue and the pacing thread. The
  // lock is held only to change the queue and its marks, never across a
  // hand-on: the senders and setters (on the engine queue) never wait for
  // GL or encode work. Hand-ons are one at a time under their own lock.
  struct CustomLoopControl;
  void customSampleBufferLoopFun(int32_t fps, const std::shared_ptr<CustomLoopControl>& control);
  // Cancels the pacing thread and waits for it; the controller lock is not
  // held (the loop takes it every iteration).
  void stopCustomLoopThread();
  // A queued custom picture: a sample buffer, or a frame (its buffer held
  // here, since the frame itself does not keep it).
  struct CustomEntry {
    kivo::platform::CMSampleBufferRef buffer;
    std::shared_ptr<ZVSVFrame> frame;
  };
  // A picture taken for a hand-on, with what it was taken under: whether it
  // repeats the lone head (already turned), whether it is a lone head that
  // keeps its turned buffer for the repeats, the orientation generation,
  // the home orientation and the picture size.
  struct CustomHandOn {
    CustomEntry entry;
    bool repeat = false;
    bool keep = false;
    uint64_t generation = 0;
    int64_t home = 1;
    kivo::platform::CGSize origin;
  };
  CustomHandOn snapshotCustomLocked(CustomEntry entry);  // lock held
  // Takes the frame to hand on and moves the queue on; false when there is
  // none (an empty queue, or a lone head already handed on while no repeat
  // is due). Lock held.
  bool takeCustomEntryLocked(CustomHandOn* out, bool repeatDue);
  // True while no orientation change came since `h` was taken (takes the lock).
  bool customHandOnCurrent(const CustomHandOn& h);
  // Turns, converts and hands on; the controller lock not held.
  void handOnCustom(const CustomHandOn& h);
  void processSampleBuffer(const CustomHandOn& h);
  void processVideoFrame(const CustomHandOn& h);
  // Appends, dropping the oldest waiting entry of a full queue; lock held.
  void enqueueCustomEntryLocked(CustomEntry entry);
  // At a resume: the host frames that waited through the pause are dropped.
  void dropCustomBacklog();
  std::recursive_mutex customHandOnLock_;
  std::recursive_mutex customLock_;
  uint64_t customGeneration_ = 0;  // guarded by customLock_; each orientation change adds one
  std::vector<CustomEntry> sampleBufferArray_;  // guarded by customLock_
  std::unique_ptr<std::thread> sampleBufferLoopThread_;               // guarded by customLock_
  std::shared_ptr<CustomLoopControl> sampleBufferLoopControl_;         // guarded by customLock_
  bool isLastSampleBuffer_ = false;                                    // guarded by customLock_
  bool hasProcessedVideoFrame_ = false;                                // guarded by customLock_
  kivo::platform::CGSize originSampleBufferSize_;                      // guarded by customLock_
  std::atomic<bool> autoSampleBufferSize_{false};
  std::atomic<int64_t> customFramesHandedOn_{0}, customLoopIterations_{0}, customLoopIdleTicks_{0};
  std::atomic<bool> customLoopHeld_{false};

  std::shared_ptr<ZVCCameraCapturer> cameraCapturer_;
  std::shared_ptr<kivo::platform::DispatchQueue> blackNalSendQueue_;
  std::shared_ptr<kivo::platform::DispatchQueue> backgroundSendQueue_;

  // Encoding stage.
  std::atomic<bool> enableNalCallback_{false}, enableBFrame_{false}, enableClockOverlay_{false};
  std::atomic<bool> isScreenRecording_{false}, isScreenRecordPaused_{false};
  std::atomic<int64_t> lastEncodedFrameIndex_{0};

  // Pause and black-stream senders; the frames, image and timers are
  // guarded by sender_mutex_ (never held while calling out).
  std::mutex sender_mutex_;
  ZVSNALPacketPtr backgroundNAL_;                              // guarded by sender_mutex_
  ZVSNALPacketPtr blackNAL_;                                   // guarded by sender_mutex_
  std::shared_ptr<ZVCImage> pauseImage_;                       // guarded by sender_mutex_
  kivo::platform::CGSize blackStreamNalSize_;                  // guarded by sender_mutex_
  std::unique_ptr<kivo::platform::DispatchTimer> backgroundTimer_;      // guarded by sender_mutex_
  std::unique_ptr<kivo::platform::DispatchTimer> blackStreamNalTimer_;  // guarded by sender_mutex_
  std::function<void(uint64_t, uint64_t)> tunnelVideoFlagHandler_;      // guarded by sender_mutex_
  std::atomic<bool> disableAutoCleanupMuteImage_{false};
  std::atomic<int64_t> lastFPSTickMS_{0};

  std::mutex encoder_mutex_;
  std::shared_ptr<ZVCVideoEncoder> videoEncoder_;       // guarded by encoder_mutex_
  std::shared_ptr<ZVCVideoEncoder> smallVideoEncoder_;  // guarded by encoder_mutex_
  ZVSVideoEncoderParam lastBigParam_, lastSmallParam_;   // guarded by encoder_mutex_
  // The bandwidth estimate's last decision for a stream, for the next start.
  struct QosDecision {
    bool valid = false;
    int64_t fps = 0;
    int64_t bitrate = 0;
  };
  QosDecision bigQos_, smallQos_;  // guarded by encoder_mutex_
  // The bitrate a start sets: the stream's last decision, else `host`.
  int64_t startBitrate(bool small, int64_t host);
  // After a start: the frame rate of the stream's last decision, if any.
  void replayQosFps(const std::shared_ptr<ZVCVideoEncoder>& encoder, bool small);

  std::mutex delegate_mutex_;
  std::weak_ptr<ZVICaptureAndEncDelegate> delegate_;                    // guarded by delegate_mutex_
  std::weak_ptr<ZVINotifyDelegate> notifyDelegate_;                     // guarded by delegate_mutex_
  std::weak_ptr<ZVICustomPreprocessDelegate> customPreprocessDelegate_;  // guarded by delegate_mutex_
  std::shared_ptr<ZVCRenderStats> renderStats_;                         // guarded by delegate_mutex_
  std::shared_ptr<ZVCSnapshotManager> snapshotManager_;                 // guarded by delegate_mutex_
  std::shared_ptr<ZVCRenderView> renderView_;                           // guarded by delegate_mutex_
  std::shared_ptr<audio::DataCallbackFormat> audioCallbackDataFormat_;  // guarded by delegate_mutex_
  std::shared_ptr<ZVIBeautySizeListener> beautyManager_;                // guarded by delegate_mutex_
  std::shared_ptr<ZVCVideoPreprocessorEx> videoPreprocessor_;            // guarded by delegate_mutex_
  std::shared_ptr<const kivo::platform::BitmapImage> watermark_;         // guarded by delegate_mutex_
  kivo::platform::CGPoint watermarkPos_;                                 // guarded by delegate_mutex_
  kivo::platform::CGRect watermarkNormalization_;                                        // guarded by delegate_mutex_

  // Camera side: the receiver of the camera's frames, the preprocessor's
  // callbacks and the preview's gestures (owned here, registered weakly).
  class VideoFrontDelegates;
  std::shared_ptr<VideoFrontDelegates> videoFrontDelegates_;  // guarded by delegate_mutex_
  // Made on first use.
  std::shared_ptr<VideoFrontDelegates> videoFrontDelegates();
  void renderVFrame(const std::shared_ptr<ZVSVFrame>& frame);
  void applyWatermark();
  std::atomic<bool> hasRecvFirstVideoFrame_{false};

  std::shared_ptr<ZVCAudioCaptureDataCallback> audioRawCaptureCallback_;
  std::shared_ptr<ZVCAudioCaptureDataCallback> audioCaptureCallback_;
  std::shared_ptr<ZVCEncodedAudioDataCallback> encodedAudioCallback_;
  std::shared_ptr<ZVCAudioEncodeULMADataCallback> audioEncodedULMACallback_;
  std::shared_ptr<AudioDataSender> audioDataSender_;
  std::shared_ptr<audio::AudioSubStreamApple> audioSubStream_;

  // Called on one thread at a time each: the send logger on the local stream
  // thread, the custom-capture logger under audioBufferLock_.
  ZVCCoalescingOperation audioSendLogger_;
  ZVCCoalescingOperation customCaptureLogger_;

  std::function<void(AudioFrame*)> customPCMReceiver_;  // set before use (tests)

  // The in-app recording mixer and the pending silence sender (the token
  // of the delayed sendMutedAudioSampleBuffer on the main queue).
  std::mutex rpMixerLock_;
  std::shared_ptr<ZVReplayKitMixer> rpMixer_;                       // guarded by rpMixerLock_
  std::optional<kivo::platform::DispatchQueue::CancelToken> mutedSend_;  // guarded by rpMixerLock_

  // Screen capture: the receiver of the recorder's and the tunnel's calls
  // (holds this controller weakly), the tunnel and the frame-rate reporter.
  class ScreenReceiver;
  std::shared_ptr<ScreenReceiver> screenReceiver();
  void reportTunnelFrame();
  std::mutex screenMutex_;
  std::shared_ptr<ScreenReceiver> screenReceiver_;           // guarded by screenMutex_
  std::shared_ptr<ZVCMediaStreamIPCTunnel> nalTunnel_;       // guarded by screenMutex_
  std::weak_ptr<ZVCCaptureAndEnc> localAudioController_;    // guarded by screenMutex_
  ZVCCoalescingOperation screenCaptureReporter_;             // guarded by screenMutex_
  std::atomic<bool> isScreenRecordLaunching_{false};
  std::atomic<int64_t> screenVideoFrameIndex_{0};
  std::atomic<int64_t> screenCaptureReportedTicks_{0};
  std::atomic<int64_t> tunnelPCMMixed_{0};

  std::mutex audioBufferLock_;
  std::vector<uint8_t> audioBuffer_;  // guarded by audioBufferLock_; empty: none
  uint32_t audioBufferOffset_ = 0;    // guarded by audioBufferLock_
  uint64_t lastNoBufferLogTick_ = 0;  // guarded by audioBufferLock_
};

}  // namespace zvmorvik
