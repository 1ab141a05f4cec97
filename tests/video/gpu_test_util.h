// Fixtures of the GPU filter tests: test pictures, a source that feeds BGRA
// bytes into the graph, a recording target, filters with a known colour
// matrix, and CPU references of what the GPU must produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_filter.h"
#include "video/capture/gpu/zvc_filter_group.h"
#include "video/capture/gpu/zvc_framebuffer.h"
#include "video/capture/gpu/zvc_output.h"

namespace zvmorvik::gputest {

// A BGRA picture, tightly packed rows (width x 4 bytes).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  uint8_t* at(int x, int y) { return bgra.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* at(int x, int y) const { return bgra.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

// Colour bars on the top half, horizontal and vertical gradients below, and
// `seed` shifting the gradients (so every frame of a run differs).
Picture ColourBarsAndGradient(int width, int height, int seed = 0);
// Every pixel distinct: (x, y) coded into the channels.
Picture CodedPicture(int width, int height);

// Sets up Mesa's software renderer for this process.
void UseSoftwareRenderer();

// Feeds BGRA bytes into the graph through one framebuffer made on the first
// frame: on the fast path the bytes go into its pixel buffer (uploaded before
// the draw that samples it), on the plain path straight into its texture.
class BytesInput : public ZVCOutput {
 public:
  // Runs on the GL queue (waits for it).
  void processPicture(const Picture& picture, const ZVCFrameTime& time);
  void setRotationForTargets(uint64_t mode);
};

// The bytes of a framebuffer as a tight BGRA picture (through byteBuffer).
Picture ReadBack(const ZVCFramebufferRef& framebuffer);

// A fragment shader "colorMatrix * rgb" with alpha kept.
extern const char* const kColourMatrixFragment;
extern const char* const kInvertFragment;

// CPU references (BGRA in, BGRA out), rounding as the GPU's unorm
// conversion does.
Picture ApplyColourMatrix(const Picture& in, const ZVSMatrix3x3& m);
Picture Invert(const Picture& in);
Picture Rotate(const Picture& in, uint64_t mode);

// Largest per-channel difference; -1 when the sizes differ.
int MaxDifference(const Picture& a, const Picture& b);

// A target that records what it is told.
class RecordingTarget : public ZVCInput {
 public:
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;
  void setInputFramebuffer(const ZVCFramebufferRef& framebuffer, int64_t index) override;
  void setInputSize(ZVCSize size, int64_t index) override;
  void setInputRotation(uint64_t mode, int64_t index) override;
  void endProcessing() override { record("end"); }
  bool shouldIgnoreUpdatesToThisTarget() override { return ignore; }
  bool wantsMonochromeInput() override { return monochrome; }

  bool ignore = false;
  bool monochrome = false;
  std::vector<std::string> events;
  // When set, every event is also appended here, prefixed with `name`.
  std::vector<std::string>* sharedLog = nullptr;
  std::string name;
  ZVCFramebufferRef lastFramebuffer;
  ZVCSize lastSize;

 private:
  void record(const std::string& event);
};

// One box-blur pass of nine taps along the texel offset.
inline constexpr const char kBoxBlurFragment[] =
    "precision highp float;\n"
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform float texelWidthOffset;\n"
    "uniform float texelHeightOffset;\n"
    "void main() {\n"
    "  vec4 sum = vec4(0.0);\n"
    "  vec2 step = vec2(texelWidthOffset, texelHeightOffset);\n"
    "  for (int i = -4; i <= 4; i++) sum += texture2D(inputImageTexture, textureCoordinate + float(i) * step);\n"
    "  gl_FragColor = sum / 9.0;\n"
    "}\n";

}  // namespace zvmorvik::gputest
