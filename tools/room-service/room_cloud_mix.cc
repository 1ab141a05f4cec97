// The cloud-mix switch of the local room service: whether enter answers
// tell clients to mix over the signaling.
#include <mutex>

#include "room-service/test_room.h"
#include "room-service/test_room_impl.h"

namespace testroom {

void TestRoom::setCloudMix(bool enabled) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cloud_mix = enabled;
}

}  // namespace testroom
