#include "api/kivo_video_frame.h"

namespace kivo::api {

int64_t ConvertVideoFormatToKIVO(int64_t captureFormat) {
  switch (captureFormat) {
    case 1: return 5;
    case 2: return 1;
    case 3: return 6;
    case 4: return 7;
    default: return 0;
  }
}

int64_t ConvertVideoFormatFromKIVO(int64_t pixelFormat) {
  switch (pixelFormat) {
    case 5: return 1;
    case 1: return 2;
    case 6: return 3;
    case 7: return 4;
    default: return 0;
  }
}

}  // namespace kivo::api
