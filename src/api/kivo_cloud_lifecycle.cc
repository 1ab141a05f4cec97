// The room object's birth and death: the shared instance behind its proxy,
// initialisation of the main object and of sub-rooms, the delegate setters
// and the release of the object.
#include <errno.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/kivo_audio_adapters.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_cloud_proxy.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_engine_adapter.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/zv_audio_effect_manager.h"
#include "api/zv_date_formatter.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_play_manager.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_facade.h"
#include "base/status/zvc_status_module.h"
#include "base/thread/coalescing_operation.h"
#include "platform/app_activation.h"
#include "platform/app_directories.h"
#include "platform/class_registry.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/notification_center.h"
#include "signaling/env/kivo_env.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr zvmorvik::KivoTerminalType kTerminalType = 2;
// The app's background state: status 11004, event 2001, basic info 50001.
constexpr int kStatusAppInBackground = 11004;
constexpr int kEventAppState = 2001;
constexpr int32_t kBasicInfoAppState = 50001;
constexpr uint32_t kNoParam = 0xFFFFFFFFu;

// Constant-initialised, so it is usable before any other static runs.
std::mutex gSharedMutex;
// The shared object's slot, guarded by gSharedMutex; made on first use and
// never destroyed, so a process that exits without destroySharedIntance
// does not tear the room object down under its still running loops.
std::shared_ptr<KIVOCloudProxy>& SharedSlot() {
  static auto* slot = new std::shared_ptr<KIVOCloudProxy>;
  return *slot;
}

// The engine queue of the shared object destroyed last, until the next one
// is made; guarded by gSharedMutex. The previous object's posted work (a
// mute, a leave, its tear-down) ends on that queue before the next object
// takes over the process-wide audio engine, so none of it lands on the new
// object's engine state.
KIVODispatchQueuePtr& PreviousQueueSlot() {
  static auto* slot = new KIVODispatchQueuePtr;
  return *slot;
}
// How long a new object waits for the previous one's queue; a queue stuck
// longer is logged and left behind.
constexpr auto kPreviousQueueWait = std::chrono::seconds(10);

// Waits (without the instance mutex) until the previous object's queue has
// run what was posted to it; nothing when called on that queue.
void awaitPreviousObject() {
  KIVODispatchQueuePtr previous;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    previous = PreviousQueueSlot();
  }
  if (!previous || previous->IsCurrent()) return;
  std::future<void> drained = previous->Sync([] {});
  if (drained.valid() && drained.wait_for(kPreviousQueueWait) != std::future_status::ready) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "the previous KIVOEngine queue is still busy after %lld s",
            static_cast<long long>(kPreviousQueueWait.count()));
  }
}

// Classes whose presence names the host's framework. The list is empty in
// this build, so the framework type stays native (1).
struct FrameworkProbe {
  const char* className;
  int32_t framework;
};
constexpr FrameworkProbe kFrameworkProbes[] = {{nullptr, 0}};

bool classPresent(const std::string& executable, const char* name) {
  return platform::ZVClassRegistry::Has(name) ||
         platform::ZVClassRegistry::Has(executable + "." + name);
}

}  // namespace

std::shared_ptr<KIVOCloud> KIVOCloud::sharedInstance() {
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (SharedSlot()) return SharedSlot();
  }
  if (AudioThreadCallbackScope::active()) {
    // The new object would clean the audio engine on the thread the engine
    // is calling the host from. The host gets an inert handle (every call
    // logs and does nothing) and makes the object from another thread.
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "sharedInstance refused inside an audio frame callback: create the room object from another thread");
    return std::make_shared<KIVOCloudProxy>(nullptr);
  }
  awaitPreviousObject();
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (SharedSlot()) return SharedSlot();
  PreviousQueueSlot().reset();
  // From here on whatever the previous object still has queued is a no-op:
  // the engine is cleaned for, and belongs to, the new one.
  const uint64_t generation = KIVOCloudImpl::claimAudioEngine();
  std::shared_ptr<KIVOCloudImpl> cloud = KIVOCloudImpl::initInternal();
  if (cloud) cloud->_engineGeneration.store(generation);
  // A failed initialisation leaves a proxy around nothing, which answers
  // every call like a destroyed one.
  SharedSlot() = std::make_shared<KIVOCloudProxy>(std::move(cloud));
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "sharedInstance<%p> is created",
          static_cast<void*>(SharedSlot().get()));
  return SharedSlot();
}

void KIVOCloud::destroySharedIntance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!SharedSlot()) return;
  if (auto cloud = SharedSlot()->cloudInstance()) PreviousQueueSlot() = cloud->_queue;
  SharedSlot()->destroy();
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "sharedInstance<%p> is destroyed",
          static_cast<void*>(SharedSlot().get()));
  SharedSlot().reset();
}

std::shared_ptr<KIVOCloudImpl> KIVOCloudImpl::existingSharedInstance() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  return SharedSlot() ? SharedSlot()->cloudInstance() : nullptr;
}

void KIVOCloud::setNetEnv(int32_t env) { zvmorvik::KIVOEnv::setEnv(env); }

uint32_t KIVOCloudImpl::packedVersion(const std::string& version) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  auto value = [&](size_t i) -> uint32_t {
    if (i >= parts.size()) return 0;
    return static_cast<uint32_t>(std::strtoll(parts[i].c_str(), nullptr, 10));
  };
  uint32_t major = version.empty() ? 0 : value(0);
  uint32_t minor = parts.size() >= 2 ? value(1) : 0;
  uint32_t patch = parts.size() >= 3 ? value(parts.size() - 1) : 0;
  return (major << 24) | ((minor & 15u) << 20) | (patch & 0xFFFFu);
}

KIVODispatchQueuePtr KIVOCloudImpl::createQueue() {
  return platform::DispatchQueue::Create("KIVOEngineQueue");
}

KIVOCloudImpl::KIVOCloudImpl() = default;

void KIVOCloudImpl::init(KIVODispatchQueuePtr queue) {
  // a
  _subClouds.clear();
  std::weak_ptr<KIVOCloudImpl> self = weak_from_this();
  for (uint32_t type : {2u, 3u, 7u, 1u}) _currentPublishClouds.set(type, self);
  // b, c
  _qosMode = 1;
  _qosPreference = 2;
  _dashboardDateFormatter = std::make_shared<ZVDateFormatter>("hh:mm:ss");
  // d
  _queue = std::move(queue);
  setDelegateQueueValue(platform::DispatchQueue::MainHandle());
  _statisticTimerQueue = platform::DispatchQueue::Global(platform::DispatchQueue::GlobalKind::kUtility);
  // e
  _config = std::make_shared<KIVOConfig>();
  _subStreamConfig = std::make_shared<KIVOConfig>();
  _roomInfo = std::make_shared<KIVORoomInfo>();
  // f, g
  _roomCore = KIVORoomCore::Create(kTerminalType, packedVersion(zvf_get_sdk_version()));
  _kivoNetWork = _roomCore ? _roomCore->network() : nullptr;
  // h
  _dashBoard = std::make_shared<KIVODashBoard>();
  // i
  _isCollecting = _startedPreview = _enableLowLatencyMode = _isNetworkModuleReady = false;
  _enterStartingTime = _lastTS = 0;
  _lastFPS = 0;
  _selfIDStatusModule = std::make_shared<zvmorvik::ZVCStatusModule>();
  _selfIDStatusModule->setID(kLocalStatusId);
  // j
  _remotePriorStreamType = KivoStreamTypeBigVideo;
  _lastSendMsgTimeMs = 0;
  _sendMsgCount = _sendMsgSize = 0;
  _netType = -1;
  _connectLost = false;
  // k
  _mEncodeDecision = std::make_shared<KIVOEncodeTypeDecision>();
  // l
  _smallVideoEncParam = std::make_shared<KIVOVideoEncParam>();
  _smallVideoEncParam->videoResolution = 104;
  _smallVideoEncParam->resMode = 1;
  _smallVideoEncParam->videoFps = static_cast<uint32_t>(_config->videoFps);
  _smallVideoEncParam->videoBitrate = 100;
  // m
  _strRoomId.clear();
  _enableAudioEosMode = false;
  _audioFrameDelegate.reset();
  // n
  _kivoNetworkCallbackAdpt = std::make_shared<zvmorvik::KIVOEngineAdapter>();
  _kivoNetworkCallbackAdpt->setWeakKivoCloud(shared_from_this());
  // o
  _captureFrameCount = _lastCaptureFrameCount = _lastCaptureCalculateTS = 0;
  currentRole = targetRole = 20;
  _startedLocalAudio = _startedScreenCapture = false;
  captureVolume = playoutVolume = 100;
  // p
  volumeEvaluator = std::make_shared<ZVCAudioVolumeEvaluator>(_queue);
  // q
  _audioEngineCallbackAdapter = std::make_shared<zvmorvik::AudioMixedAllDataCallbackAdapter>(
      std::weak_ptr<KIVOAudioDataDelegate>(shared_from_this()));
  // r, s
  _recvMode = 1;
  _framework = 1;
  requestQuitRoomWhenTerminated = true;
  identifyKIVOFrameworkType();
  _originalFramework = _framework;
  // t
  _videoSendLogger = zvmorvik::createCoalescingOperationWithIntervals({1, 10, 30});
  // u
  _roomType = 0;
  _audioSubStream = std::make_shared<zvmorvik::audio::AudioSubStreamApple>();
  _checkDuplicateEnterRoom = 0;
}

void KIVOCloudImpl::releaseOnQueue(KIVOCloudImpl* cloud) {
  KIVODispatchQueuePtr queue = cloud->_queue;
  if (!queue || queue->IsCurrent()) {
    delete cloud;
    return;
  }
  // Held by the task: a queue stopped before the task runs still destroys
  // the object, where the task is dropped.
  auto doomed = std::make_shared<std::unique_ptr<KIVOCloudImpl>>(cloud);
  queue->Async([doomed] { doomed->reset(); });
}

std::shared_ptr<KIVOCloudImpl> KIVOCloudImpl::initInternal() {
  auto cloud = makeReleasedOnQueue<KIVOCloudImpl>();
  cloud->init(createQueue());
  ZVCLog::init();

  std::weak_ptr<KIVOCloudImpl> weak = cloud;
  cloud->_capture = zvmorvik::ZVCCaptureAndEnc::initWithStreamType(2);
  cloud->_capture->setDelegate(std::weak_ptr<zvmorvik::ZVICaptureAndEncDelegate>(cloud));
  cloud->_capture->setNotifyDelegate(std::weak_ptr<zvmorvik::ZVINotifyDelegate>(cloud));
  cloud->_capture->setCustomPreprocessDelegate(
      std::weak_ptr<zvmorvik::ZVICustomPreprocessDelegate>(cloud));
  cloud->_capture->setID(kLocalStatusId);
  cloud->audioEffectManager();
  cloud->_capture->setEnableFaceDetect(true);
  cloud->_capture->setEnableTouchFocus(false);

  cloud->_subStreamCapture = zvmorvik::ZVCCaptureAndEnc::initWithStreamType(7);
  cloud->_subStreamCapture->setDelegate(std::weak_ptr<zvmorvik::ZVICaptureAndEncDelegate>(cloud));
  cloud->_subStreamCapture->setNotifyDelegate(std::weak_ptr<zvmorvik::ZVINotifyDelegate>(cloud));
  cloud->_subStreamCapture->setID(kLocalStatusId);

  zvmorvik::ZVCAppActivationMonitor::start();
  platform::NotificationCenter& center = platform::NotificationCenter::Default();
  std::weak_ptr<void> owner = cloud;
  cloud->_notificationTokens.push_back(center.AddObserver(
      zvmorvik::ZVCAppDidEnterBackground, owner, [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->onAppEnterBackground(notification);
      }));
  cloud->_notificationTokens.push_back(center.AddObserver(
      zvmorvik::ZVCAppWillEnterForeground, owner, [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->onAppEnterForeground(notification);
      }));

  zvmorvik::audio::AudioEngine* engine = zvmorvik::audio::AudioEngine::GetInstance();
  // A new object starts from the engine's defaults, also for what the
  // previous object kept from room to room.
  engine->HandOverToNextRoomObject();
  cloud->applyAudioServerConfigByUserDefaults();
  cloud->audioEventCallback = std::make_shared<zvmorvik::ZVCAudioEventCallback>(
      std::weak_ptr<KIVOAudioEngineEventDelegate>(cloud));
  engine->AddEventCallback(cloud->audioEventCallback);
  cloud->audioPlayoutCallback = std::make_shared<zvmorvik::ZVCAudioPlayoutDataCallback>(
      std::weak_ptr<KIVOAudioDataDelegate>(cloud));
  cloud->audioFileWriteCallback = std::make_shared<zvmorvik::ZVCAudioFileWriteCallback>(
      std::weak_ptr<KIVOAudioDataDelegate>(cloud));
  cloud->audioEffectManager()->setVoiceVolume(100);
  engine->SetMixingPlayoutVolume(100);
  // Before any enter: local audio started ahead of entering must already
  // encode with the room's codec (Opus), not the controller's default (AAC).
  // The rest of the capture configuration still comes with the enter.
  cloud->_capture->setAudioFormat(11);

  zvmorvik::ZVCKeyPointReportModule::getInstance()->init(platform::DocumentsDirectory() +
                                                         "/ssoreport.txt");
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine init self:%p",
          static_cast<void*>(cloud.get()));
  return cloud;
}

std::shared_ptr<KIVOCloudImpl> KIVOCloudImpl::initInternal(KIVODispatchQueuePtr queue) {
  auto cloud = makeReleasedOnQueue<KIVOCloudImpl>();
  cloud->init(std::move(queue));
  cloud->currentRole = cloud->targetRole = 21;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine init:%p",
          static_cast<void*>(cloud.get()));
  return cloud;
}

void KIVOCloudImpl::identifyKIVOFrameworkType() {
  const std::string executable = program_invocation_short_name;
  for (const FrameworkProbe& probe : kFrameworkProbes) {
    if (probe.className && classPresent(executable, probe.className)) {
      _framework = probe.framework;
      break;
    }
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "identify KIVOFrameworkType : %d", _framework);
}

std::shared_ptr<ZVAudioEffectManager> KIVOCloudImpl::audioEffectManager() {
  if (!_audioEffectManager) {
    _audioEffectManager = ZVAudioEffectManager::create(_queue, _delegateQueue);
  }
  return _audioEffectManager;
}

// The object's tear-down and release: the engine goes to the next object
// without anything this object kept from room to room.
void KIVOCloudImpl::releaseAudioCapture() {
  zvmorvik::audio::AudioEngine::GetInstance()->HandOverToNextRoomObject();
}

void KIVOCloudImpl::setDelegate(std::shared_ptr<KIVOCloudDelegate> delegate) {
  apiLog(format("setDelegate:%p", static_cast<void*>(delegate.get())));
  asyncRun([this, delegate] {
    setDelegateValue(delegate);
    if (delegate && (delegate->respondsTo(KIVOCloudDelegate::Method::kOnStatistics) ||
                     delegate->respondsTo(KIVOCloudDelegate::Method::kOnNetworkQuality))) {
      tryStartStatistics();
    } else {
      stopStatistics();
    }
  });
}

void KIVOCloudImpl::setDelegateQueue(KIVODispatchQueuePtr queue) {
  apiLog(format("setDelegateQueue:%p", static_cast<void*>(queue.get())));
  asyncRun([this, queue] {
    setDelegateQueueValue(queue);
    for (const auto& weak : _subClouds) {
      if (auto sub = weak.lock()) sub->setDelegateQueueValue(queue);
    }
  });
}

void KIVOCloudImpl::onAppEnterBackground(const platform::Notification& /*notification*/) {
  apiLog("onAppEnterBackground", true);
  handleAppStateChangeToBackground(true);
}

void KIVOCloudImpl::onAppEnterForeground(const platform::Notification& /*notification*/) {
  apiLog("onAppEnterForeground", true);
  handleAppStateChangeToBackground(false);
}

void KIVOCloudImpl::handleAppStateChangeToBackground(bool inBackground) {
  syncRun([this, inBackground] {
    if (_roomState == 2 && _capture) _capture->notifyAppStateInBackground(inBackground);
  });
  const int flag = inBackground ? 1 : 0;
  if (_selfIDStatusModule) _selfIDStatusModule->setIntStatus(kStatusAppInBackground, flag);
  zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEventAppState, flag, kNoParam, "", 0);
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setBasicInfo(kBasicInfoAppState, flag);
}

KIVOCloudImpl::~KIVOCloudImpl() {
  // The process's music and audio device belong to the main room object; a
  // sub-room leaves them to it. An object torn down gave them back in order
  // on its queue; one whose engine the next object owns leaves them to it.
  const bool ownsCapture = !_isSubRoom && !_engineReleased.load() && ownsAudioEngine();
  if (_capture) {
    _capture->setDelegate({});
    _capture->setNotifyDelegate({});
    _capture->stopCustomCapture();
    _capture->setCustomPreprocessDelegate({});
    _capture.reset();
  }
  if (ownsCapture) audioEffectManager()->stopAll();
  _audioSubStream.reset();
  // The core may outlive this object for a moment on one of its loops; a
  // session released without its tear-down (a sub room the host let go)
  // gives the host's encoded-data listener back here, so the process-wide
  // packet mark ends with the object and nothing calls into the listener
  // after it.
  releaseEncodedDataProcessingListener();
  _kivoNetWork.reset();
  _roomCore.reset();
  if (_statisticTimer) _statisticTimer->Cancel();
  stopAudioDeviceStatusCheckTimer();
  for (uint64_t token : _notificationTokens) {
    platform::NotificationCenter::Default().RemoveObserver(token);
  }
  _notificationTokens.clear();
  if (_willTerminateToken != 0) {
    platform::NotificationCenter::Default().RemoveObserver(_willTerminateToken);
  }
  if (_dashBoard) _dashBoard->stop();
  _dashBoard.reset();
  // A session released without its tear-down (a sub room the host let go
  // without destroySubCloud) would leave its remote users playing, with
  // what was set for them, into the next room object.
  zvmorvik::audio::AudioPlayManager::GetInstance()->StopRemoteAudioBySessionId(
      static_cast<int64_t>(reinterpret_cast<intptr_t>(this)));
  if (ownsCapture) releaseAudioCapture();
  _currentPublishClouds.clear();
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine dealloc self:%p",
          static_cast<void*>(this));
}

}  // namespace kivo::api
