#include "video/codec/zvc_rotations_by_pts.h"

namespace zvmorvik {

void ZVCRotationsByPts::put(int64_t pts, int32_t rotation) {
  rotations_[pts] = rotation;
  while (rotations_.size() > kMaxRotations) rotations_.erase(rotations_.begin());
}

int32_t ZVCRotationsByPts::take(int64_t pts) {
  int32_t rotation = 0;
  if (auto it = rotations_.find(pts); it != rotations_.end()) {
    rotation = it->second;
    rotations_.erase(it);
  }
  // Frames that never came back as pictures would stay for the whole call.
  if (pts > static_cast<int64_t>(kRotationKeepMs)) {
    rotations_.erase(rotations_.begin(), rotations_.lower_bound(pts - static_cast<int64_t>(kRotationKeepMs)));
  }
  return rotation;
}

}  // namespace zvmorvik
