// The room object's thin camera-side operations: the older beauty, filter,
// face-shape, green-screen and motion calls forwarded to the beauty manager,
// the main stream's watermark, camera controls through the device manager,
// and snapshots of the local picture or of a remote user's video.
//
// Threading: beauty and watermark calls are posted to the engine queue;
// camera queries and controls run on the caller's thread; snapshot
// completions run on the delegate queue (except the screen snapshot's null
// answer, which runs on the engine queue).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/kivo_beauty_manager.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "api/kivo_view.h"
#include "api/zv_device_manager.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/bitmap_image.h"
#include "platform/ui_geometry.h"

namespace kivo::api {
namespace {

// Public stream type of the sub (screen) stream, and the main one.
constexpr int64_t kStreamTypeSub = 2;
constexpr int64_t kStreamTypeMain = 0;
// Snapshot of what the view shows.
constexpr uint64_t kSnapshotSourceView = 1;

// The host's RGBA picture as the premultiplied bitmap the video layer draws.
// Null for no picture; an image whose pixels do not fill its size is
// refused with a log line (and null).
std::shared_ptr<const platform::BitmapImage> bitmapFromImage(const std::shared_ptr<KIVOImage>& image) {
  if (!image) return nullptr;
  const size_t rowBytes = static_cast<size_t>(image->width > 0 ? image->width : 0) * 4;
  const size_t need = rowBytes * static_cast<size_t>(image->height > 0 ? image->height : 0);
  if (need == 0 || image->rgba.size() < need) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "invalid image %dx%d with %zu bytes", image->width,
            image->height, image->rgba.size());
    return nullptr;
  }
  return platform::BitmapImage::fromStraightRGBA(image->width, image->height, image->rgba.data(), rowBytes);
}

// A controller's picture as the host's image type.
std::shared_ptr<KIVOImage> hostImage(const std::shared_ptr<zvmorvik::ZVCImage>& picture) {
  if (!picture) return nullptr;
  auto image = std::make_shared<KIVOImage>();
  static_cast<zvmorvik::ZVCImage&>(*image) = *picture;
  return image;
}

// Hands a controller's picture to `completion` on the room object's
// delegate queue while the room object lives; dropped once it is gone.
std::function<void(std::shared_ptr<zvmorvik::ZVCImage>)> toDelegateQueue(const std::weak_ptr<KIVOCloudImpl>& room,
                                                                         KIVOSnapshotCompletion completion) {
  return [room, completion = std::move(completion)](std::shared_ptr<zvmorvik::ZVCImage> picture) {
    auto self = room.lock();
    if (!self) return;
    self->asyncRunOnDelegateQueue([completion, image = hostImage(picture)] { completion(image); });
  };
}

// Engine queue: the local picture of the main stream.
void snapshotLocalVideoFrom(KIVOCloudImpl& room, uint64_t sourceType, KIVOSnapshotCompletion completion) {
  auto handOver = toDelegateQueue(room.weak_from_this(), std::move(completion));
  if (!room._capture) {
    handOver(nullptr);
    return;
  }
  room._capture->snapshotFrom(sourceType, std::move(handOver));
}

// Engine queue: a remote user's main (is-main) or sub-stream picture; null
// when the user or the controller is missing.
void snapshotRemoteVideo(KIVOCloudImpl& room, const std::string& userId, bool isMainStream, uint64_t sourceType,
                         KIVOSnapshotCompletion completion) {
  auto handOver = toDelegateQueue(room.weak_from_this(), std::move(completion));
  std::shared_ptr<KIVOUserInfo> user = room._roomInfo ? room._roomInfo->userForId(userId) : nullptr;
  std::shared_ptr<KIVORemoteStreamRender> render;
  if (user) render = isMainStream ? user->render() : user->subRender;
  if (render && render->snapshotFrom(static_cast<uint32_t>(sourceType), handOver)) return;
  handOver(nullptr);
}

// Engine queue: the shared screen is not captured; null at once, here.
void snapshotScreenFrom(uint64_t /*sourceType*/, const KIVOSnapshotCompletion& completion) { completion(nullptr); }

}  // namespace

// ---- Beauty ----

void KIVOCloudImpl::setBeautyStyle(int64_t beautyStyle, int64_t beautyLevel, int64_t whitenessLevel,
                                   int64_t ruddinessLevel) {
  asyncRun([this, beautyStyle, beautyLevel, whitenessLevel, ruddinessLevel] {
    auto manager = getBeautyManager();
    if (!manager) return;
    // The levels' low 32 bits, signed.
    manager->setBeautyStyle(beautyStyle);
    manager->setBeautyLevel(static_cast<float>(static_cast<int32_t>(beautyLevel)));
    manager->setWhitenessLevel(static_cast<float>(static_cast<int32_t>(whitenessLevel)));
    manager->setRuddyLevel(static_cast<float>(static_cast<int32_t>(ruddinessLevel)));
  });
}

void KIVOCloudImpl::setFilter(std::shared_ptr<KIVOImage> image) {
  apiLog(format("setFilter image:%p", static_cast<void*>(image.get())));
  asyncRun([this, image = std::move(image)] {
    if (auto manager = getBeautyManager()) manager->setFilter(bitmapFromImage(image));
  });
}

void KIVOCloudImpl::setFilterConcentration(float concentration) {
  apiLog(format("setFilterConcentration concentration:%.2f", static_cast<double>(concentration)));
  asyncRun([this, concentration] {
    if (auto manager = getBeautyManager()) manager->setFilterStrength(concentration);
  });
}

void KIVOCloudImpl::setGreenScreenFile(std::optional<std::string> fileUrl) {
  apiLog(format("setGreenScreenFile file:%s", fileUrl ? fileUrl->c_str() : "(null)"));
  // The manager turns a "file://" URL into its path; none clears the screen.
  asyncRun([this, file = fileUrl.value_or(std::string())] {
    if (auto manager = getBeautyManager()) manager->setGreenScreenFile(file);
  });
}

void KIVOCloudImpl::selectMotionTmpl(const std::string& tmplPath) {
  apiLog(format("selectMotionTmpl tmplPath:%s", tmplPath.c_str()));
  asyncRun([this, tmplPath] {
    if (auto manager = getBeautyManager()) manager->selectMotionTemplate(tmplPath);
  });
}

void KIVOCloudImpl::setMotionMute(bool motionMute) {
  apiLog(format("setMotionMute motionMute:%u", motionMute ? 1u : 0u));
  asyncRun([this, motionMute] {
    if (auto manager = getBeautyManager()) manager->setMotionMute(motionMute);
  });
}

// Face shape: not logged, posted, then the manager's setter of the table.
#define KIVO_FACE_SHAPE_FORWARD(Method, ManagerMethod)                \
  void KIVOCloudImpl::Method(float level) {                           \
    asyncRun([this, level] {                                          \
      if (auto manager = getBeautyManager()) manager->ManagerMethod(level); \
    });                                                               \
  }
KIVO_FACE_SHAPE_FORWARD(setEyeScaleLevel, setEyeScaleLevel)
KIVO_FACE_SHAPE_FORWARD(setFaceScaleLevel, setFaceSlimLevel)
KIVO_FACE_SHAPE_FORWARD(setFaceVLevel, setFaceVLevel)
KIVO_FACE_SHAPE_FORWARD(setChinLevel, setChinLevel)
KIVO_FACE_SHAPE_FORWARD(setFaceShortLevel, setFaceShortLevel)
KIVO_FACE_SHAPE_FORWARD(setNoseSlimLevel, setNoseSlimLevel)
#undef KIVO_FACE_SHAPE_FORWARD

// ---- Watermark ----

void KIVOCloudImpl::setWatermark(std::shared_ptr<KIVOImage> image, int64_t streamType, KIVORect rect) {
  apiLog(format("addWatermark image:%p, rect:[%.2f %.2f %.2f %.2f]", static_cast<void*>(image.get()), rect.x, rect.y,
                rect.width, rect.height));
  if (streamType == kStreamTypeSub) return;
  asyncRun([this, image = std::move(image), rect] {
    if (!_capture) return;
    // Normalised coordinates of the encoded picture.
    _capture->setWatermarkNormalization(platform::CGRectMake(rect.x, rect.y, rect.width, rect.height));
    _capture->setWatermark(bitmapFromImage(image));
  });
}

// ---- Camera (caller's thread) ----

void KIVOCloudImpl::switchCamera() {
  auto manager = deviceManager();
  manager->switchCamera(!manager->isFrontCamera());
}

bool KIVOCloudImpl::isCameraZoomSupported() { return deviceManager()->isCameraZoomSupported(); }

bool KIVOCloudImpl::isCameraTorchSupported() { return deviceManager()->isCameraTorchSupported(); }

bool KIVOCloudImpl::isCameraAutoFocusFaceModeSupported() { return deviceManager()->isAutoFocusEnabled(); }

bool KIVOCloudImpl::isCameraFocusPositionInPreviewSupported() {
  return _capture && _capture->isCameraFocusPositionInPreviewSupported();
}

void KIVOCloudImpl::enableAutoFaceFoucs(bool enable) { deviceManager()->enableCameraAutoFocus(enable); }

void KIVOCloudImpl::setZoom(double distance) { deviceManager()->setCameraZoomRatio(distance); }

void KIVOCloudImpl::setFocusPosition(KIVOPoint touchPoint) { deviceManager()->setCameraFocusPosition(touchPoint); }

bool KIVOCloudImpl::enbaleTorch(bool enable) {
  // Success whatever the device answers, as callers have always seen it.
  deviceManager()->enableCameraTorch(enable);
  return true;
}

// ---- Snapshots ----

void KIVOCloudImpl::snapshotVideo(std::optional<std::string> userId, int64_t streamType,
                                  KIVOSnapshotCompletion completion) {
  snapshotVideo(std::move(userId), streamType, kSnapshotSourceView, std::move(completion));
}

void KIVOCloudImpl::snapshotVideo(std::optional<std::string> userId, int64_t streamType, uint64_t sourceType,
                                  KIVOSnapshotCompletion completion) {
  apiLog(format("snapshotVideo, userId: %s, type: %lld, sourceType: %llu", userId ? userId->c_str() : "(null)",
                static_cast<long long>(streamType), static_cast<unsigned long long>(sourceType)),
         true);
  if (!completion) return;
  asyncRun([this, userId = std::move(userId), streamType, sourceType, completion = std::move(completion)] {
    if (userId && !userId->empty()) {
      snapshotRemoteVideo(*this, *userId, streamType == kStreamTypeMain, sourceType, completion);
    } else if (streamType != kStreamTypeSub) {
      snapshotLocalVideoFrom(*this, sourceType, completion);
    } else {
      snapshotScreenFrom(sourceType, completion);
    }
  });
}

}  // namespace kivo::api
