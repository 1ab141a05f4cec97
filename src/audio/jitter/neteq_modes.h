// What the last jitter-buffer pass did; the buffer keeps the latest.
#ifndef KIVO_AUDIO_JITTER_NETEQ_MODES_H_
#define KIVO_AUDIO_JITTER_NETEQ_MODES_H_

namespace zvmorvik {

enum Modes {
  kModeNormal = 0,
  kModeExpand = 1,
  kModeMerge = 2,
  kModeAccelerateSuccess = 3,
  kModeAccelerateLowEnergy = 4,
  kModeAccelerateFail = 5,
  kModePreemptiveExpandSuccess = 6,
  kModePreemptiveExpandLowEnergy = 7,
  kModePreemptiveExpandFail = 8,
  kModeError = 9,
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_NETEQ_MODES_H_
