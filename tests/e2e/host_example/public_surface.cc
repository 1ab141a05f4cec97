// public_surface.cc: part of host_example, written against api/kivo.h only
// and linked with libkivo.so alone. It names every method a host may call on
// the public classes, so that host_example stops building (compile or link)
// the moment one of them disappears, changes its signature or is no longer
// exported from libkivo.so.
//
// Nothing here runs a method: TouchPublicSurface() only stores addresses.
// For the abstract interfaces (KIVOCloud's instance methods, the managers)
// a member pointer checks the signature; the functions with a body in the
// library (statics, constructors, record helpers, views, queues, the sound
// card) are referenced by address or from a stored function, so the linker
// must find each of them in libkivo.so's exports.
#include "e2e/host_example/public_surface.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo.h"

namespace host_example {
namespace {

using namespace kivo::api;  // NOLINT(build/namespaces): the whole surface is listed below
using kivo::platform::DispatchQueue;
using kivo::platform::VirtualAudioHardware;

// Keeps `p` alive in the program: a store to (and a read of) a volatile
// object, which the optimiser may not drop.
template <typename T>
void Keep(T p) {
  static volatile T sink;
  sink = p;
  (void)sink;
}

// A host's own receivers: deriving from each needs its type information and
// its table from libkivo.so (or its header), as a real host's would.
class AllReceivers : public KIVOCloudDelegate,
                     public KIVOAudioFrameDelegate,
                     public KIVOVideoRenderDelegate,
                     public KIVOVideoFrameDelegate,
                     public KIVOLogDelegate,
                     public ZVAudioEffectManagerDelegate,
                     public ZVDeviceManagerDelegate,
                     public ZVLiveBaseDelegate {};

void TouchRoomObject() {
  // Statics, with bodies in the library.
  Keep(&KIVOCloud::sharedInstance);
  Keep(&KIVOCloud::destroySharedIntance);
  Keep(&KIVOCloud::setNetEnv);
  Keep(&KIVOCloud::getSDKVersion);
  Keep(&KIVOCloud::setLogLevel);
  Keep(&KIVOCloud::setConsoleEnabled);
  Keep(&KIVOCloud::setLogCompressEnabled);
  Keep(&KIVOCloud::setLogDirPath);
  Keep(&KIVOCloud::setLogDelegate);
  // Every instance method of the one list, each with its exact signature.
#define KIVO_CLOUD_METHOD(Ret, Name, Params, Args) Keep(static_cast<Ret(KIVOCloud::*) Params>(&KIVOCloud::Name));
#include "api/kivo_cloud_methods.inc"
#undef KIVO_CLOUD_METHOD
}

void TouchManagers() {
  Keep(&KIVOAudioEffectManager::setDelegate);
  Keep(&KIVOAudioEffectManager::enableVoiceEarMonitor);
  Keep(&KIVOAudioEffectManager::setVoiceEarMonitorVolume);
  Keep(&KIVOAudioEffectManager::setVoiceReverbType);
  Keep(&KIVOAudioEffectManager::setVoiceChangerType);
  Keep(&KIVOAudioEffectManager::setVoiceVolume);
  Keep(&KIVOAudioEffectManager::startPlayMusic);
  Keep(&KIVOAudioEffectManager::stopPlayMusic);
  Keep(&KIVOAudioEffectManager::pausePlayMusic);
  Keep(&KIVOAudioEffectManager::resumePlayMusic);
  Keep(&KIVOAudioEffectManager::setMusicPublishVolume);
  Keep(&KIVOAudioEffectManager::setMusicPlayoutVolume);
  Keep(&KIVOAudioEffectManager::setAllMusicVolume);
  Keep(&KIVOAudioEffectManager::setMusicPitch);
  Keep(&KIVOAudioEffectManager::setMusicSpeedRate);
  Keep(&KIVOAudioEffectManager::seekMusicToPosInMS);
  Keep(&KIVOAudioEffectManager::getMusicCurrentPosInMS);
  Keep(&KIVOAudioEffectManager::getMusicDurationInMS);
  Keep(&ZVAudioMusicParam::description);
  Keep(+[] { return std::make_shared<ZVAudioMusicParam>(1, std::string("music.mp3")); });
  Keep(+[] { return std::make_shared<ZVAudioMusicParam>(2, std::nullopt, 1, true, false); });

  Keep(&KIVODeviceManager::isFrontCamera);
  Keep(&KIVODeviceManager::isCameraZoomSupported);
  Keep(&KIVODeviceManager::getCameraZoomMaxRatio);
  Keep(&KIVODeviceManager::isAutoFocusEnabled);
  Keep(&KIVODeviceManager::isCameraTorchSupported);
  Keep(&KIVODeviceManager::switchCamera);
  Keep(&KIVODeviceManager::setCameraZoomRatio);
  Keep(&KIVODeviceManager::enableCameraAutoFocus);
  Keep(&KIVODeviceManager::setCameraFocusPosition);
  Keep(&KIVODeviceManager::enableCameraTorch);
  Keep(&KIVODeviceManager::setSystemVolumeType);
  Keep(&KIVODeviceManager::setAudioRoute);
  Keep(&KIVODeviceManager::setDelegate);

  Keep(&KIVOBeautyManager::setBeautyStyle);
  Keep(&KIVOBeautyManager::setBeautyLowComplexity);
  Keep(&KIVOBeautyManager::setBeautyLevel);
  Keep(&KIVOBeautyManager::setWhitenessLevel);
  Keep(&KIVOBeautyManager::setRuddyLevel);
  Keep(&KIVOBeautyManager::setBeautyStyleEnabled);
  Keep(&KIVOBeautyManager::enableSharpnessEnhancement);
  Keep(&KIVOBeautyManager::setFilter);
  Keep(&KIVOBeautyManager::setFilterStrength);
  Keep(&KIVOBeautyManager::setLeftFilter);
  Keep(&KIVOBeautyManager::setGreenScreenFile);
  Keep(&KIVOBeautyManager::setMotionTmpl);
  Keep(&KIVOBeautyManager::selectMotionTemplate);
  Keep(&KIVOBeautyManager::setMotionMute);
  Keep(&KIVOBeautyManager::setEyeScaleLevel);
  Keep(&KIVOBeautyManager::setFaceSlimLevel);
  Keep(&KIVOBeautyManager::setFaceVLevel);
  Keep(&KIVOBeautyManager::setChinLevel);
  Keep(&KIVOBeautyManager::setFaceShortLevel);
  Keep(&KIVOBeautyManager::setFaceNarrowLevel);
  Keep(&KIVOBeautyManager::setNoseSlimLevel);
  Keep(&KIVOBeautyManager::setEyeLightenLevel);
  Keep(&KIVOBeautyManager::setToothWhitenLevel);
  Keep(&KIVOBeautyManager::setWrinkleRemoveLevel);
  Keep(&KIVOBeautyManager::setPounchRemoveLevel);
  Keep(&KIVOBeautyManager::setSmileLinesRemoveLevel);
  Keep(&KIVOBeautyManager::setForeheadLevel);
  Keep(&KIVOBeautyManager::setEyeDistanceLevel);
  Keep(&KIVOBeautyManager::setEyeAngleLevel);
  Keep(&KIVOBeautyManager::setMouthShapeLevel);
  Keep(&KIVOBeautyManager::setNoseWingLevel);
  Keep(&KIVOBeautyManager::setNosePositionLevel);
  Keep(&KIVOBeautyManager::setLipsThicknessLevel);
  Keep(&KIVOBeautyManager::setFaceBeautyLevel);
}

void TouchRecords() {
  Keep(&KIVOParams::copy);
  Keep(&KIVOVideoEncParam::copy);
  Keep(&KIVOVideoEncParam::description);
  Keep(&KIVONetworkQosParam::copy);
  Keep(&KIVORenderParams::copy);
  Keep(&KIVORenderParams::description);
  Keep(&KIVOQualityInfo::copy);
  Keep(&KIVOVolumeInfo::copy);
  Keep(&KIVOLocalStatistics::copy);
  Keep(&KIVOLocalStatistics::description);
  Keep(&KIVORemoteStatistics::copy);
  Keep(&KIVORemoteStatistics::description);
  Keep(&KIVOStatistics::copy);
  Keep(&KIVOStatistics::description);
  Keep(&KIVOSpeedTestResult::copy);
  Keep(&KIVOSpeedTestResult::description);
  Keep(&KIVOAudioFrameDelegateFormat::copy);
  Keep(&KIVOAudioRecordingParams::copy);
  Keep(&KIVOLocalRecordingParams::copy);
  Keep(&KIVOAudioEffectParam::copy);
  Keep(&KIVOPublishCDNParam::copy);
  Keep(&KIVOMixUser::copy);
  Keep(&KIVOTranscodingConfig::copy);
  Keep(&KIVOSwitchRoomConfig::copy);
  Keep(+[] { return std::make_shared<KIVOAudioEffectParam>(7, std::string("effect.wav")); });
  Keep(&KIVOVideoFrame::copy);
}

void TouchProcessWide() {
  Keep(&ZVLiveBase::sharedInstance);
  Keep(&ZVLiveBase::setGlobalEnv);
  Keep(&ZVLiveBase::setLogLevel);
  Keep(&ZVLiveBase::setConsoleEnabled);
  Keep(&ZVLiveBase::setAppVersion);
  Keep(&ZVLiveBase::setAppID);
  Keep(&ZVLiveBase::setUserId);
  Keep(&ZVLiveBase::setTrustedCaFile);
  Keep(&ZVLiveBase::setAudioSessionDelegate);
  Keep(&ZVLiveBase::getSDKVersionStr);
  Keep(&ZVLiveBase::getQuendaSDKVersion);
  Keep(&ZVLiveBase::updateNetworkTime);
  Keep(&ZVLiveBase::getNetworkTimestamp);
  Keep(&ZVLiveBase::setExternalDecoderFactory);
  Keep(&ZVLiveBase::setDelegate);
  Keep(&ZVLiveBase::delegate);
  Keep(&ZVLiveBase::getExternalHevcDecoderFactory);

  // The dispatch queues callbacks run on.
  Keep(&DispatchQueue::Create);
  Keep(&DispatchQueue::Async);
  Keep(&DispatchQueue::After);
  Keep(&DispatchQueue::AfterCancelable);
  Keep(&DispatchQueue::SyncRun);
  Keep(&DispatchQueue::Flush);
  Keep(&DispatchQueue::Stop);
  Keep(&DispatchQueue::IsStopped);
  Keep(&DispatchQueue::IsCurrent);
  Keep(&DispatchQueue::name);
  Keep(&DispatchQueue::Main);
  Keep(&DispatchQueue::MainHandle);
  Keep(&DispatchQueue::Global);
  Keep(&DispatchQueue::RunMainQueueOnCurrentThread);

  // The Linux sound card's calls a host makes.
  Keep(&VirtualAudioHardware::Instance);
  Keep(&VirtualAudioHardware::SetMicrophoneWav);
  Keep(&VirtualAudioHardware::SetMicrophoneGenerator);
  Keep(&VirtualAudioHardware::SetMicrophoneSilence);
  Keep(&VirtualAudioHardware::SetSpeakerWav);
  Keep(&VirtualAudioHardware::SetSpeakerNowhere);
  Keep(&VirtualAudioHardware::Close);

  // Views and pictures.
  Keep(+[] { return std::make_shared<KIVOView>(kivo::platform::CGRectMake(0, 0, 16, 16)); });
  Keep(&KIVOView::frame);
  Keep(&KIVOView::setFrame);
  Keep(&KIVOView::bounds);
  Keep(&KIVOView::addSubview);
  Keep(&KIVOView::insertSubview);
  Keep(&KIVOView::removeFromSuperview);
  Keep(&KIVOView::superview);
  Keep(&KIVOView::subviews);
  Keep(&KIVOView::addGestureRecognizer);
  Keep(&KIVOView::removeGestureRecognizer);
  Keep(&KIVOView::gestureRecognizers);
  Keep(&KIVOView::setNeedsDisplay);
  Keep(&KIVOView::layerContents);
  Keep(&KIVOView::presentCount);
  Keep(&KIVOView::writePNG);
  Keep(&zvmorvik::ZVWritePNG);
  Keep(&zvmorvik::ZVReadPNG);

  Keep(+[] { return std::make_shared<AllReceivers>(); });
}

}  // namespace

void TouchPublicSurface() {
  TouchRoomObject();
  TouchManagers();
  TouchRecords();
  TouchProcessWide();
}

}  // namespace host_example
