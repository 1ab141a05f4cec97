/*
 * Computes the expected encoder pictures on the CPU, so that tests can compare them with what the
 * pipeline draws. Planes become a packed picture, which passes through cuts and turns that each
 * return a new picture, and the scaled result is packed into planes again. The centre cut takes
 * its rectangle from ZVCPreprocessorGeometry, so that step is not an independent check of the
 * geometry. The functions keep no state between calls.
 */
#include "camera_reference.h"

#include <algorithm>
#include <cmath>

#include "video/capture/zvc_preprocessor_geometry.h"

namespace zvmorvik::gputest {

Picture Oriented(const Picture& in, int quarterTurns, bool mirror) {
  // Brings negative turns into 0 to 3: -1 gives -1 + 4 = 3.
  const int q = ((quarterTurns % 4) + 4) % 4;
  Picture out;
  out.width = q % 2 ? in.height : in.width;
  out.height = q % 2 ? in.width : in.height;
  out.bgra.resize(in.bgra.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Mirroring flips the output column before the turn is looked up, so it acts on the turned
      // picture. For one turn of a 4 x 3 picture, output (0, 0) reads input (0, 2): the bottom
      // left corner moves to the top left.
      const int u = mirror ? out.width - 1 - x : x;
      int sx = u, sy = y;
      if (q == 1) sx = y, sy = in.height - 1 - u;
      if (q == 2) sx = in.width - 1 - u, sy = in.height - 1 - y;
      if (q == 3) sx = in.width - 1 - y, sy = u;
      std::copy_n(in.at(sx, sy), 4, out.at(x, y));
    }
  }
  return out;
}

double PlanePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
  const double mse = sum / static_cast<double>(a.size());
  // Identical planes would divide by zero, hence the fixed 99. A difference of 1 in every byte
  // gives a mean of 1 and about 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

namespace {

// Fractions of the rectangle are truncated to whole pixels, and it must lie inside `in`, since
// nothing is clamped here.
Picture Cut(const Picture& in, const ZVCRect& r) {
  Picture cut;
  cut.width = static_cast<int>(r.size.width);
  cut.height = static_cast<int>(r.size.height);
  cut.bgra.resize(static_cast<size_t>(cut.width) * cut.height * 4);
  for (int y = 0; y < cut.height; ++y) {
    for (int x = 0; x < cut.width; ++x) {
      std::copy_n(in.at(static_cast<int>(r.origin.x) + x, static_cast<int>(r.origin.y) + y), 4, cut.at(x, y));
    }
  }
  return cut;
}

}  // namespace

YuvPlanes ExpectedEncodePlanes(const YuvPlanes& camera, const ZVCRect& crop, int64_t face, int64_t angle,
                               bool mirror, int width, int height) {
  Picture picture = ReferenceYuvToRgb(camera, camera.width);
  if (!(crop == ZVCRect{})) picture = Cut(picture, crop);
  // Upright and mirrored as the face orientation says, then turned on to the
  // encode orientation; the centre with the encode aspect ratio is cut
  // before that last turn.
  const Picture upright = Oriented(picture, static_cast<int>(face), mirror);
  // A mirrored picture turns the other way, so the sign flips. With face 1 and angle 0, `after` is
  // 3 unmirrored and 1 mirrored.
  const int d = static_cast<int>(mirror ? face - angle : angle - face);
  const int after = ((d % 4) + 4) % 4;
  // The cut precedes the last turn, so an odd turn swaps the sides: 720 x 1280 is cut with the
  // ratio of 1280 x 720.
  const ZVCSize encode = after % 2 ? ZVCSize{static_cast<double>(height), static_cast<double>(width)}
                                   : ZVCSize{static_cast<double>(width), static_cast<double>(height)};
  const ZVCRect r = ZVCPreprocessorGeometry::fixEncCropRegion(
      {static_cast<double>(upright.width), static_cast<double>(upright.height)}, encode);
  const Picture scaled = ReferenceScale(Oriented(Cut(upright, r), after, false), width, height);
  return PlanesFromPacked(ReferencePack(scaled, 1), width, height, 1);
}

}  // namespace zvmorvik::gputest
