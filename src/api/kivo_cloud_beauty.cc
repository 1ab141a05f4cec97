// The room object's beauty manager: the main stream's manager, with the
// room object as its trait control.
#include <memory>

#include "api/kivo_cloud_impl.h"
#include "api/zv_beauty_manager.h"

namespace kivo::api {
namespace {

// What the room object allows: face shaping and the green screen, no split
// filter. Stateless; the manager reaches it through a handle that shares
// the room object's lifetime, so a manager outliving its room answers NO.
class RoomBeautyTraits : public ZVBeautyManagerTraitControl {
 public:
  bool enterpriseQuendaEnabled() override { return true; }
  bool slidingFilterEnabled() override { return false; }
};

}  // namespace

std::shared_ptr<KIVOBeautyManager> KIVOCloudImpl::getBeautyManager() {
  if (!_capture) return nullptr;
  static RoomBeautyTraits& traits = *new RoomBeautyTraits;  // never destroyed
  std::weak_ptr<ZVBeautyManagerTraitControl> control;
  if (auto self = weak_from_this().lock()) control = std::shared_ptr<ZVBeautyManagerTraitControl>(self, &traits);
  return ZVBeautyManager::beautyManagerWithControl(*_capture, control);
}

}  // namespace kivo::api
