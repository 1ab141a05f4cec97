/*
 * Supplies the pictures, the graph source, the read-back and the CPU references that the GPU tests
 * compare. Pictures are BGRA with tight rows from end to end, so a test can make one, feed it
 * through BytesInput, fetch the result with ReadBack and hand both to MaxDifference. GL and
 * framebuffer access runs inside closures on the video processing queue, which are waited for, so
 * they may capture locals by reference. The references work on plain bytes on the calling thread,
 * except that Rotate takes its texture coordinates from the filter code's own table.
 */
#include "gpu_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/gl/gl_display.h"
#include "platform/gl/texture_cache.h"

namespace zvmorvik::gputest {

void UseSoftwareRenderer() { kivo::platform::gl::UseSoftwareRendererTestEnvironment(); }

Picture ColourBarsAndGradient(int width, int height, int seed) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {16, 16, 16}};
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.at(x, y);
      uint8_t r, g, b;
      if (y < height / 2) {
        // The seed moves the bars as well as the gradients, one slot per step: at width 64, x = 8
        // and seed 1 the index is (1 + 1) % 8 = 2, cyan. It stays within the table for seeds from
        // 0 up.
        const uint8_t* bar = kBars[(x * 8 / width + seed) % 8];
        r = bar[0];
        g = bar[1];
        b = bar[2];
      } else {
        // The divisor is kept at 1 or more so that a picture one pixel wide does not divide by
        // zero. The sum wraps instead of saturating: the last column with seed 5 gives 255 + 5 =
        // 260, stored as 4.
        r = static_cast<uint8_t>((x * 255 / std::max(1, width - 1) + seed) & 0xFF);
        g = static_cast<uint8_t>((y * 255 / std::max(1, height - 1) + 3 * seed) & 0xFF);
        b = static_cast<uint8_t>(((x + y) * 7 + seed) & 0xFF);
      }
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  return p;
}

Picture CodedPicture(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.at(x, y);
      // Blue wraps from column 9 on (280 becomes 24), but it repeats only after 128 columns, and
      // green only after 32 rows. Within those bounds no two pixels are equal, so a misplaced
      // pixel shows up in a comparison.
      px[0] = static_cast<uint8_t>(10 + 30 * x);  // B: column
      px[1] = static_cast<uint8_t>(20 + 40 * y);  // G: row
      px[2] = static_cast<uint8_t>(7 * (x + width * y));
      px[3] = 255;
    }
  }
  return p;
}

// The framebuffer is fetched on the first frame and again only when the picture size changes,
// which is what lets tests expect a steady fetchCount over a run of equal sizes.
void BytesInput::processPicture(const Picture& picture, const ZVCFrameTime& time) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    const ZVCSize size{static_cast<double>(picture.width), static_cast<double>(picture.height)};
    if (!outputFramebuffer_ || !(outputFramebuffer_->size() == size)) {
      outputFramebuffer_ = ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, false);
      outputFramebuffer_->disableReferenceCounting();
    }
    const size_t tight = static_cast<size_t>(picture.width) * 4;
    if (outputFramebuffer_->usesPixelBuffer()) {
      const auto& pb = outputFramebuffer_->pixelBuffer();
      // The address is read and the rows are written between lock and unlock, and the unlock comes
      // before deliverFrame lets the targets draw. Rows are copied one at a time because the
      // buffer's row length may exceed width x 4.
      kivo::platform::CVPixelBufferLockBaseAddressGL(pb, 0);
      uint8_t* base = kivo::platform::CVPixelBufferGetBaseAddress(pb);
      const size_t bpr = kivo::platform::CVPixelBufferGetBytesPerRow(pb);
      for (int y = 0; y < picture.height; ++y) {
        std::memcpy(base + static_cast<size_t>(y) * bpr, picture.bgra.data() + y * tight, tight);
      }
      kivo::platform::CVPixelBufferUnlockBaseAddressGL(pb, 0);
    } else {
      // The texture takes GL_RGBA, so blue and red change places first: BGRA blue {255, 0, 0, 255}
      // becomes {0, 0, 255, 255}.
      std::vector<uint8_t> rgba(picture.bgra.size());
      for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = picture.bgra[i + 2];
        rgba[i + 1] = picture.bgra[i + 1];
        rgba[i + 2] = picture.bgra[i];
        rgba[i + 3] = picture.bgra[i + 3];
      }
      glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.width, picture.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      // Four is GL's default alignment; putting it back keeps this upload from changing how later
      // ones on the context read their rows.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    deliverFrame(time, size);
  });
}

// Reaches just the targets already attached, so call it after addTarget and before the frame that
// should be turned.
void BytesInput::setRotationForTargets(uint64_t mode) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->setInputRotation(mode, targetTextureIndices_[i]);
  });
}

Picture ReadBack(const ZVCFramebufferRef& framebuffer) {
  Picture p;
  // A null framebuffer gives an empty 0x0 picture, which MaxDifference reports as -1 against a
  // real one.
  if (!framebuffer) return p;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    p.width = static_cast<int>(framebuffer->size().width);
    p.height = static_cast<int>(framebuffer->size().height);
    const uint8_t* bytes = framebuffer->byteBuffer();
    const size_t bpr = framebuffer->bytesPerRow();
    const size_t tight = static_cast<size_t>(p.width) * 4;
    p.bgra.resize(tight * p.height);
    for (int y = 0; y < p.height; ++y) std::memcpy(p.bgra.data() + y * tight, bytes + y * bpr, tight);
  });
  return p;
}

// Stringizing joins the body into one line, so a shader written this way cannot hold preprocessor
// directives. The variadic form lets commas through.
#define ZVC_TEST_SHADER(...) #__VA_ARGS__

const char* const kColourMatrixFragment = ZVC_TEST_SHADER(
    varying highp vec2 textureCoordinate;
    uniform sampler2D inputImageTexture;
    uniform highp mat3 colorMatrix;
    void main() {
      highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
      gl_FragColor = vec4(colorMatrix * c.rgb, c.a);
    });

const char* const kInvertFragment = ZVC_TEST_SHADER(
    varying highp vec2 textureCoordinate;
    uniform sampler2D inputImageTexture;
    void main() {
      highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
      gl_FragColor = vec4(1.0 - c.rgb, c.a);
    });

namespace {

// Round to nearest, as the GPU's conversion to 8-bit unsigned normalised.
uint8_t ToUnorm(float v) {
  // Clamping comes first so that sums above 1 end at 255 instead of wrapping in the cast. 0.5
  // gives 127.5 + 0.5, stored as 128.
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<uint8_t>(static_cast<int>(v * 255.0f + 0.5f));
}

}  // namespace

Picture ApplyColourMatrix(const Picture& in, const ZVSMatrix3x3& m) {
  // Uploaded column-major: the record's rows are the shader matrix's columns.
  // term[j][i][v] is input channel j's share of output channel i at value v.
  const ZVSVector3 cols[3] = {m.one, m.two, m.three};
  // Refilled completely on each call, so nothing of an earlier matrix survives. With a table, a
  // pixel costs three lookups per output channel.
  static thread_local float term[3][3][256];
  for (int j = 0; j < 3; ++j) {
    const float c[3] = {cols[j].one, cols[j].two, cols[j].three};
    for (int i = 0; i < 3; ++i) {
      for (int v = 0; v < 256; ++v) term[j][i][v] = c[i] * (static_cast<float>(v) / 255.0f);
    }
  }
  Picture out = in;
  for (size_t p = 0; p < in.bgra.size(); p += 4) {
    const uint8_t r = in.bgra[p + 2];
    const uint8_t g = in.bgra[p + 1];
    const uint8_t b = in.bgra[p];
    for (int i = 0; i < 3; ++i) {
      const float o = term[0][i][r] + term[1][i][g] + term[2][i][b];
      // Channel i counts red, green, blue while the bytes run blue, green, red, hence 2 - i. Alpha
      // keeps the value copied from the input.
      out.bgra[p + 2 - i] = ToUnorm(o);
    }
  }
  return out;
}

Picture Invert(const Picture& in) {
  Picture out = in;
  for (size_t i = 0; i < in.bgra.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out.bgra[i + c] = static_cast<uint8_t>(255 - in.bgra[i + c]);
  }
  return out;
}

// Three corners of the coordinate table define the whole mapping: entries 0-1 are the top left,
// 2-3 the step along x, 4-5 the step along y.
Picture Rotate(const Picture& in, uint64_t mode) {
  const float* t = ZVCTextureCoordinatesForRotation(mode);
  const bool swap = ZVCRotationSwapsWidthAndHeight(mode);
  Picture out{swap ? in.height : in.width, swap ? in.width : in.height, {}};
  out.bgra.resize(in.bgra.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Sampling at pixel centres keeps the floor below away from pixel borders: column 6 of 7
      // sits at 6.5 / 7, which scales back to 6.5 and floors to 6.
      const double u = (x + 0.5) / out.width;
      const double v = (y + 0.5) / out.height;
      const double s = t[0] + u * (t[2] - t[0]) + v * (t[4] - t[0]);
      const double tt = t[1] + u * (t[3] - t[1]) + v * (t[5] - t[1]);
      const int xi = std::clamp(static_cast<int>(std::floor(s * in.width)), 0, in.width - 1);
      const int yi = std::clamp(static_cast<int>(std::floor(tt * in.height)), 0, in.height - 1);
      std::memcpy(out.at(x, y), in.at(xi, yi), 4);
    }
  }
  return out;
}

int MaxDifference(const Picture& a, const Picture& b) {
  // Alpha is compared like the colours, and two empty pictures count as equal.
  if (a.width != b.width || a.height != b.height || a.bgra.size() != b.bgra.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) worst = std::max(worst, std::abs(int(a.bgra[i]) - int(b.bgra[i])));
  return worst;
}

void RecordingTarget::record(const std::string& event) {
  events.push_back(event);
  // One log shared by several targets shows the order of events between them; a target named "a"
  // adds "a:end" where its own list gets "end".
  if (sharedLog != nullptr) sharedLog->push_back(name + ":" + event);
}

void RecordingTarget::newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) {
  record("frame@" + std::to_string(index) + ":" + std::to_string(time.value));
}

void RecordingTarget::setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) {
  lastFramebuffer = framebuffer;
  record(std::string(framebuffer ? "fb@" : "nofb@") + std::to_string(index));
}

void RecordingTarget::setInputSize(ZVCSize size, int64_t index) {
  lastSize = size;
  // The text holds whole pixels, such as "size@0:1280x720", while lastSize keeps the unrounded
  // values.
  record("size@" + std::to_string(index) + ":" + std::to_string(static_cast<int>(size.width)) + "x" +
                   std::to_string(static_cast<int>(size.height)));
}

void RecordingTarget::setInputRotation(uint64_t mode, int64_t index) {
  record("rot@" + std::to_string(index) + ":" + std::to_string(mode));
}

}  // namespace zvmorvik::gputest
