// The room object's internal events: the periodic volume report.
#include <memory>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"

namespace kivo::api {

using M = KIVOCloudDelegate::Method;

void KIVOCloudImpl::volumeCallbackWithMicVolume(uint32_t micVolume, uint32_t totalVolume) {
  std::vector<std::shared_ptr<KIVOVolumeInfo>> volumes;
  if (micVolume != 0) {
    auto local = std::make_shared<KIVOVolumeInfo>();
    local->volume = micVolume;
    volumes.push_back(std::move(local));
  }
  if (_roomInfo) {
    for (const std::shared_ptr<KIVOUserInfo>& user : _roomInfo->allUsers()) {
      const std::shared_ptr<KIVORemoteStreamRender>& render = user->render();
      if (!render) continue;
      const uint32_t level = render->volumeLevel();
      if (level == 0) continue;
      auto info = std::make_shared<KIVOVolumeInfo>();
      info->userId = user->userId;
      info->volume = level;
      volumes.push_back(std::move(info));
    }
  }
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  asyncRunOnDelegateQueue([host, volumes = std::move(volumes), totalVolume] {
    if (host && host->respondsTo(M::kOnUserVoiceVolume)) host->onUserVoiceVolume(volumes, totalVolume);
  });
}

}  // namespace kivo::api
