// ZVCRotationsByPts: the rotation of each frame handed to a decoder, found
// again by the pts of the picture the frame becomes. A decoder that holds
// frames (the library's frame threads, an app decoder reporting later)
// returns its pictures behind the frames pushed, so the rotation of the
// frame pushed last belongs to a later picture, not to the one coming out.
//
// Threading: not thread-safe; the owning decoder guards it (or uses it on
// its decode queue only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace zvmorvik {

class ZVCRotationsByPts {
 public:
  // Frames whose rotation is kept at most; the oldest goes first.
  static constexpr size_t kMaxRotations = 256;
  // A kept rotation older than a returned picture by more than this will
  // not be asked for any more.
  static constexpr uint64_t kRotationKeepMs = 1000;

  void put(int64_t pts, int32_t rotation);
  // A frame the decoder refused never comes back.
  void forget(int64_t pts) { rotations_.erase(pts); }
  // The rotation stored for `pts` (0 when none), forgetting it and the
  // entries too old to be asked for.
  int32_t take(int64_t pts);
  void clear() { rotations_.clear(); }
  size_t size() const { return rotations_.size(); }

 private:
  std::map<int64_t, int32_t> rotations_;
};

}  // namespace zvmorvik
