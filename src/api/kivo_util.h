// KIVOUtil: the room utilities. Public resolution values to encode sizes
// (landscape or portrait, optionally fitted to the main screen's aspect
// ratio, aligned to multiples of 16), and whether the process is the
// broadcast extension. Class methods only; callable from any thread.
#pragma once

#include "api/kivo_cloud_types.h"

namespace kivo::api {

class KIVOUtil {
 public:
  // The encode size of a public resolution value (values outside the table
  // count as 360 × 640). With `fixByScreenAspectRatio` the short side
  // follows the main screen's aspect ratio before alignment.
  static KIVOSize videoSizeByResolution(int64_t resolution, bool isPortrait,
                                        bool fixByScreenAspectRatio);
  static KIVOSize videoSizeByResolution(int64_t resolution, bool isPortrait) {
    return videoSizeByResolution(resolution, isPortrait, false);
  }
  // `size` aligned like the table sizes.
  static KIVOSize videoSizeBySize(KIVOSize size);
  // Both sides truncated to integers, then aligned to multiples of 16
  // keeping the aspect ratio as close as the alignment allows.
  static KIVOSize getAlignd16SizeWithSize(KIVOSize size);

  // True only inside the broadcast-extension program, which says so once at
  // start-up with setiOSAppExtension(true). Any thread.
  static bool isiOSAppExtension();
  static void setiOSAppExtension(bool isExtension);

  // The main screen's bounds in points, a host setting (default
  // 1920 × 1080). Any thread.
  static KIVOSize mainScreenSize();
  static void setMainScreenSize(KIVOSize size);
};

}  // namespace kivo::api
