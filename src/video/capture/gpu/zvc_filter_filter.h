// ZVCFilterFilter: the pipeline's colour filter. A lookup filter whose table
// image (a 512 x 512 grid of 64 tiles, see ZVCLookupFilter) arrives through
// a ZVCPicture on input 1, mixed with the unfiltered colour by the mix level.
// The picture holds the filter only through a weak proxy, so dropping the
// filter frees both.
//
// Threading: setFilterImage waits for the GL queue and may be called from
// any thread; setFilterMixLevel may be called from any thread (it is read on
// the GL queue at the next frame). Drawing runs on the GL queue.
#pragma once

#include <atomic>
#include <memory>

#include "platform/bitmap_image.h"
#include "video/capture/gpu/zvc_picture.h"
#include "video/capture/gpu/zvc_two_input_filter.h"

namespace zvmorvik {

class ZVCFilterFilter : public ZVCLookupFilter {
 public:
  using BitmapImage = kivo::platform::BitmapImage;

  // The mix level starts at 0 (the table has no effect until it is set).
  ZVCFilterFilter() = default;

  void setFilterMixLevel(float level) { mixDegree_ = level; }
  double mixDegree() const { return mixDegree_.load(); }

  // A new image (another object than the one set) replaces the table source
  // and hands the table over once; none removes the source. The same object
  // again does nothing. The filter must be owned by a std::shared_ptr.
  void setFilterImage(std::shared_ptr<const BitmapImage> image);
  const std::shared_ptr<const BitmapImage>& filterImagae() const { return filterImagae_; }
  const std::shared_ptr<ZVCPicture>& lookupImageSource() const { return lookupImageSource_; }

  // Applies the mix level as the intensity, then draws as the lookup filter.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;

 private:
  std::shared_ptr<ZVCPicture> lookupImageSource_;
  std::atomic<double> mixDegree_{0.0};
  std::shared_ptr<const BitmapImage> filterImagae_;
};

}  // namespace zvmorvik
