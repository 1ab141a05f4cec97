// ZVCGreenScreenFilter: the green-screen stage of the preprocessing chain.
// It holds the settings the pipeline drives (mirror, fill mode, background
// path) and draws no effect: the picture passes through unchanged.
//
// Threading: as ZVCFilter (drawing on the GL queue; the setters are called
// there by the pipeline).
#pragma once

#include <cstdint>
#include <string>

#include "video/capture/gpu/zvc_filter.h"

namespace zvmorvik {

class ZVCGreenScreenFilter : public ZVCFilter {
 public:
  // The path is not kept: `greenPath` stays empty until a caller sets it.
  explicit ZVCGreenScreenFilter(const std::string& path);

  bool mirror() const { return mirror_; }
  void setMirror(bool mirror) { mirror_ = mirror; }
  int64_t fillMode() const { return fillMode_; }
  void setFillMode(int64_t mode) { fillMode_ = mode; }
  const std::string& greenPath() const { return greenPath_; }
  void setGreenPath(const std::string& path) { greenPath_ = path; }

 private:
  bool mirror_ = false;
  int64_t fillMode_ = 0;
  std::string greenPath_;
};

}  // namespace zvmorvik
