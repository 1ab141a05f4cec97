// KIVOCloudImpl: the room object. It owns the room core, the engine
// adapter, the local stream controllers and the room records, and it is the
// receiver of every report of the engines below it.
//
// Threading: public methods may be called from any thread and move their
// work to the engine queue (`_queue`), where every field below changes
// unless its comment says otherwise. Engine reports arrive on the engines'
// threads and hop to `_queue`; host callbacks go to `_delegateQueue`.
// `_currentPublishClouds` has its own lock. Sub-rooms (KIVOSubCloud) share
// `_queue`; only the methods they override are virtual.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_internal_delegates.h"
#include "api/kivo_core_report_handler.h"
#include "api/kivo_publish_map.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "video/codec/zvi_notify_delegate.h"
#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/event/kivo_stream_type.h"
#include "base/thread/coalescing_operation.h"

namespace zvmorvik {
class ZVView;
struct KIVOTranscodingConfigInternal;
struct _KIVOEncodeConfigParam;
struct _KIVONetworkEnterRoomParam;
struct ZVSNALPacket;
class KIVONetwork;
class KIVOEngineAdapter;
class ZVCStatusModule;
class AudioMixedAllDataCallbackAdapter;
class ZVCAudioEventCallback;
class ZVCAudioPlayoutDataCallback;
class ZVCAudioFileWriteCallback;
class ZVCCaptureAndEnc;
class ZVCMediaRecorder;
class ZVCMediaRecorderDelegate;
namespace audio {
class AudioSubStreamApple;
}  // namespace audio
}  // namespace zvmorvik

namespace kivo::platform {
class DispatchTimer;
struct Notification;
}  // namespace kivo::platform

namespace kivo::api {

// Marks the calling thread, for its lifetime, as running a host PCM
// callback on one of the audio engine's own threads (capture, processing,
// playout, a member's jitter buffer). Making a room object there would clean
// the engine under the thread that feeds it, so sharedInstance refuses it.
class AudioThreadCallbackScope {
 public:
  AudioThreadCallbackScope();
  ~AudioThreadCallbackScope();
  AudioThreadCallbackScope(const AudioThreadCallbackScope&) = delete;
  AudioThreadCallbackScope& operator=(const AudioThreadCallbackScope&) = delete;
  static bool active();
};

class KIVOConfig;
class KIVOConfigRenderConfig;
class KIVORoomInfo;
class KIVODashBoard;
class KIVOEncodeTypeDecision;
class KIVOSubCloud;
class KIVORoomCore;
class KIVORemoteStreamRender;
class ZVDeviceManager;
class ZVAudioEffectManager;
class ZVCAudioVolumeEvaluator;
class ZVCMediaRecorder;
class ZVDateFormatter;

class KIVOCloudImpl : public KIVOCloud,
                      public KIVOCoreReportHandler,
                      public KIVOCaptureAndEncDelegate,
                      public KIVORenderAndDecDelegate,
                      public KIVONotifyDelegate,
                      public KIVOAudioEngineEventDelegate,
                      public KIVOAudioDataDelegate,
                      public zvmorvik::ZVINotifyDelegate,
                      public zvmorvik::ZVICaptureAndEncDelegate,
                      public zvmorvik::ZVICustomPreprocessDelegate,
                      public std::enable_shared_from_this<KIVOCloudImpl> {
 public:
  using Task = std::function<void()>;

  KIVOCloudImpl();
  ~KIVOCloudImpl() override;
  KIVOCloudImpl(const KIVOCloudImpl&) = delete;
  KIVOCloudImpl& operator=(const KIVOCloudImpl&) = delete;

  // Initialises an object that uses `queue` as its engine queue.
  void init(KIVODispatchQueuePtr queue);
  // A new object of type T (this class or a sub-room's) that is destroyed on
  // its engine queue, after what was queued before, whichever thread lets
  // go of it last. An engine, capture or network thread holds the object
  // for the length of a callback; were it the last holder, the destructor
  // (capture, room core and engine tear-down) would run there, under that
  // thread's own locks, and wait on them for ever.
  template <class T>
  static std::shared_ptr<T> makeReleasedOnQueue() {
    return std::shared_ptr<T>(new T(), [](T* cloud) { releaseOnQueue(cloud); });
  }
  static void releaseOnQueue(KIVOCloudImpl* cloud);
  // The main room object: own engine queue, stream controllers, audio wiring.
  static std::shared_ptr<KIVOCloudImpl> initInternal();
  // A sub-room's object on the main object's engine queue (role 21).
  static std::shared_ptr<KIVOCloudImpl> initInternal(KIVODispatchQueuePtr queue);
  static KIVODispatchQueuePtr createQueue();
  void identifyKIVOFrameworkType();
  void releaseAudioCapture();
  // The SDK version text packed as major << 24 | (minor & 15) << 20 |
  // (patch & 0xFFFF), patch being the last of three or more components.
  static uint32_t packedVersion(const std::string& version);
  // The effect manager, created on first use.
  std::shared_ptr<ZVAudioEffectManager> audioEffectManager();

  // Exit bookkeeping on `exitedRoomFlags`: bit 0 the room is left, bit 1
  // local capture runs, bits 32-63 the kick-out reason (signed).
  static constexpr int64_t kExitedRoomLeft = 1;
  static constexpr int64_t kExitedCaptureRunning = 2;
  static constexpr int kExitedReasonShift = 32;
  // Engine queue: local capture has stopped; sends the pending exit notice.
  void onLocalAudioCaptureStopped();
  // Engine queue: when the room is left and capture is off, tells the host
  // with `reason` and clears the word.
  void notifyExitIfDone(int64_t reason);
  // Caller's thread: a parameter error of an enter request (-3316..-3320,
  // -3340 of a sub-room): logged, recorded and reported to the host, with
  // no change of room state or capture.
  void reportEnterParamError(int32_t code, const std::string& message);
  // Caller's thread: counts a message of `bytes` against the shared rate
  // window; false (with the kind's warning line) when the window is full.
  bool acceptMessageInWindow(size_t bytes, bool sei);
  // Engine queue: initialises the room core with the cached token.
  void initNetwork(uint32_t sdkAppId, const std::string& userId, const std::string& userSig);

  // Public methods.
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) Ret Name Params override;
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD

  // Queue helpers. asyncRun posts `task` to the engine queue holding this
  // object weakly (skipped once it is gone); syncRun runs it with the queue
  // current; asyncRunOnDelegateQueue drops it while the delegate queue is
  // null.
  void asyncRun(Task task);
  // Posts a setter whose latest call is all that counts: while a task of
  // the same `kind` waits on the engine queue, a new call only replaces
  // what that task will run. A storm of calls thus queues one task per
  // kind, and the last value takes effect when that task is reached rather
  // than behind every earlier call.
  void asyncSet(const std::string& kind, Task task);
  // Posts a mute (on/off state of one `kind`) keeping the order of every
  // call: while the task last posted to the engine queue is a waiting mute
  // of the same kind, a new call only replaces what it will run; anything
  // posted in between makes the next mute a task of its own. A storm of
  // mute calls thus queues one task, and no mute moves past another call.
  void asyncMute(const std::string& kind, Task task);
  // asyncSet of the microphone's software volume.
  void postCaptureVolume(int64_t volume);
  void syncRun(Task task);
  void asyncRunOnDelegateQueue(Task task);
  void runAfter(int32_t delayMs, Task task);
  KIVODispatchQueuePtr delegateQueue();
  // asyncSet's waiting setters by kind (any thread, under the mutex).
  std::mutex _pendingSettersMutex;
  std::map<std::string, Task> _pendingSetters;
  // asyncMute's tail: the waiting mute and the post count when it was
  // posted (under _pendingSettersMutex; every post through the helpers
  // counts).
  struct PendingMute {
    std::string kind;
    Task task;
    uint64_t posted = 0;
  };
  std::shared_ptr<PendingMute> _tailMute;
  uint64_t _postCount = 0;
  // The process-wide audio engine belongs to the shared room object made
  // last: sharedInstance gives each object a generation and makes it the
  // engine's owner. Queued work of an object the engine no longer belongs
  // to (a destroyed object whose queue the next one stopped waiting for)
  // runs as a no-op, so none of it lands on the next object's engine
  // state. Generation 0 (sub-rooms, objects made without sharedInstance)
  // always runs.
  // claimAudioEngine makes a new generation the owner (from then on the
  // previous owner's queued work is a no-op) and returns it for the object
  // about to be made.
  static uint64_t claimAudioEngine();
  bool ownsAudioEngine() const;
  std::atomic<uint64_t> _engineGeneration{0};
  // Set by the tear-down once it gave the engine back to its defaults (or
  // left it to the next owner): the destructor, which may run long after,
  // then leaves the engine and its music alone.
  std::atomic<bool> _engineReleased{false};
  // The host's receiver; read from any thread, written on the engine queue.
  std::shared_ptr<KIVOCloudDelegate> delegate();
  void setDelegateValue(const std::shared_ptr<KIVOCloudDelegate>& delegate);
  // Engine queue: one line on the debug panel.
  void dashboardLog(const std::string& line);
  void setDelegateQueueValue(KIVODispatchQueuePtr queue);

  int32_t getBigStreamVideoFPS();
  int32_t getSmallStreamVideoFPS();
  int32_t getSubStreamVideoFPS();
  void startPushingForSubCloud();
  void startAudioDeviceStatusCheckTimer();
  void stopAudioDeviceStatusCheckTimer();

  // Shut-down: observers removed at once, tear-down posted to the queue. The
  // posted step holds the object strongly, so it runs even when the caller
  // dropped the last other reference.
  virtual void destroyClean();

  // Logging front.
  // printf-style text for apiLog and the dashboard lines.
  static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  void apiLog(const std::string& text);
  void apiLog(const std::string& text, bool toKibana);
  void onLog(const std::string& log, int64_t level, const std::string& module);

  // Results and errors to the host.
  void sendErrorToDelegate(int32_t code, const std::string& message,
                           std::optional<json::Object> extInfo);
  void sendWarningToDelegate(int32_t code, const std::string& message,
                             std::optional<json::Object> extInfo);

  // Statistics.
  void tryStartStatistics();
  void startStatistics();
  void stopStatistics();
  int64_t calcNetworkQualityWithLoss(uint32_t loss, uint32_t rtt);

  // Room paths on the engine queue.
  // The one exit path of every kind of leaving (kivo_cloud_exit.cc).
  // `stopCapture` also stops local capture and audio and tells the host;
  // `reqExit` asks the core to leave; `reason` is for the log only.
  virtual void exitRoomInternalWithStopCapture(bool stopCapture, bool reqExit,
                                               const std::string& reason);
  // Clears the local mute choices of every remote user and of all users.
  void clearMuteStates();
  // Drops this object as the event receiver of every remote user's main
  // controller and stops it and the user's sub-stream controller; the main
  // object's choices for a user no other session plays go back to the
  // engine's defaults with it.
  void stopRemoteRenders();
  // Cancels the status collection timer.
  void stopCollectStatus();
  // Stops observing the application's will-terminate notice.
  void stopObservingWillTerminate();
  // True when `roomId` is neither 0 nor 4294967295 (those name a text room).
  static bool isNumericRoom(uint32_t roomId);
  void makeStreamsEffectiveAfterNetworkInited();
  // Reads the non-empty string "strGroupId" of the business-info JSON into
  // `value` and rewrites `bizInfo` without "strGroupId" and "Role" (pretty
  // JSON, or "" when nothing remains). Only the key "strGroupId" does
  // anything; text that is not a JSON object is left as it is. `remove`
  // does not change the result.
  // The posted part of enterRoom: `params` is the caller's copy, the text
  // id, business info, enter time and scene were resolved on its thread.
  virtual void enterRoomBlock(const std::shared_ptr<KIVOParams>& params, uint32_t callerRoomId,
                      const std::string& strRoomId, const std::optional<std::string>& bizInfo,
                      uint64_t enterTime, uint32_t appScene);
  static void extractBizInfoAndProcess(std::optional<std::string>* bizInfo, const std::string& key,
                                       std::string* value, bool remove);
  // Shared by the enter blocks of the room object and of sub-rooms.
  // "major.minor" of the OS version ("0.0" when unknown).
  static std::string osVersionText();
  // The banner that opens every enter attempt in the log (four rules around
  // the SDK, device and system versions).
  void logVersionBanner(const std::string& sdkVersion, const std::string& deviceName, const std::string& osVersion);
  // The room core was initialised for the same application, user,
  // signature, business info and private map key as `last`.
  static bool sameEnterIdentity(const KIVOParams& params, const std::shared_ptr<KIVOParams>& last);
  // The enter record's common fields; the codec fields keep their defaults.
  zvmorvik::_KIVONetworkEnterRoomParam enterRecordFor(const KIVOParams& params,
                                                      const std::string& strRoomId,
                                                      const std::optional<std::string>& bizInfo,
                                                      uint32_t appScene,
                                                      const std::string& deviceName,
                                                      const std::string& osVersion);
  // Hands the device description to the status and key-point reports.
  static void reportDeviceInfo(uint32_t sdkAppId, uint32_t framework, uint32_t appScene);
  // The process-wide room object when one exists; never creates one.
  static std::shared_ptr<KIVOCloudImpl> existingSharedInstance();
  // Audio quality of the scene: speech for 0 and 2, default for 1 and 3.
  void setAudioQualityByScene(int64_t scene);

  // Status collection and the termination handler the enter relies on
  // (engine queue).
  void startCollectStatus();
  void onTerminate();
  void muteLocalVideo(const std::shared_ptr<KIVOCloudImpl>& requester, int64_t streamType,
                      bool mute);
  void muteLocalAudio(const std::shared_ptr<KIVOCloudImpl>& requester, bool mute);
  // Moves the publication of the local video (`streamType` 0: the main
  // streams, 2: the sub stream) or audio to `to`; a takeover remembers the
  // old publisher for handBackPublication.
  void moveLocalVideo(const std::shared_ptr<KIVOCloudImpl>& to, int64_t streamType, bool takeover);
  void moveLocalAudio(const std::shared_ptr<KIVOCloudImpl>& to, bool takeover);
  // `leaving` (a sub-room that leaves its room or is destroyed) gives the
  // local streams it took over back to their earlier publisher (this
  // object when none is left), in the mute state that one left them in.
  void handBackPublication(const std::shared_ptr<KIVOCloudImpl>& leaving);

  // Local up streams and encode configurations (kivo_cloud_upstream.cc).
  // Engine queue, except pushVideo (encoder threads) and
  // isPublishingInCloud (any thread).
  bool isPublishingInCloud(const std::shared_ptr<KIVOCloudImpl>& cloud, uint32_t streamType);
  void setVideoQuality(int64_t mode, int64_t preference);
  void flushBigVideoEncodeConfig();
  void flushSmallVideoEncodeConfig();
  void flushSubStreamVideoEncodeConfig();
  void flushScreenCaptureVideoEncodeConfig();
  zvmorvik::_KIVOEncodeConfigParam encodeConfigFrom(KIVORect rect);
  void flushVideoEncodeConfig(int32_t type, const zvmorvik::_KIVOEncodeConfigParam& param);
  void addUpStream(KivoStreamType type);
  void removeUpStream(KivoStreamType type);
  void muteUpStream(KivoStreamType type, bool mute);
  void setNetworkAudioEncodeConfig();
  void enableNetworkBlackStream(bool enable);
  void enableNetworkSmallStream(bool enable);
  void pushVideo(const zvmorvik::ZVSNALPacket& packet);
  void enableSubCustomVideoCapture(bool enable);
  // A checked host frame as a sample buffer: byte data copied once into a
  // new pixel buffer ('f420', '420f' or 'BGRA'), a pixel buffer wrapped as
  // it is; presentation time = the frame's time stamp, or the custom clock
  // for 0. Null when no buffer can be made. Caller's thread.
  static platform::CMSampleBufferRef customVideoSampleBuffer(const KIVOVideoFrame& frame);

  // Capture configuration and encode sizes (engine queue).
  static int64_t convertRotation(int64_t rotation);
  void applyRenderConfig(KIVORemoteStreamRender& render);
  void applyCaptureConfig();
  void applySubStreamCaptureConfig();
  void applyScreenConfig();
  KIVOSize getEncVideoSize();
  KIVOSize getSubStreamEncVideoSize();
  KIVOSize getSmallEncVideoSize();
  KIVOSize getEncVideoSizeWithParam(const KIVOVideoEncParam& param, KIVOSize customVideoSize);
  void setEncVideoSize();
  void setSubStreamEncVideoSize();
  void setSmallEncVideoSize();
  void setEncVideoSizeWithParam(const KIVOVideoEncParam& param, KIVOSize customVideoSize);
  bool rpsAvailableWithScene(int64_t scene, KIVOSize encodeSize);
  // The host's capture size when set, else 1080 x 1920.
  KIVOSize captureResolution();
  // The room utilities' size of a resolution code.
  static KIVOSize videoSizeByResolution(int64_t resolution, bool portrait,
                                        bool fixByScreenAspectRatio);

  // Small stream and device manager (engine queue unless said otherwise).
  void doSetSmallVideoEncParam(std::shared_ptr<KIVOVideoEncParam> param, bool enable,
                               KIVOSize customVideoSize);
  // Any thread; made once.
  std::shared_ptr<ZVDeviceManager> deviceManager();

  // KIVOCoreReportHandler

  virtual void onRequestToken(int code, std::string errMsg, uint64_t tinyId,
                              const zvmorvik::ZVCopyOnWriteBuffer* token) override;
  virtual void onRequestAccIP(int code, std::string errMsg, bool isAcc) override;
  virtual void onEnterRoom(int code, std::string errMsg) override;
  virtual void onExitRoom(int code, std::string errMsg) override;
  virtual void onKickOut(int code, std::string errMsg) override;
  virtual void onConnectOtherRoom(std::string userId, int errCode, std::string errMsg) override;
  virtual void onDisconnectOtherRoom(int code, std::string errMsg) override;
  virtual void onSwitchRoom(int code, std::string errMsg) override;
  virtual void onCallExperimentalAPI(int code, std::string json) override;
  virtual void onAVUserListChange(const UserInfoList& userEnter, const UserInfoList& userExit,
                                  const UserInfoList& userChange) override;
  virtual void onWholeUserListChange(const UserInfoList& userList,
                                     const UserInfoList& userExit) override;
  virtual void onAddUpStream(int code, std::string errMsg, KivoStreamType type) override;
  virtual void onRemoveUpStream(int code, std::string errMsg, KivoStreamType type) override;
  virtual void onRequestDownStream(int code, std::string errMsg, uint64_t tinyId,
                                   KivoStreamType type) override;
  virtual void onNotify(uint64_t tinyId, KivoStreamType type, int errCode,
                        std::string errMsg) override;
  virtual void onNetworkTestCallback(std::shared_ptr<KIVOSpeedTestResult> result,
                                     uint32_t finishedCount, uint32_t totalCount) override;
  virtual void onVideoQosChange(const zvmorvik::VideoQosPara* para) override;
  virtual void onAudioQosChange(const zvmorvik::AudioQosPara* para) override;
  virtual void onIdrFpsChanged(int fps) override;
  virtual void onVideoBlockThresholdChanged(uint32_t threshold) override;
  virtual void onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) override;
  virtual void onRecvFirstAudio(const uint64_t* tinyId) override;
  virtual void onRecvFirstVideo(const uint64_t* tinyId, KivoStreamType type) override;
  virtual void onConnectionLost() override;
  virtual void onTryToReconnect() override;
  virtual void onConnectionRecovery() override;
  virtual void onSendCustomCmdMsgResult(uint32_t streamId, uint32_t seq, int errCode,
                                        std::string errMsg) override;
  virtual void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem* item) override;
  virtual void onRecvSEIMsg(uint64_t tinyId, int streamType,
                            const zvmorvik::ZVCopyOnWriteBuffer* msg) override;
  virtual void onStreamPublished(int code, std::string msg) override;
  virtual void onStreamUnpublished(int code, std::string msg) override;
  virtual void onTranscodingUpdated(int code, std::string msg) override;
  virtual void onCancelTranscoding(int code, std::string msg) override;
  virtual void onStartPublishing(int code, std::string msg) override;
  virtual void onStopPublishing(int code, std::string msg) override;
  virtual void onChangeRole(int code, std::string msg) override;
  virtual void onSendFirstLocalVideoFrame(int streamType) override;
  virtual void onSendFirstLocalAudioFrame() override;
  virtual void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) override;
  virtual void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) override;
  virtual void onRecvEnterRoomVideoConfig(bool enableH265) override;
  virtual void store(const std::string* key, const std::string* value) override;
  virtual bool query(const std::string* key, std::string* value) override;

  virtual void OnRemoteVideoStatusUpdated(std::string userId, int32_t streamType,
                                          int32_t streamStatus, int32_t reason) override;
  virtual void OnRemoteAudioStatusUpdated(std::string userId, int32_t streamStatus,
                                          int32_t reason) override;

  // KIVOCaptureAndEncDelegate
  // Encoded pictures of the local stream controllers (camera, custom and
  // screen input): handed at once, on the encoder's thread, to pushVideo.
  void onEncNAL(const zvmorvik::ZVSNALPacketPtr& packet) override;
  virtual void onScreenShareStart() override;
  virtual void onScreenShareStop(int32_t reason) override;
  virtual void onScreenSharePause(int32_t reason) override;
  virtual void onScreenShareResume(int32_t reason) override;
  virtual void onRenderVideoFrame(const zvmorvik::ZVSVFrame* frame, int32_t steamType) override;
  // Recording hooks: the main controller's pictures and PCM before they are
  // encoded, fed to the local recording. The capture threads only check an
  // atomic switch and hand the frame (the picture shared, the PCM copied
  // once into its sample) to "KIVOEngineQueue", where the recorder lives.
  void captureOnPreEncodeVideoFrame(zvmorvik::ZVCCaptureAndEnc* capture,
                                    const kivo::platform::CMSampleBufferRef& frame) override;
  void captureOnPreEncodeAudioFrame(zvmorvik::ZVCCaptureAndEnc* capture, zvmorvik::AudioFrame* frame) override;
  void recordVideoFrame(const kivo::platform::CMSampleBufferRef& frame);
  void recordAudioSample(zvmorvik::ZVSampleBuffer sample, uint32_t timestampMs);
  // True while a local recorder exists (engine queue writes, hooks read).
  std::atomic<bool> _recordHooksOn{false};
  virtual void onCustomPreprocessFrame(const zvmorvik::ZVSVFrame* srcFrame,
                                       zvmorvik::ZVSVFrame* dstFrame, int32_t format) override;
  virtual void onTextureDestoryed() override;

  // KIVORenderAndDecDelegate
  virtual void onRequestKeyFrame(const std::string& tinyId, KivoStreamType streamType) override;
  virtual bool onCustomRender(const std::string& tinyId, int32_t streamType,
                              const zvmorvik::ZVSVFrame* frame, int32_t rotation,
                              uint64_t pts) override;

  // KIVONotifyDelegate
  virtual void onNotifyEvent(int32_t eventId, const json::Object& params) override;

  // KIVOAudioEngineEventDelegate
  virtual void onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) override;
  virtual void onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) override;
  virtual void onAudioEngineWarning(const std::string& id, int32_t code,
                                    const std::string& message, const std::string& params) override;
  virtual void onAudioRouteChanged(int32_t route, int32_t fromRoute) override;
  virtual void onAudioDeviceListChanged(const std::string& deviceId, bool isAdded,
                                        bool isInput) override;

  // KIVOAudioDataDelegate
  virtual void onAudioEngineMixedAllAudioFrame(zvmorvik::AudioFrame* frame) override;
  virtual void onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate,
                          int32_t channels) override;
  virtual void onLocalAudioWriteFail() override;


  // Fields (engine queue unless said otherwise).
  std::vector<std::weak_ptr<KIVOCloudImpl>> _subClouds;  // sub-rooms, held weakly
  PublishMap _currentPublishClouds;  // own lock
  int64_t _qosMode = 1;
  int64_t _qosPreference = 2;
  std::shared_ptr<ZVDateFormatter> _dashboardDateFormatter;
  KIVODispatchQueuePtr _queue;
  KIVODispatchQueuePtr _delegateQueue;  // written under _delegateQueueMutex
  std::mutex _delegateQueueMutex;        // host callbacks read the queue from any thread
  KIVODispatchQueuePtr _statisticTimerQueue;
  std::shared_ptr<KIVOConfig> _config;
  std::shared_ptr<KIVOConfig> _subStreamConfig;
  std::shared_ptr<KIVORoomInfo> _roomInfo;
  std::shared_ptr<zvmorvik::KIVONetwork> _kivoNetWork;  // the facade of _roomCore
  std::shared_ptr<KIVORoomCore> _roomCore;
  std::shared_ptr<KIVODashBoard> _dashBoard;
  bool _isCollecting = false;
  std::atomic<bool> _startedPreview{false};  // read by the delegate queue
  bool _enableLowLatencyMode = false;
  bool _isNetworkModuleReady = false;
  std::atomic<bool> _connectLost{false};  // read by the statistics queue
  uint64_t _enterStartingTime = 0;
  uint64_t _lastTS = 0;
  int64_t _lastFPS = 0;
  std::shared_ptr<zvmorvik::ZVCStatusModule> _selfIDStatusModule;
  int32_t _remotePriorStreamType = KivoStreamTypeBigVideo;
  // The message rate window, shared by custom commands and SEI messages;
  // any thread, under _sendMsgMutex.
  std::mutex _sendMsgMutex;
  uint64_t _lastSendMsgTimeMs = 0;
  int64_t _sendMsgCount = 0;
  int64_t _sendMsgSize = 0;
  int32_t _netType = -1;
  std::shared_ptr<KIVOEncodeTypeDecision> _mEncodeDecision;
  std::shared_ptr<KIVOVideoEncParam> _smallVideoEncParam;
  KIVOSize _smallVideoSize;
  std::string _strRoomId;
  bool _enableAudioEosMode = false;
  std::weak_ptr<KIVOAudioFrameDelegate> _audioFrameDelegate;
  std::shared_ptr<zvmorvik::KIVOEngineAdapter> _kivoNetworkCallbackAdpt;
  uint64_t _captureFrameCount = 0;
  uint64_t _lastCaptureFrameCount = 0;
  uint64_t _lastCaptureCalculateTS = 0;
  uint64_t _subStreamCaptureFrameCount = 0;
  uint64_t _subStreamLastCaptureFrameCount = 0;
  uint64_t _subStreamLastCaptureCalculateTS = 0;
  int64_t currentRole = 20;
  int64_t targetRole = 20;
  std::atomic<bool> _startedLocalAudio{false};  // read by the delegate queue
  bool _startedScreenCapture = false;
  bool _screenCaptureInApp = false;  // the running capture is the app's own, not the extension's
  std::atomic<bool> _screenShareReported{false};  // a start went to the host, its stop not yet
  // Warning 6002 for a refused custom video frame, at most once a second
  // (any thread).
  void warnCustomFrameRefused(uint32_t width, uint32_t height, size_t bytes);
  std::atomic<uint64_t> _lastCustomFrameWarningMs{0};
  std::atomic<bool> _isScreenCapturing{false};  // read by the delegate queue
  std::atomic<int64_t> captureVolume{100};  // written on the caller's thread, read anywhere
  std::atomic<int64_t> playoutVolume{100};
  std::shared_ptr<ZVCAudioVolumeEvaluator> volumeEvaluator;
  uint32_t _volumeCallbackIntervalMs = 0;
  std::shared_ptr<zvmorvik::AudioMixedAllDataCallbackAdapter> _audioEngineCallbackAdapter;
  int32_t _recvMode = 1;
  int32_t _framework = 1;
  int32_t _originalFramework = 1;
  bool requestQuitRoomWhenTerminated = true;
  zvmorvik::ZVCCoalescingOperation _videoSendLogger;
  uint32_t _roomType = 0;
  std::shared_ptr<zvmorvik::audio::AudioSubStreamApple> _audioSubStream;
  int32_t _checkDuplicateEnterRoom = 0;
  uint32_t _cameraMaxCaptureFps = 0;
  int64_t _screenCaptureStreamType = 0;
  KIVORect _screenFrame;

  bool _isSubRoom = false;  // set once by the sub-room's construction

  // Main room object only.
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> _capture;
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> _subStreamCapture;
  std::vector<uint64_t> _notificationTokens;  // observers to remove on shut-down
  std::shared_ptr<zvmorvik::ZVCAudioEventCallback> audioEventCallback;
  std::shared_ptr<zvmorvik::ZVCAudioPlayoutDataCallback> audioPlayoutCallback;
  std::shared_ptr<zvmorvik::ZVCAudioFileWriteCallback> audioFileWriteCallback;

  std::weak_ptr<KIVOCloudDelegate> _delegate;  // under _delegateQueueMutex
  std::shared_ptr<KIVOParams> _param;
  // 0 not in a room, 1 entering, 2 in the room; read by the delegate queue.
  std::atomic<uint64_t> _roomState{0};
  bool _isSwitchingRoom = false;
  // The will-terminate observer, registered at enter and removed at exit
  // (0: not observing).
  uint64_t _willTerminateToken = 0;
  int64_t exitedRoomFlags = 0;
  std::vector<KivoStreamType> _streamsTypes;
  bool _enableSmallVideo = false;
  bool _enableBlackStream = false;
  bool _isVideoMuted = false;
  bool _isSubVideoMuted = false;
  bool _publishesScreenInBigStream = false;
  std::atomic<bool> _enableCustomVideoCapture{false};  // read by the delegate queue
  std::atomic<bool> _enableSubCustomVideoCapture{false};  // read by custom frame senders
  std::atomic<bool> _enableCustomAudioCapture{false};  // read by the delegate queue
  std::atomic<bool> _enableCustomAudioRendering{false};  // read by the host's pull
  bool _enterRoomOptionKeepAVCapture = false;
  bool _isAutoFaceFoucs = false;
  int32_t _remoteAudioMute = 0;  // 0 never set, 1 muted, 2 not muted
  int32_t _remoteVideoMute = 0;
  std::shared_ptr<platform::DispatchTimer> _statisticTimer;
  std::shared_ptr<platform::DispatchTimer> _timer;  // status collection
  zvmorvik::ZVCopyOnWriteBuffer _0x0Token;          // cached access token; never logged
  KIVOSpeedTestCompletion _speedTestCompletion;
  std::shared_ptr<ZVDeviceManager> _deviceManager;  // made once under _deviceManagerOnce
  std::once_flag _deviceManagerOnce;
  std::mutex _videoSendLoggerMutex;  // _videoSendLogger serves every encoder thread
  std::shared_ptr<ZVAudioEffectManager> _audioEffectManager;
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> _mediaRecorder;
  // The frame delegates, written on the engine queue and read on the
  // capture, preprocessing and decoding threads.
  std::atomic<std::weak_ptr<KIVOVideoRenderDelegate>> _localRenderDelegate;
  std::atomic<std::weak_ptr<KIVOVideoFrameDelegate>> _preprocessDelegate;
  std::atomic<int64_t> _localPixelFormat{0};
  std::atomic<int64_t> _localBufferType{0};
  std::atomic<int64_t> _localProcessBufferType{0};
  int64_t _customRenderFormat = 0;  // last handed to the main controller; 0 never
  // The decoding threads' copy of _config->remoteRenderConfigMap, replaced
  // whole whenever the engine queue changes the map.
  using RemoteRenderConfigs = std::map<std::string, std::shared_ptr<KIVOConfigRenderConfig>>;
  std::atomic<std::shared_ptr<const RemoteRenderConfigs>> _remoteRenderConfigs;
  void publishRemoteRenderConfigs();
  std::mutex _preprocessFramesMutex;  // guards _srcVideoFrame and _dstVideoFrame
  std::optional<KIVOSize> _customCaptureResolution;
  std::shared_ptr<KIVOVideoEncParam> _subStreamVideoEncParam;
  std::shared_ptr<KIVOVideoFrame> _srcVideoFrame;
  std::shared_ptr<KIVOVideoFrame> _dstVideoFrame;
  int64_t _currentRecordResolution = 0;
  KIVOSize _currentRecordVideoSize;

  // Local and remote audio, remote members and internal events
  // (kivo_cloud_audio.cc, kivo_cloud_members.cc, kivo_cloud_events.cc).
  // Engine queue unless said otherwise.
  void setAudioQuality(int64_t quality);          // any thread
  void setAudioQualityInternal(int64_t quality);
  void startLocalAudioInternal();
  // False when local audio was not started.
  bool stopLocalAudioInternal();
  void muteRemoteAudioInternal(const std::shared_ptr<KIVOUserInfo>& user, bool mute);
  void startAudioVolumeEvaluation();
  void stopAudioVolumeEvaluation();
  // The volume evaluator's tick (its queue): who speaks, to the host.
  virtual void volumeCallbackWithMicVolume(uint32_t micVolume, uint32_t totalVolume);
  // Remote members and their streams (engine queue; _userIDFromTinyID any
  // thread).
  std::shared_ptr<KIVORemoteStreamRender> createDefaultRemoteRender();
  std::shared_ptr<KIVORemoteStreamRender> createDefaultRemoteSubRender();
  void onAVMemberEnter(const std::shared_ptr<KIVOUserInfo>& user);
  void onAVMemberExit(const std::shared_ptr<KIVOUserInfo>& user);
  void handleStateChange(const std::shared_ptr<KIVOUserInfo>& oldInfo,
                         const std::shared_ptr<KIVOUserInfo>& newInfo);
  // `streamType` 2 main or 7 sub.
  void updateRemoteVideoStatusByFirstFrame(const std::shared_ptr<KIVOUserInfo>& user,
                                           int32_t streamType, bool first);
  void onRemoteVideoStatusUpdatedInternal(const std::shared_ptr<KIVOUserInfo>& user,
                                          int32_t streamType, int32_t status, int32_t reason);
  std::optional<std::string> _userIDFromTinyID(const std::string& tinyId);
  // Remote views, down-stream requests and remote video mute
  // (kivo_cloud_remote_video.cc), engine queue. The starts answer true
  // when the view was taken (bound, or kept until the user arrives); the
  // stops true when the user was known.
  bool startRemoteRenderInternal(const std::string& userId,
                                 const std::shared_ptr<zvmorvik::ZVView>& view);
  bool startRemoteScreenRenderInternal(const std::string& userId,
                                       const std::shared_ptr<zvmorvik::ZVView>& view);
  // `streamType` public: 0 or 1 main, 2 sub. With `apiCall` false the
  // choice is applied but not stored.
  void muteRemoteVideoStreamInternal(const std::string& userId, int64_t streamType, bool mute,
                                     bool apiCall);
  bool stopRemoteScreenRenderInternal(const std::string& userId, bool onlyVideo);
  bool stopRemoteRenderInternal(const std::string& userId, bool onlyVideo);
  void cancelMainVideoDownStream(const std::string& userId, bool muteStream);
  void cancelSubVideoDownStream(const std::string& userId, bool muteStream);
  // Requests `streamType` (2, 3 or 7) of `user` unless the host muted it,
  // in which case it is cancelled.
  void _requestDownStream(const std::shared_ptr<KIVOUserInfo>& user, int32_t streamType,
                          bool setReqTick);
  std::shared_ptr<KIVOUserInfo> createDefaultUserInfo(const std::string& userId);
  // Reports a stopped stream (status 0, reason 4) when a mute changes the
  // stored choice; `streamType` 7 is the sub stream, any other the main.
  void updateRemoteVideoStatusByMute(const std::shared_ptr<KIVOUserInfo>& user, bool mute,
                                     int32_t streamType);
  // The user's record, made with createDefaultUserInfo and added when the
  // user is not known yet (null for an empty id).
  std::shared_ptr<KIVOUserInfo> userInfoOrDefault(const std::string& userId);
  // Binds or unbinds a remote render to a view on the main queue, holding
  // this object weakly (skipped once it is gone).
  void runOnMainQueue(std::function<void(KIVOCloudImpl&)> work);

  // Local preview and local video state (kivo_cloud_local_video.cc),
  // engine queue.
  void startLocalPreviewInternal(bool frontCamera, const std::shared_ptr<zvmorvik::ZVView>& view);
  void stopPreviewInternal();
  void enableLocalVideoInternal(bool enable, int64_t streamType);
  bool shouldMuteVideo();
  void setupBlackStreamSize(KIVOSize size);
  void enableBlackStream(bool enable);
  bool enableBlackStreamByParams(const json::Object& params);
  void _setLocalViewMirror(int64_t mirror);
  // Sets the main controller's preview parent view on the main queue.
  void setLocalRenderViewOnMainQueue(const std::shared_ptr<zvmorvik::ZVView>& view);
  // Encoder parameters (kivo_cloud_local_video.cc).
  void doSetVideoEncoderParam(const std::shared_ptr<KIVOVideoEncParam>& param, KIVOSize customVideoSize);
  void dosetSubStreamEncoderParam(const std::shared_ptr<KIVOVideoEncParam>& param,
                                  KIVOSize customVideoSize);
  bool enableH265EncodeByParams(const json::Object& params);
  void enableH265EncodeByPrivateAPI(bool enable);
  // The frame rate the encoders get for a host value: above 30 gives 30,
  // 0 and negative values 15.
  static int32_t clampVideoFps(int32_t fps);
  // Internal events and status collection (kivo_cloud_events.cc).
  void sendNotifyEventWithCurrentEncodeType(uint32_t type);
  // Any thread: a dashboard line "[hh:mm:ss.mmm] text" for `userId` (the
  // local user's log when it is the local id), written on the engine queue.
  void appendDashboardLogForUID(const std::string& userId, int32_t errCode, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  // "[hh:mm:ss.mmm] message" for a time in ms since 1970 (local time).
  static std::string dashboardLine(uint64_t timeMs, const std::string& message);
  void collectStatus();
  void collectCustomCaptureFps();
  void collectDeviceInfo();
  void flushVideoCodec(uint64_t supportedCodecs, uint32_t currentCodec);
  // The network type the status collection reads (tests replace it; empty:
  // the system's).
  std::function<int()> _networkTypeSource;

  // Engine queue: the end of a stay the core ended on its own (a server
  // exit): reports the exit unless a kick-out already left the room.
  void finishCoreExit(int code);

  // Statistics and network-quality reports (kivo_cloud_statistics.cc).
  // One report runs in four stages: the status store is read on the
  // statistics queue, the engine queue adds the optional local entries and
  // a copy of the remote users, the delegate queue delivers.
  struct StatisticsUser {
    std::string userId;
    std::string strTinyId;
    int32_t videoState = 0;
    int32_t mainStreamType = 0;  // of the main controller; 0 without one
    bool mainViewed = false;     // the host started a remote render of it
    bool subViewed = false;
  };
  // Statistics queue: stage 1 of one report.
  void _onStatisticsTimer();
  // Any thread: the status store's figures of a local or remote stream.
  static std::shared_ptr<KIVOLocalStatistics> locaStatisticsWithStreamType(int32_t streamType);
  static std::shared_ptr<KIVORemoteStatistics> remoteStatistcsWithStreamType(
      int32_t streamType, const std::string& tinyId);
  // Engine queue: stage 2, the small and sub local entries and the copy
  // of the remote users; posts stage 3 to the statistics queue.
  void statisticsEngineStage(const std::shared_ptr<KIVOStatistics>& statistics,
                             const std::shared_ptr<KIVOQualityInfo>& localQuality);
  // Statistics queue: stage 3, the remote entries and grades of `users`.
  void statisticsRemoteStage(const std::shared_ptr<KIVOStatistics>& statistics,
                             const std::shared_ptr<KIVOQualityInfo>& localQuality,
                             const std::vector<StatisticsUser>& users);
  // Delegate queue: stage 4, delivery to the host.
  void statisticsDeliverStage(const std::shared_ptr<KIVOStatistics>& statistics,
                              const std::shared_ptr<KIVOQualityInfo>& localQuality,
                              const std::vector<std::shared_ptr<KIVOQualityInfo>>& remoteQuality);

  // Audio frames and engine events to the host, persisted and server audio
  // settings.
  // Capture threads: captured and processed PCM from the local controller.
  void onRecordRawPcmData(const uint8_t* data, size_t length, uint64_t timeStamp,
                          int32_t sampleRate, int32_t channels, bool withBgm) override;
  void onRecordPcmData(const uint8_t* data, size_t length, uint64_t timeStamp, int32_t sampleRate,
                       int32_t channels) override;
  // A member's playout thread: one block of that member's PCM.
  void onRemoteUserAudioFrame(KIVOAudioFrame& frame, const std::string& userId);
  // The receiver a member record hands its PCM to (made once, holds this
  // object weakly).
  std::shared_ptr<KIVOAudioFrameDelegate> remoteUserAudioFrameReceiver();
  // Delegate-queue and engine-queue work of an engine event or warning.
  void onAudioEngineEventInternal(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params);
  // Engine queue: capture has stopped (or failed to stop); sends the
  // pending exit notice.
  void finishExitAfterCaptureStopped(bool stopFailed);
  // Any thread: 0 off, 1 on, other values ignored.
  void enableAudioDeviceAutoRestart(uint32_t enable);
  void enableAudioInbandFEC(uint32_t enable);
  // Applies the audio switches the last server configuration persisted.
  void applyAudioServerConfigByUserDefaults();
  // Engine queue: the server's capture and audio configuration.
  void applyVideoCaptureServerConfig(const zvmorvik::KIVOVideoServerConfig& config);
  void applyAudioCaptureServerConfig(const zvmorvik::KIVOAudioServerConfig& config);
  // True when the main controller's encoder was switched.
  bool setupH265EnabledByServerConfig(bool enable);
  // The host's frame receiver as the audio threads read it (written with
  // `_audioFrameDelegate` on the engine queue).
  std::atomic<std::weak_ptr<KIVOAudioFrameDelegate>> _audioFrameReceiver;
  std::shared_ptr<KIVOAudioFrameDelegate> _remoteUserAudioFrameReceiver;  // made once
  std::once_flag _remoteUserAudioFrameReceiverOnce;

  // Connection state, custom messages and QoS (kivo_cloud_connection.cc).
  // The two-argument forms name the room object whose room core decided:
  // a sub-room forwards its reports to the main object with itself. The
  // publisher test runs on the calling thread; the effect on the engine
  // queue.
  void onAudioQosChange(const std::shared_ptr<KIVOCloudImpl>& cloud,
                        const zvmorvik::AudioQosPara& para);
  void onVideoQosChange(const std::shared_ptr<KIVOCloudImpl>& cloud,
                        const zvmorvik::VideoQosPara& para);
  void onIdrFpsChanged(const std::shared_ptr<KIVOCloudImpl>& cloud, int32_t idrFps);
  void onVideoConfigChanged(const std::shared_ptr<KIVOCloudImpl>& cloud,
                            const zvmorvik::ZVVideoConfig& config);
  // Type 7, or type 2 while a screen capture is published in the big stream.
  bool isStreamForScreenShare(int32_t streamType);
  // Engine queue: every member's renders restart their stall statistics.
  void resetFeelingBlockReport();
  // The larger speed-test loss rate in percent, rounded half away from
  // zero; malformed rates (negative, NaN, above 1) are clamped to 0..100.
  static uint32_t speedTestLossPercent(float upLostRate, float downLostRate);

  // The app moving to the background and back (kivo_cloud_lifecycle.cc):
  // the activation monitor's notices, on the thread that posts them. The
  // capture controller hears of it on the engine queue (waited for) while
  // in a room; the status, event and key-point records always.
  void onAppEnterBackground(const platform::Notification& notification);
  void onAppEnterForeground(const platform::Notification& notification);
  void handleAppStateChangeToBackground(bool inBackground);

  // Engine queue, at the tear-down: the host's listener (either form) ends
  // with the object, and with it the room core's packet mark, before the
  // next object's streams run.
  void releaseEncodedDataProcessingListener();
  // Audio operations of the experimental entry point
  // (kivo_cloud_audio_extras.cc). Each takes the request's "params"; a
  // missing key or one of the wrong kind is logged at error level and
  // changes nothing. setEncodedDataProcessingListener runs on the caller's
  // thread, the others on the engine queue.
  void setEncodedDataProcessingListener(const json::Object& params);
  void setHeartBeatTimeoutSec(const json::Object& params);
  void setAVSyncPlaySources(const json::Object& params);
  void setAudioQualityEx(const json::Object& params);
  void enableRealtimeChorus(const json::Object& params);
  void preloadMusic(const json::Object& params);
  // The typed listener stays alive while the room core holds its address.
  std::mutex _encodedDataListenerMutex;
  std::shared_ptr<EncodedDataProcessingListener> _encodedDataListener;  // guarded by the mutex
  // Screen capture and local recording (kivo_cloud_screen.cc). The start
  // and the recording stop run on the engine queue; the recorder's reports
  // arrive on its threads and only post to the delegate queue.
  void startScreenCaptureWithExtension(bool byExtension, std::shared_ptr<KIVOVideoEncParam> encParams,
                                       std::optional<std::string> appGroup, int64_t streamType);
  // The controller of the running screen capture by its public stream type
  // (2 the sub stream, 0 the main one, else none).
  std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> screenCaptureController();
  // Whether the main controller hands pre-encode pictures to a recording.
  bool recordsPictures() const;
  void stopLocalRecording(bool abnormal);
  void mediaRecorderOnLocalRecordBegin(int32_t code, const std::string& path);
  void mediaRecorderOnLocalRecording(int64_t durationMs, const std::string& path);
  void mediaRecorderOnLocalRecordComplete(int32_t code, const std::string& path);
  // The recorder's delegate: forwards to the three methods above, holding
  // this object weakly (made once).
  std::shared_ptr<zvmorvik::ZVCMediaRecorderDelegate> mediaRecorderDelegate();
  std::shared_ptr<zvmorvik::ZVCMediaRecorderDelegate> _mediaRecorderDelegate;
  std::once_flag _mediaRecorderDelegateOnce;

  // Answers of "sendJsonCMD" requests sent and not answered yet, in send
  // order (engine queue); each entry may be empty. Left unanswered at an
  // exit, they get -1.
  std::deque<KIVOExperimentalResult> _pendingJsonCommandResults;
  void answerExperimental(const KIVOExperimentalResult& result, int32_t code, std::string answer);
  void failPendingJsonCommands(const std::string& reason);

  // The experimental entry point and its settings (kivo_cloud_experimental.cc).
  // The setters run on the calling thread (the engine queue when they come
  // from the entry point); a missing or malformed value is logged and
  // changes nothing.
  // The request text for the logs: "privateMapKey" and "userSig" texts
  // become "<len:N>".
  static std::string maskExperimentalRequest(const std::string& text);
  // The size of setVideoEncodeParamEx fitted to 90..1920 by its aspect
  // ratio, before alignment; both sides must be above 0.
  static KIVOSize fitVideoEncodeSize(uint32_t width, uint32_t height);
  void setVideoEncodeParamEx(const json::Object& params);
  void setCustom3aImplement(const json::Object& params);
  void checkDuplicateEnterRoom(const json::Object& params);
  void setCaptureResolution(const json::Object& params);
  void setAudioCacheType(const json::Object& params);

  // Publishing, cloud mix and sound effects (kivo_cloud_publish.cc).
  // The record the room core gets for a host's mix configuration.
  static zvmorvik::KIVOTranscodingConfigInternal transcodingConfigInternal(const KIVOTranscodingConfig& config);
  // The effect manager's id of sound effect `effectId`: its low 32 bits with
  // bit 33 set.
  static int64_t newEffectIDFrom(int32_t effectId);
  // The one legacy background music.
  static constexpr int64_t legacyBGMID = int64_t{1} << 32;
  // Any thread: tells the host on the delegate queue.
  void onAudioEffectFinished(int32_t effectId, int32_t code);
};

}  // namespace kivo::api
