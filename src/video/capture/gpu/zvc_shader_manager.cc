/*
 * Keeps the built-in GLSL texts in a table and compiles them by key. A lookup walks the table for
 * an exact match, and compileShader passes the text found to GL and leaves the shader object with
 * its caller. Most shaders turn a picture into a changed picture, several using alpha to carry a
 * weight; the last two write YUV bytes in the row layout that ZVCRgb2YuvConverter unpacks.
 * Changing that layout means changing both sides together. Apart from the constant texts no state
 * is kept.
 */
#include "video/capture/gpu/zvc_shader_manager.h"

#include <cstring>

namespace zvmorvik {
namespace {

// Turns the shader source into one string literal. Line breaks become single spaces, so GL reports
// errors against one long line, and preprocessor directives cannot be used inside. The variadic
// form lets the commas of the GLSL through.
#define ZVC_GLSL(...) #__VA_ARGS__

// Horizontal 5-tap box blur: five coordinates one texel apart along x.
const char kSmoothHorizontalV[] = ZVC_GLSL(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    uniform mediump float texelWidthOffset;
    uniform mediump float texelHeightOffset;
    varying highp vec2 textureCoordinate;
    varying highp vec2 blurCoordinates[5];
    void main() {
      gl_Position = position;
      vec2 t = inputTextureCoordinate.xy;
      textureCoordinate = t;
      // The tap positions are worked out per vertex and interpolated, which spares the fragment
      // shader the arithmetic for each pixel. Index 2 is the centre.
      blurCoordinates[0] = t + vec2(-2.0 * texelWidthOffset, 0.0);
      blurCoordinates[1] = t + vec2(-1.0 * texelWidthOffset, 0.0);
      blurCoordinates[2] = t;
      blurCoordinates[3] = t + vec2(1.0 * texelWidthOffset, 0.0);
      blurCoordinates[4] = t + vec2(2.0 * texelWidthOffset, 0.0);
    });

const char kSmoothHorizontalF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 textureCoordinate;
    varying highp vec2 blurCoordinates[5];
    void main() {
      vec4 sum = texture2D(inputImageTexture, blurCoordinates[0]);
      sum += texture2D(inputImageTexture, blurCoordinates[1]);
      sum += texture2D(inputImageTexture, blurCoordinates[2]);
      sum += texture2D(inputImageTexture, blurCoordinates[3]);
      sum += texture2D(inputImageTexture, blurCoordinates[4]);
      // Five taps of weight 0.2 add up to 1, so an evenly coloured area keeps its value. Alpha is
      // averaged along with the colour.
      gl_FragColor = sum * 0.2;
    });

// Vertical pass: five coordinates along y on input 1 and a nine-point cross
// on input 2.
const char kSmoothVerticalV[] = ZVC_GLSL(
    attribute vec4 position;
    attribute vec4 inputTextureCoordinate;
    attribute vec4 inputTextureCoordinate2;
    uniform mediump float texelWidthOffset;
    uniform mediump float texelHeightOffset;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    varying highp vec2 blurCoordinates[5];
    varying highp vec2 crossCoordinates[9];
    void main() {
      gl_Position = position;
      vec2 t = inputTextureCoordinate.xy;
      vec2 t2 = inputTextureCoordinate2.xy;
      textureCoordinate = t;
      textureCoordinate2 = t2;
      // The same box of five as the horizontal pass, turned to the y axis.
      blurCoordinates[0] = t + vec2(0.0, -2.0 * texelHeightOffset);
      blurCoordinates[1] = t + vec2(0.0, -1.0 * texelHeightOffset);
      blurCoordinates[2] = t;
      blurCoordinates[3] = t + vec2(0.0, 1.0 * texelHeightOffset);
      blurCoordinates[4] = t + vec2(0.0, 2.0 * texelHeightOffset);
      // Entries 0 to 4 form the vertical arm with its centre at 2; entries 5 to 8 add the
      // horizontal arm without the centre, so that it counts once. The texel steps are shared with
      // input 1.
      crossCoordinates[0] = t2 + vec2(0.0, -2.0 * texelHeightOffset);
      crossCoordinates[1] = t2 + vec2(0.0, -1.0 * texelHeightOffset);
      crossCoordinates[2] = t2;
      crossCoordinates[3] = t2 + vec2(0.0, 1.0 * texelHeightOffset);
      crossCoordinates[4] = t2 + vec2(0.0, 2.0 * texelHeightOffset);
      crossCoordinates[5] = t2 + vec2(-2.0 * texelWidthOffset, 0.0);
      crossCoordinates[6] = t2 + vec2(-1.0 * texelWidthOffset, 0.0);
      crossCoordinates[7] = t2 + vec2(1.0 * texelWidthOffset, 0.0);
      crossCoordinates[8] = t2 + vec2(2.0 * texelWidthOffset, 0.0);
    });

const char kSmoothVerticalF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform float smoothDegree;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    varying highp vec2 blurCoordinates[5];
    varying highp vec2 crossCoordinates[9];
    void main() {
      vec4 blur = texture2D(inputImageTexture, blurCoordinates[0]);
      blur += texture2D(inputImageTexture, blurCoordinates[1]);
      blur += texture2D(inputImageTexture, blurCoordinates[2]);
      blur += texture2D(inputImageTexture, blurCoordinates[3]);
      blur += texture2D(inputImageTexture, blurCoordinates[4]);
      blur *= 0.2;
      float var = 0.0;
      float skin = 0.0;
      // Gathers, over the cross, the squared distance of input 2's green from the blurred green,
      // and the sum of input 2's alpha. Dividing by 9 below turns both into means, so the count
      // has to match the array's size.
      for (int i = 0; i < 9; i++) {
        vec4 c = texture2D(inputImageTexture2, crossCoordinates[i]);
        float d = c.g - blur.g;
        var += d * d;
        skin += c.a;
      }
      var /= 9.0;
      skin /= 9.0;
      // Near 1 in flat areas and falling towards 0 at edges. With smoothDegree 1, a var of 0.0036
      // gives about 0.5 and 0.0324 about 0.1. A larger smoothDegree tolerates more detail before
      // the weight drops, and the last constant keeps the division defined when var and
      // smoothDegree are both 0.
      float a = 1.0 - var / (var + 0.0036 * smoothDegree + 0.00001);
      // The alpha is a blend weight, not opacity: the mean alpha of input 2 times the flatness.
      gl_FragColor = vec4(blur.rgb, skin * a);
    });

const char kSmoothMixF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    uniform sampler2D inputImageTexture2;
    uniform float whiteDegree;
    uniform float ruddyDegree;
    varying highp vec2 textureCoordinate;
    varying highp vec2 textureCoordinate2;
    const mat3 saturation = mat3(1.1102, -0.0598, -0.061, -0.0774, 1.0826, -0.1186, -0.0228, -0.0228, 1.1772);
    void main() {
      vec4 smoothed = texture2D(inputImageTexture, textureCoordinate);
      vec4 src = texture2D(inputImageTexture2, textureCoordinate2);
      // The first input's alpha decides per pixel: 0 keeps the source, 1 takes the smoothed
      // colour.
      vec3 s = mix(src.rgb, smoothed.rgb, smoothed.a);
      // Stretches contrast around 0.5. With whiteDegree 1 the factor is 1.125, so 0.9 becomes
      // 0.95.
      vec3 w = (s - 0.5) * (1.0 + whiteDegree * 0.125) + 0.5;
      // The strength of the curve follows the pixel's brightest channel. With whiteDegree 0 the
      // small constant keeps log(d + 1.0) from being zero.
      float d = 4.0 * max(max(w.r, w.g), w.b) * whiteDegree + 0.00001;
      // A logarithmic curve that leaves 0 and 1 in place and lifts what lies between: with d at 4,
      // 0.5 becomes about 0.68.
      w = log(1.0 + d * w) / log(d + 1.0);
      // At whiteDegree 0 the colour is unchanged; the cap of 0.8 keeps at least a fifth of the
      // colour from before the curve.
      w = mix(s, w, min(whiteDegree, 0.8));
      // With the vector on the left, each output channel is the dot product of the colour and one
      // matrix column. Swapping the operands would use the transposed matrix.
      vec3 r = mix(w, w * saturation, ruddyDegree * 0.7);
      // Inverts the weight, so alpha is 1 where nothing was smoothed.
      gl_FragColor = vec4(r, 1.0 - smoothed.a);
    });

const char kMaskF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 textureCoordinate;
    void main() {
      vec4 c = texture2D(inputImageTexture, textureCoordinate);
      vec3 m = (c.rgb - 0.5) * 1.25 + 0.5;
      float d = 10.0 * max(max(m.r, m.g), m.b) + 0.00001;
      m = log(1.0 + d * m) / log(d + 1.0);
      float v = max(max(m.r, m.g), m.b);
      // Luma and chroma scaled to the 0 to 255 range; luma runs from about 16 for black to about
      // 235 for white. The two chroma values are shifted by 109 and 152, which moves the origin of
      // the test below.
      float y = (0.182604 * c.r + 0.614526 * c.g + 0.061976 * c.b + 0.0625) * 255.0;
      float cb = (-0.100640 * c.r - 0.338688 * c.g + 0.439327 * c.b + 0.5) * 255.0 - 109.0;
      float cr = (0.440654 * c.r - 0.400285 * c.g - 0.040370 * c.b + 0.5) * 255.0 - 152.0;
      // Turns the chroma plane and scales its two axes differently, so the circle test on x and z
      // below is an ellipse in cb and cr. With both shifted values at 0, x is about 2.0 and z
      // about 5.5, giving a sum of squares near 34, well inside either limit.
      float x = ((819.0 * cr - 614.0 * cb) / 32.0 + 51.0) * 41.0 / 1024.0;
      float z = ((819.0 * cr + 614.0 * cb) / 32.0 + 77.0) * 73.0 / 1024.0;
      // Dark pixels, with luma below 100, have to pass a tighter limit.
      float limit = y < 100.0 ? 700.0 : 850.0;
      float skin = (x * x + z * z < limit) ? 1.0 : 0.0;
      // Outside the ellipse the alpha is v itself; inside it moves halfway towards 1, so a v of
      // 0.4 becomes 0.7. The colour passes through unchanged.
      gl_FragColor = vec4(c.rgb, max(v, (v + skin) * 0.5));
    });

const char kSoftBeautyF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    uniform vec2 singleStepOffset;
    uniform vec4 params;
    uniform float brightness;
    uniform float mixRatio;
    varying highp vec2 textureCoordinate;
    const mat3 saturation = mat3(1.1102, -0.0598, -0.061, -0.0774, 1.0826, -0.1186, -0.0228, -0.0228, 1.1772);
    float g(vec2 o) { return texture2D(inputImageTexture, textureCoordinate + o * singleStepOffset).g; }
    float hardLight(float x) { return x <= 0.5 ? 2.0 * x * x : 1.0 - 2.0 * (1.0 - x) * (1.0 - x); }
    void main() {
      vec3 c = texture2D(inputImageTexture, textureCoordinate).rgb;
      // The centre weighs 22, the twelve outer taps 1, the next eight 2 and the inner four 3: 22 +
      // 12 + 16 + 12 = 62, the divisor below. Changing a tap or weight means changing that divisor
      // too.
      float sum = 22.0 * c.g;
      sum += g(vec2(0.0, -10.0)) + g(vec2(0.0, 10.0)) + g(vec2(-10.0, 0.0)) + g(vec2(10.0, 0.0));
      sum += g(vec2(5.0, -8.0)) + g(vec2(5.0, 8.0)) + g(vec2(-5.0, 8.0)) + g(vec2(-5.0, -8.0));
      sum += g(vec2(8.0, -5.0)) + g(vec2(8.0, 5.0)) + g(vec2(-8.0, 5.0)) + g(vec2(-8.0, -5.0));
      sum += 2.0 * (g(vec2(0.0, -6.0)) + g(vec2(0.0, 6.0)) + g(vec2(-6.0, 0.0)) + g(vec2(6.0, 0.0)));
      sum += 2.0 * (g(vec2(-4.0, -4.0)) + g(vec2(-4.0, 4.0)) + g(vec2(4.0, -4.0)) + g(vec2(4.0, 4.0)));
      sum += 3.0 * (g(vec2(-2.0, -2.0)) + g(vec2(-2.0, 2.0)) + g(vec2(2.0, -2.0)) + g(vec2(2.0, 2.0)));
      float blur = sum / 62.0;
      // The difference from the blur, centred so that a flat area gives exactly 0.5.
      float hp = c.g - blur + 0.5;
      // Each pass drives the value further from 0.5, which itself stays put. Starting at 0.6, the
      // five passes give about 0.68, 0.80, 0.92, 0.99 and 1.00.
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      float lum = dot(c, vec3(0.299, 0.587, 0.114));
      // Evens out small differences. For a grey of 0.5, a spot darker than its surroundings (hp
      // near 0) rises to 0.525, a brighter one (hp near 1) falls to 0.475, and a flat area stays
      // as it is.
      vec3 s = c + (c - vec3(hp)) * lum * 0.1;
      s = mix(c, s, params.r);
      // Screens the colour with itself, which turns 0.5 into 0.75, and takes more of the result
      // the brighter the pixel is. Blacks are therefore hardly raised.
      vec3 w = mix(s, 1.0 - (1.0 - s) * (1.0 - s), lum);
      w = mix(s, w, params.g);
      // As with the steps above, a parameter of 0 leaves the colour alone; params.b at 1 applies
      // 70 percent of the matrix.
      gl_FragColor = vec4(mix(w, w * saturation, params.b * 0.7), 1.0);
    });

const char kQofaBeautyF[] = ZVC_GLSL(
    precision lowp float;
    uniform sampler2D inputImageTexture;
    uniform int width;
    uniform int height;
    uniform float smoothOpacity;
    varying highp vec2 textureCoordinate;
    float hardLight(float x) { return x <= 0.5 ? 2.0 * x * x : 1.0 - 2.0 * (1.0 - x) * (1.0 - x); }
    void main() {
      vec3 c = texture2D(inputImageTexture, textureCoordinate).rgb;
      // Leaves before the twenty neighbour reads when the effect would be too faint to see.
      if (smoothOpacity < 0.01) {
        gl_FragColor = vec4(c, 1.0);
        return;
      }
      // The sizes are integer uniforms here, to be set with glUniform1i, unlike the float ones of
      // the packing shaders. The scales place the outer ring up to 20 texels from the centre and
      // the inner ring up to 9.6.
      highp vec2 outer = vec2(2.0 / float(width), 2.0 / float(height));
      highp vec2 inner = vec2(1.6 / float(width), 1.6 / float(height));
      highp vec2 o[12];
      o[0] = vec2(0.0, -10.0); o[1] = vec2(5.0, -8.0); o[2] = vec2(8.0, -5.0); o[3] = vec2(10.0, 0.0);
      o[4] = vec2(8.0, 5.0); o[5] = vec2(5.0, 8.0); o[6] = vec2(0.0, 10.0); o[7] = vec2(-5.0, 8.0);
      o[8] = vec2(-8.0, 5.0); o[9] = vec2(-10.0, 0.0); o[10] = vec2(-8.0, -5.0); o[11] = vec2(-5.0, -8.0);
      highp vec2 n[8];
      n[0] = vec2(0.0, -6.0); n[1] = vec2(-4.0, -4.0); n[2] = vec2(-6.0, 0.0); n[3] = vec2(-4.0, 4.0);
      n[4] = vec2(0.0, 6.0); n[5] = vec2(4.0, 4.0); n[6] = vec2(6.0, 0.0); n[7] = vec2(4.0, -4.0);
      // The centre starts both sums at 0.2, so the division below has a nonzero total even when
      // every neighbour is rejected.
      highp float total = 0.2;
      highp float sum = 0.2 * c.g;
      for (int i = 0; i < 12; i++) {
        highp float q = texture2D(inputImageTexture, textureCoordinate + o[i] * outer).g;
        // A neighbour counts less the more its green differs, and not at all from a difference of
        // about 0.28 on, which keeps edges out of the blur. A difference of 0.1 leaves 0.08 x
        // 0.64, about 0.051.
        highp float weight = 0.08 * (1.0 - min(abs(c.g - q) * 3.6, 1.0));
        total += weight;
        sum += q * weight;
      }
      for (int i = 0; i < 8; i++) {
        highp float q = texture2D(inputImageTexture, textureCoordinate + n[i] * inner).g;
        highp float weight = 0.1 * (1.0 - min(abs(c.g - q) * 3.6, 1.0));
        total += weight;
        sum += q * weight;
      }
      highp float blur = sum / total;
      highp float hp = c.g - blur + 0.5;
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      hp = hardLight(hp);
      // Grows from 1 for a black neighbourhood to 1.09 for a white one. The next line amounts to c
      // + (c - hp) * (a - 1.0), so the correction is strongest in bright areas.
      highp float a = 1.0 + pow(blur, 0.3) * 0.09;
      vec3 s = clamp(c * a - vec3(hp) * (a - 1.0), 0.0, 1.0);
      // The three mixes multiply their weights, so dark pixels stay close to the original. At a
      // green of 0.5 the first two let through about 0.80 x 0.76, or 0.61, before smoothOpacity is
      // applied.
      s = mix(c, s, pow(c.g, 0.33));
      s = mix(c, s, pow(c.g, 0.39));
      s = mix(c, s, smoothOpacity);
      // An exponent just below 1 brightens the middle tones slightly: 0.5 becomes about 0.51.
      gl_FragColor = vec4(pow(s, vec3(0.96)), 1.0);
    });

const char kGreenF[] = ZVC_GLSL(
    precision highp float;
    uniform sampler2D inputImageTexture;
    uniform vec3 colorToReplace;
    varying highp vec2 textureCoordinate;
    vec2 crcb(vec3 c) {
      // The weights add up to 1, so any grey gives zero for both differences, whatever its
      // brightness.
      float y = 0.2989 * c.r + 0.5866 * c.g + 0.1145 * c.b;
      return vec2(0.7132 * (c.r - y), 0.5647 * (c.b - y));
    }
    void main() {
      vec4 c = texture2D(inputImageTexture, textureCoordinate);
      float d = distance(crcb(c.rgb), crcb(colorToReplace));
      // Transparent up to a chroma distance of 0.4, opaque from 0.5, and half transparent at 0.45.
      // With pure green to replace, a grey pixel lies about 0.53 away and stays opaque. The colour
      // is not multiplied by the alpha.
      gl_FragColor = vec4(c.rgb, smoothstep(0.4, 0.5, d));
    });

// Packing shaders: YUV bytes laid into an RGBA framebuffer of the input's
// size, read back as BGRA (so a fragment (b3, b2, b1, b4) gives the bytes
// b1 b2 b3 b4). BT.601 full range. Luma is read at pixel centres; U and V
// of one 2 x 2 block are both read at the block's centre, where linear
// filtering averages its four pixels.
#define ZVC_PACK_COMMON                                                              \
  "precision highp float;\n"                                                         \
  "uniform sampler2D inputImageTexture;\n"                                           \
  "uniform float width;\n"                                                           \
  "uniform float height;\n"                                                          \
  "varying highp vec2 textureCoordinate;\n"                                          \
  "vec3 rgbAt(vec2 p) { return texture2D(inputImageTexture, p / vec2(width, height)).rgb; }\n" \
  "float lumaAt(vec2 p) { return dot(rgbAt(p), vec3(0.299, 0.587, 0.114)); }\n"     \
  "float uAt(vec2 p) { return dot(rgbAt(p), vec3(-0.1678, -0.3313, 0.5)) + 0.5; }\n" \
  "float vAt(vec2 p) { return dot(rgbAt(p), vec3(0.5, -0.4187, -0.0813)) + 0.5; }\n" \
  "vec4 lumaRow(vec2 t, vec2 size) {\n"                                              \
  "  vec2 base = t * size * vec2(4.0, 4.0) - vec2(1.5, 1.5);\n"                     \
  "  float k = floor(base.x / width);\n"                                             \
  "  base.x -= k * width; base.y += k;\n"                                            \
  "  return vec4(lumaAt(base + vec2(2.0, 0.0)), lumaAt(base + vec2(1.0, 0.0)), lumaAt(base), lumaAt(base + vec2(3.0, 0.0)));\n" \
  "}\n"

// A framebuffer row carries four luma rows, or four CbCr rows standing for eight picture rows,
// hence the factors 4 and 8. At width 8 the third luma fragment reaches x 8.5, so k is 1 and
// reading goes on at x 0.5 one picture row down. The first chroma fragment samples at (1, 1) and
// (3, 1), the centres of the first two blocks, and reads back as U V U V. The term s adds one to
// eight rows to the chroma band, leaving room for a partly filled last row.
const char kOutputRgb2Nv12F[] = ZVC_PACK_COMMON
    "void main() {\n"
    "  vec2 size = vec2(width, height);\n"
    "  vec2 t = textureCoordinate;\n"
    "  float s = (8.0 - mod(height, 8.0)) / height;\n"
    "  if (t.y < 0.25) { gl_FragColor = lumaRow(t, size); return; }\n"
    "  if (t.y < 0.375 + s) {\n"
    "    vec2 base = (t - vec2(0.0, 0.25)) * size * vec2(4.0, 8.0) - vec2(1.5, 3.0);\n"
    "    float k = floor(base.x / width);\n"
    "    base.x -= k * width; base.y += 2.0 * k;\n"
    "    vec2 c1 = base + vec2(0.5, 0.0); vec2 c2 = base + vec2(2.5, 0.0);\n"
    "    float u1 = uAt(c1); float v1 = vAt(c1);\n"
    "    float u2 = uAt(c2); float v2 = vAt(c2);\n"
    "    gl_FragColor = vec4(u2, v1, u1, v2); return;\n"
    "  }\n"
    "  gl_FragColor = vec4(0.0);\n"
    "}\n";

// I420: U rows then V rows, eight per framebuffer row. The V plane goes on
// in the slot after the last U row, which may be inside a framebuffer row
// (half heights that are not a multiple of 8), so U or V is chosen per
// slot.
const char kOutputRgb2I420F[] = ZVC_PACK_COMMON
    "vec4 chromaRow(vec2 p, vec2 size) {\n"
    "  vec2 base = p * size * vec2(8.0, 16.0) - vec2(3.0, 7.0);\n"
    "  float k = floor(base.x / width);\n"
    "  base.x -= k * width;\n"
    "  float r = floor((p.y * size.y - 0.5) * 8.0 + k + 0.5);\n"
    "  bool isU = r < height * 0.5;\n"
    "  if (!isU) r -= height * 0.5;\n"
    "  base.y = 2.0 * r + 1.0;\n"
    "  vec4 c1 = vec4(uAt(base), uAt(base + vec2(2.0, 0.0)), uAt(base + vec2(4.0, 0.0)), uAt(base + vec2(6.0, 0.0)));\n"
    "  vec4 c2 = vec4(vAt(base), vAt(base + vec2(2.0, 0.0)), vAt(base + vec2(4.0, 0.0)), vAt(base + vec2(6.0, 0.0)));\n"
    "  vec4 c = isU ? c1 : c2;\n"
    "  return vec4(c.z, c.y, c.x, c.w);\n"
    "}\n"
    "void main() {\n"
    "  vec2 size = vec2(width, height);\n"
    "  vec2 t = textureCoordinate;\n"
    "  float s = (8.0 - mod(height, 8.0)) / height;\n"
    "  if (t.y < 0.25) { gl_FragColor = lumaRow(t, size); return; }\n"
    "  if (t.y < 0.375 + s) { gl_FragColor = chromaRow(t - vec2(0.0, 0.25), size); return; }\n"
    "  gl_FragColor = vec4(0.0);\n"
    "}\n";

struct Entry {
  const char* key;
  const char* text;
};

// Keys need the "zvc_" prefix, since ZVCProgram takes any other text for GLSL source. The shader
// stage is not stored, so the caller has to ask for a key that suits its type.
const Entry kTable[] = {
    {"zvc_smooth_horizontal_v", kSmoothHorizontalV},
    {"zvc_smooth_horizontal_f", kSmoothHorizontalF},
    {"zvc_smooth_vertical_v", kSmoothVerticalV},
    {"zvc_smooth_vertical_f", kSmoothVerticalF},
    {"zvc_smooth_mix_f", kSmoothMixF},
    {"zvc_mask_f", kMaskF},
    {"zvc_soft_beauty_f", kSoftBeautyF},
    {"zvc_qofa_beauty_f", kQofaBeautyF},
    {"zvc_green_f", kGreenF},
    {"zvc_output_rgb2nv12_f", kOutputRgb2Nv12F},
    {"zvc_output_rgb2i420_f", kOutputRgb2I420F},
};

}  // namespace

// The pointer refers to constant text that lives as long as the process and is not to be freed. An
// unknown key gives nullptr.
const char* ZVCShaderManager::getStringByKey(const std::string& key) {
  for (const Entry& e : kTable) {
    if (key == e.key) return e.text;
  }
  return nullptr;
}

bool ZVCShaderManager::compileShader(GLuint* shader, GLenum type, const std::string& key) {
  const char* text = getStringByKey(key);
  // Returns before creating a GL object and leaves *shader untouched, so ZVCProgram's name stays 0
  // and is not attached. After a failed compile, by contrast, the new object stays in *shader for
  // the caller to delete.
  if (text == nullptr || shader == nullptr) return false;
  *shader = glCreateShader(type);
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) {
    // The log is read and dropped; the program reports the failure.
    GLint length = 0;
    glGetShaderiv(*shader, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
      std::string log(static_cast<size_t>(length), '\0');
      glGetShaderInfoLog(*shader, length, nullptr, log.data());
    }
  }
  return status == GL_TRUE;
}

// Returns copies of the keys in table order.
std::vector<std::string> ZVCShaderManager::allKeys() {
  std::vector<std::string> keys;
  for (const Entry& e : kTable) keys.emplace_back(e.key);
  return keys;
}

}  // namespace zvmorvik
