// Light names used by the room object's public interface: forward
// declarations of the parameter records, views, images and managers (all
// handed over as std::shared_ptr, so this header stays cheap to include),
// the small geometry values, and the completion types. No thread rule of
// its own: the records are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kivo::platform {
class DispatchQueue;
}  // namespace kivo::platform

namespace json {
class Object;
}  // namespace json

namespace morvik {
class IZVMorvikEncodedDataProcessingListener;
}  // namespace morvik

namespace zvmorvik::audio {
struct Audio3aProcessingFactory;
}  // namespace zvmorvik::audio

namespace kivo::api {

// Parameter records; each travels as std::shared_ptr<T> with copy().
class KIVOParams;
class KIVOSwitchRoomConfig;
class KIVOVideoEncParam;
class KIVONetworkQosParam;
class KIVORenderParams;
class KIVOLocalRecordingParams;
class KIVOAudioRecordingParams;
class KIVOAudioFrameDelegateFormat;
class KIVOPublishCDNParam;
class KIVOTranscodingConfig;
class KIVOAudioEffectParam;
class KIVOVideoFrame;
class KIVOSpeedTestResult;
class KIVOStatistics;
class KIVOQualityInfo;
class KIVOVolumeInfo;
struct KIVOAudioFrame;

// Host objects the library only passes along.
class KIVOView;
class KIVOImage;

// Managers handed out by the room object.
class KIVOBeautyManager;
class KIVODeviceManager;
class KIVOAudioEffectManager;
// The host's receiver of encoded audio and video (for example its own
// end-to-end encryption).
using EncodedDataProcessingListener = morvik::IZVMorvikEncodedDataProcessingListener;

// Host receivers (kivo_cloud_delegate.h).
class KIVOCloudDelegate;
class KIVOAudioFrameDelegate;
class KIVOVideoRenderDelegate;
class KIVOVideoFrameDelegate;
class KIVOLogDelegate;

class KIVOCloud;

struct KIVOPoint {
  double x = 0;
  double y = 0;
};

struct KIVOSize {
  double width = 0;
  double height = 0;
};

struct KIVORect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct KIVOEdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
};

// Completions run on the room object's delegate queue.
using KIVOSnapshotCompletion = std::function<void(std::shared_ptr<KIVOImage> image)>;
using KIVOSpeedTestCompletion = std::function<void(std::shared_ptr<KIVOSpeedTestResult> result,
                                                   int64_t completedCount, int64_t totalCount)>;
// The answer to one experimental request: 0 and an empty text once an
// operation ran; for "sendJsonCMD" the room service's result code and its
// answer (the request's JSON with the service's data under "resultData");
// -1 and the reason when the request was refused or could not be sent.
using KIVOExperimentalResult = std::function<void(int32_t code, const std::string& answer)>;
using KIVOBGMBeginNotify = std::function<void(int64_t errCode)>;
using KIVOBGMProgressNotify = std::function<void(int64_t progressMs, int64_t durationMs)>;
using KIVOBGMCompleteNotify = std::function<void(int64_t errCode)>;

using KIVODispatchQueuePtr = std::shared_ptr<platform::DispatchQueue>;

}  // namespace kivo::api
