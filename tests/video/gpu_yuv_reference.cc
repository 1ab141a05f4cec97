/*
 * Builds YUV test planes on the CPU and computes, in double precision, the bytes expected from YUV
 * drawing, RGB-to-YUV packing and scaling. Colour reads go through one bilinear sampler, and the
 * results are clamped and rounded back to bytes by one helper. YuvPlanes carries the data between
 * steps: made from a picture or as flat quadrants, copied into and out of pixel buffers, or sliced
 * from a packed read-back, then compared plane by plane. The functions share no mutable state, so
 * the call order follows only from the data. A dataType of 1 means interleaved chroma, and the
 * plane code treats other values as separate U and V.
 */
#include "gpu_yuv_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zvmorvik::gputest {
namespace cv = kivo::platform;
namespace {

// Clamping comes before rounding, so overshoot from the colour matrices saturates instead of
// wrapping in the cast. Halves round away from zero: 0.5 gives 127.5 and becomes 128.
uint8_t Unorm(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// GL_LINEAR sampling of a one-channel plane (`channels` bytes per texel,
// channel `c`) at texture coordinate (s, t), clamped to the edge.
double Sample(const uint8_t* plane, int pitch, int width, int height, int channels, int c, double s, double t) {
  // Texel centres lie at half-integers, so 0.5 is taken off to make whole numbers mean centres.
  // With width 4, s = 0.375 gives x = 1, exactly texel 1, while s = 0.25 gives 0.5, an even mix of
  // texels 0 and 1.
  const double x = s * width - 0.5;
  const double y = t * height - 0.5;
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](int xi, int yi) {
    // Left of the first centre x0 is -1 and right of the last one x0 + 1 equals width, so both
    // neighbours need the clamp to stay within the plane.
    xi = std::clamp(xi, 0, width - 1);
    yi = std::clamp(yi, 0, height - 1);
    return plane[static_cast<size_t>(yi) * pitch + static_cast<size_t>(xi) * channels + c] / 255.0;
  };
  if (fx == 0 && fy == 0) return at(x0, y0);  // a texel centre
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// RGB of a BGRA picture at pixel position (px, py), as the packing shader's
// linear sampling reads it.
void SampleRgb(const Picture& p, double px, double py, double rgb[3]) {
  for (int c = 0; c < 3; ++c) {
    // Byte 2 - c turns the BGRA order into RGB: c = 0 reads byte 2, red.
    rgb[c] = Sample(p.bgra.data(), p.width * 4, p.width, p.height, 4, 2 - c, px / p.width, py / p.height);
  }
}

// The weights sum to 1, so white maps to full luma with no video-range offset.
double LumaAt(const Picture& p, double x, double y) {
  double c[3];
  SampleRgb(p, x, y, c);
  return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
}
// The 0.5 offset moves signed chroma into 0..1, since a byte cannot hold negative values; pure
// blue reaches 1.0.
double UAt(const Picture& p, double x, double y) {
  double c[3];
  SampleRgb(p, x, y, c);
  return -0.1678 * c[0] - 0.3313 * c[1] + 0.5 * c[2] + 0.5;
}
double VAt(const Picture& p, double x, double y) {
  double c[3];
  SampleRgb(p, x, y, c);
  return 0.5 * c[0] - 0.4187 * c[1] - 0.0813 * c[2] + 0.5;
}

}  // namespace

std::vector<uint8_t> YuvPlanes::bytes() const {
  // Starts as a copy of the luma plane, to which the chroma is appended without padding.
  std::vector<uint8_t> out(y);
  if (dataType == 1) {
    out.insert(out.end(), uv.begin(), uv.end());
  } else {
    out.insert(out.end(), u.begin(), u.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

YuvPlanes PlanesFromPicture(const Picture& picture, int dataType) {
  YuvPlanes p;
  p.width = picture.width;
  p.height = picture.height;
  p.dataType = dataType;
  const int cw = p.width / 2;
  const int ch = p.height / 2;
  p.y.resize(static_cast<size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    // Adding 0.5 hits the pixel's own centre, so luma is not blended with its neighbours.
    for (int x = 0; x < p.width; ++x) p.y[static_cast<size_t>(y) * p.width + x] = Unorm(LumaAt(picture, x + 0.5, y + 0.5));
  }
  // v takes its size from u, so u must be declared first.
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch), v(u.size());
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      // The point (2x + 1, 2y + 1) is the corner shared by four pixels, where bilinear weights are
      // a quarter each. For x = 0 the sampler gets 0.5 and blends columns 0 and 1, which yields
      // the 2 x 2 average in one read.
      u[static_cast<size_t>(y) * cw + x] = Unorm(UAt(picture, 2.0 * x + 1, 2.0 * y + 1));
      v[static_cast<size_t>(y) * cw + x] = Unorm(VAt(picture, 2.0 * x + 1, 2.0 * y + 1));
    }
  }
  if (dataType == 1) {
    p.uv.resize(u.size() * 2);
    for (size_t i = 0; i < u.size(); ++i) {
      p.uv[2 * i] = u[i];
      p.uv[2 * i + 1] = v[i];
    }
  } else {
    p.u = std::move(u);
    p.v = std::move(v);
  }
  return p;
}

// Returns null when the buffer cannot be created. The planes must already have the sizes implied
// by width, height and dataType, because the copy does not check them.
cv::CVPixelBufferRef PixelBufferFromPlanes(const YuvPlanes& planes, size_t alignment, bool videoRange) {
  cv::CVPixelBufferAttributes a;
  a.width = planes.width;
  a.height = planes.height;
  if (planes.dataType == 1) {
    a.pixelFormat = videoRange ? cv::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange
                               : cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  } else {
    a.pixelFormat =
        videoRange ? cv::kCVPixelFormatType_420YpCbCr8Planar : cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  }
  a.bytesPerRowAlignment = alignment;
  cv::CVPixelBufferRef b;
  if (cv::CVPixelBufferCreate(a, &b) != cv::kCVReturnSuccess) return nullptr;
  const std::vector<uint8_t>* sources[3] = {&planes.y, planes.dataType == 1 ? &planes.uv : &planes.u, &planes.v};
  // An interleaved chroma row has width / 2 pairs of two bytes, hence as many bytes as a luma row;
  // a separate U or V row has half that.
  const size_t rowBytes[3] = {static_cast<size_t>(planes.width),
                              static_cast<size_t>(planes.dataType == 1 ? planes.width : planes.width / 2),
                              static_cast<size_t>(planes.width / 2)};
  const int rows[3] = {planes.height, planes.height / 2, planes.height / 2};
  for (size_t plane = 0; plane < b->planeCount(); ++plane) {
    for (int r = 0; r < rows[plane]; ++r) {
      // Rows are copied singly because the buffer's bytesPerRow may include alignment padding,
      // while the source rows are tight.
      std::memcpy(b->planeAddress(plane) + static_cast<size_t>(r) * b->plane(plane).bytesPerRow,
                  sources[plane]->data() + static_cast<size_t>(r) * rowBytes[plane], rowBytes[plane]);
    }
  }
  return b;
}

cv::CMSampleBufferRef SampleForPixelBuffer(const cv::CVPixelBufferRef& buffer, const cv::CMTime& pts) {
  cv::CMVideoFormatDescriptionRef format;
  if (cv::CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != cv::noErr) return nullptr;
  // Only the presentation time is set; duration and decode time stay invalid.
  const cv::CMSampleTimingInfo timing{cv::kCMTimeInvalid, pts, cv::kCMTimeInvalid};
  cv::CMSampleBufferRef sample;
  cv::CMSampleBufferCreateForImageBuffer(buffer, true, format, &timing, &sample);
  return sample;
}

// Undoes PixelBufferFromPlanes by dropping the row padding. dataType must match the buffer's
// layout: it selects the target vectors and row sizes and is not derived from the pixel format.
YuvPlanes PlanesFromPixelBuffer(const cv::CVPixelBufferRef& b, int dataType) {
  YuvPlanes p;
  p.width = b->width();
  p.height = b->height();
  p.dataType = dataType;
  std::vector<uint8_t>* targets[3] = {&p.y, dataType == 1 ? &p.uv : &p.u, &p.v};
  const size_t rowBytes[3] = {static_cast<size_t>(p.width), static_cast<size_t>(dataType == 1 ? p.width : p.width / 2),
                              static_cast<size_t>(p.width / 2)};
  const int rows[3] = {p.height, p.height / 2, p.height / 2};
  for (size_t plane = 0; plane < b->planeCount(); ++plane) {
    targets[plane]->resize(rowBytes[plane] * static_cast<size_t>(rows[plane]));
    for (int r = 0; r < rows[plane]; ++r) {
      std::memcpy(targets[plane]->data() + static_cast<size_t>(r) * rowBytes[plane],
                  b->planeAddress(plane) + static_cast<size_t>(r) * b->plane(plane).bytesPerRow, rowBytes[plane]);
    }
  }
  return p;
}

// textureWidth must be at least the picture width, since each row copy writes w bytes into a row
// of that pitch.
Picture ReferenceYuvToRgb(const YuvPlanes& planes, int textureWidth) {
  const int w = planes.width;
  const int h = planes.height;
  // The textures as uploaded: `textureWidth` wide, the padding zero.
  const int tw = textureWidth;
  std::vector<uint8_t> y(static_cast<size_t>(tw) * h, 0);
  for (int r = 0; r < h; ++r) std::memcpy(y.data() + static_cast<size_t>(r) * tw, planes.y.data() + static_cast<size_t>(r) * w, w);
  const int cw = tw / 2;
  const int ch = h / 2;
  std::vector<uint8_t> c1(static_cast<size_t>(cw) * ch * (planes.dataType == 1 ? 2 : 1), 0), c2;
  if (planes.dataType == 1) {
    for (int r = 0; r < ch; ++r) std::memcpy(c1.data() + static_cast<size_t>(r) * cw * 2, planes.uv.data() + static_cast<size_t>(r) * w, w);
  } else {
    c2.assign(c1.size(), 0);
    for (int r = 0; r < ch; ++r) {
      std::memcpy(c1.data() + static_cast<size_t>(r) * cw, planes.u.data() + static_cast<size_t>(r) * (w / 2), w / 2);
      std::memcpy(c2.data() + static_cast<size_t>(r) * cw, planes.v.data() + static_cast<size_t>(r) * (w / 2), w / 2);
    }
  }
  // Limits s to the filled part of the texture. With w = 60 and tw = 64 the last column has s =
  // 59.5 / 64, the centre of luma texel 59. In the 32-wide chroma texture it falls at 29.25, so a
  // quarter of the weight goes to texel 30, which is zero padding. That bleed is part of the
  // expected result.
  const double range = static_cast<double>(w) / tw;
  Picture out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) {
      const double s = (x + 0.5) / w * range;
      const double t = (r + 0.5) / h;
      double Y = Sample(y.data(), tw, tw, h, 1, 0, s, t);
      double U, V;
      if (planes.dataType == 1) {
        U = Sample(c1.data(), cw * 2, cw, ch, 2, 0, s, t) - 0.5;
        V = Sample(c1.data(), cw * 2, cw, ch, 2, 1, s, t) - 0.5;
      } else {
        U = Sample(c1.data(), cw, cw, ch, 1, 0, s, t) - 0.5;
        V = Sample(c2.data(), cw, cw, ch, 1, 0, s, t) - 0.5;
      }
      uint8_t* px = out.at(x, r);
      // Chroma byte 128 is slightly above 0.5, so grey is not quite neutral: Y = 100 with U = V =
      // 128 gives R 101, G 99, B 101.
      px[2] = Unorm(Y + 1.4 * V);
      px[1] = Unorm(Y - 0.343 * U - 0.711 * V);
      px[0] = Unorm(Y + 1.765 * U);
      px[3] = 255;
    }
  }
  return out;
}

// Each output pixel carries four consecutive plane bytes. The first quarter of the rows holds
// luma, four picture rows per output row; chroma follows, and rows past it stay zero. Groups stay
// within one plane row when the width is a multiple of 4 for NV12, or of 8 for I420.
std::vector<uint8_t> ReferencePack(const Picture& rgb, int dataType) {
  const double W = rgb.width;
  const double H = rgb.height;
  // For a height divisible by 8 this is 8 / H, not 0, so the chroma branches run eight rows beyond
  // the chroma data. Those rows sample below the picture and repeat its clamped bottom edge;
  // PlanesFromPacked does not read them.
  const double s = (8.0 - std::fmod(H, 8.0)) / H;
  std::vector<uint8_t> out(static_cast<size_t>(rgb.width) * rgb.height * 4, 0);
  for (int j = 0; j < rgb.height; ++j) {
    for (int i = 0; i < rgb.width; ++i) {
      const double tx = (i + 0.5) / W;
      const double ty = (j + 0.5) / H;
      double b[4] = {0, 0, 0, 0};
      if (ty < 0.25) {
        double bx = tx * W * 4 - 1.5, by = ty * H * 4 - 1.5;
        // k tells which of the four luma rows sharing this output row is meant. With W = 16, i =
        // 5, j = 1: bx = 20.5 gives k = 1, then bx = 4.5 and by = 5.5, so the pixel holds luma 4
        // to 7 of row 5, matching byte offset 84.
        const double k = std::floor(bx / W);
        bx -= k * W;
        by += k;
        for (int n = 0; n < 4; ++n) b[n] = LumaAt(rgb, bx + n, by);
      } else if (dataType == 1 && ty < 0.375 + s) {
        // Chroma row c of a block's two luma rows: both samples at the
        // 2 x 2 block's centre (2x + 1, 2c + 1).
        double bx = tx * W * 4 - 1.5, by = (ty - 0.25) * H * 8 - 3;
        const double k = std::floor(bx / W);
        bx -= k * W;
        by += 2 * k;
        // bx is a pixel centre here, so 0.5 more reaches the block centre, and 2.5 the centre of
        // the next block.
        b[0] = UAt(rgb, bx + 0.5, by);
        b[1] = VAt(rgb, bx + 0.5, by);
        b[2] = UAt(rgb, bx + 2.5, by);
        b[3] = VAt(rgb, bx + 2.5, by);
      } else if (dataType == 2 && ty < 0.375 + s) {
        // Slot k of this row holds chroma row r of the U plane, or of the V
        // plane that goes on after the last U row.
        double bx = tx * W * 8 - 3;
        const double k = std::floor(bx / W);
        bx -= k * W;
        // The added 0.5 keeps floor from dropping a row when the division leaves a value just
        // under an integer. With W = H = 16, i = 3, j = 5: k = 1 and r = 9, past the eight U rows,
        // so this is V row 1, sampled at by = 3.
        double r = std::floor(((ty - 0.25) * H - 0.5) * 8 + k + 0.5);
        const bool isU = r < H / 2;
        if (!isU) r -= H / 2;
        const double by = 2 * r + 1;
        for (int n = 0; n < 4; ++n) b[n] = isU ? UAt(rgb, bx + 2 * n, by) : VAt(rgb, bx + 2 * n, by);
      }
      for (int n = 0; n < 4; ++n) out[(static_cast<size_t>(j) * rgb.width + i) * 4 + n] = Unorm(b[n]);
    }
  }
  return out;
}

// packed needs at least width * height * 3 / 2 bytes. For 16 x 8, luma ends at 128, and in I420 U
// fills 128 to 159 and V 160 to 191.
YuvPlanes PlanesFromPacked(const std::vector<uint8_t>& packed, int width, int height, int dataType) {
  YuvPlanes p;
  p.width = width;
  p.height = height;
  p.dataType = dataType;
  const size_t luma = static_cast<size_t>(width) * height;
  p.y.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(luma));
  if (dataType == 1) {
    p.uv.assign(packed.begin() + static_cast<std::ptrdiff_t>(luma), packed.begin() + static_cast<std::ptrdiff_t>(luma * 3 / 2));
  } else {
    p.u.assign(packed.begin() + static_cast<std::ptrdiff_t>(luma), packed.begin() + static_cast<std::ptrdiff_t>(luma * 5 / 4));
    p.v.assign(packed.begin() + static_cast<std::ptrdiff_t>(luma * 5 / 4), packed.begin() + static_cast<std::ptrdiff_t>(luma * 3 / 2));
  }
  return p;
}

Picture ReferenceScale(const Picture& in, int width, int height) {
  Picture out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double s = (x + 0.5) / width;
      const double t = (y + 0.5) / height;
      for (int c = 0; c < 4; ++c) {
        // At most four source pixels contribute, even when shrinking: from width 8 to 2, the first
        // output pixel blends columns 1 and 2 and ignores 0 and 3. Alpha is filtered like the
        // colours.
        out.at(x, y)[c] = Unorm(Sample(in.bgra.data(), in.width * 4, in.width, in.height, 4, c, s, t));
      }
    }
  }
  return out;
}

int MaxPlaneDifference(const YuvPlanes& a, const YuvPlanes& b) {
  auto diff = [](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
    if (x.size() != y.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(int(x[i]) - int(y[i])));
    return worst;
  };
  int worst = 0;
  // Planes that a layout leaves empty compare as equal, with difference 0. NV12 against I420
  // normally gives -1, as the uv sizes differ.
  for (const auto& pair : {std::make_pair(&a.y, &b.y), std::make_pair(&a.uv, &b.uv), std::make_pair(&a.u, &b.u),
                           std::make_pair(&a.v, &b.v)}) {
    const int d = diff(*pair.first, *pair.second);
    if (d < 0) return -1;
    worst = std::max(worst, d);
  }
  return worst;
}

// The rectangle must lie inside the source, as no coordinate is clamped here.
Picture Cut(const Picture& in, int x, int y, int width, int height) {
  Picture cut;
  cut.width = width;
  cut.height = height;
  cut.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    std::memcpy(cut.at(0, row), in.at(x, y + row), static_cast<size_t>(width) * 4);
  }
  return cut;
}

// Four flat quadrants whose borders are sharp colour edges, horizontal and
// vertical, on 2 x 2 block borders; every colour lies inside the RGB cube.
// Full-range values, or the same colours in video range.
YuvPlanes EdgePlanes(int width, int height, int dataType, bool videoRange) {
  static const uint8_t kQuadrants[4][3] = {{120, 90, 170}, {140, 170, 100}, {100, 150, 160}, {160, 100, 110}};
  auto level = [&](int quadrant, int channel) {
    const double v = kQuadrants[quadrant][channel];
    if (!videoRange) return static_cast<uint8_t>(v);
    // Luma is squeezed into 16..235 and chroma is scaled around 128: luma 120 becomes 119 and
    // chroma 90 becomes 95.
    return static_cast<uint8_t>(
        std::lround(channel == 0 ? 16.0 + v * 219.0 / 255.0 : 128.0 + (v - 128.0) * 224.0 / 255.0));
  };
  auto quadrant = [&](int x, int y) { return (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2); };
  YuvPlanes p;
  p.width = width;
  p.height = height;
  p.dataType = dataType;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) p.y.push_back(level(quadrant(x, y), 0));
  }
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      // The block's top left pixel decides its chroma, which fits all four pixels only if width /
      // 2 and height / 2 are even.
      const int q = quadrant(x, y);
      if (dataType == 1) {
        p.uv.push_back(level(q, 1));
        p.uv.push_back(level(q, 2));
      } else {
        p.u.push_back(level(q, 1));
        p.v.push_back(level(q, 2));
      }
    }
  }
  return p;
}

}  // namespace zvmorvik::gputest
