/*
 * Paints a layer or a placed image into a bitmap on the CPU, uploads it as a texture and hands
 * that to the targets together with a time. Setting a source stores it and goes through update()
 * at once, which delivers with an indefinite time, while updateUsingCurrentTime() moves a running
 * clock on first. Both end in updateWithTimestamp(), which asks layerSizeInPixels() for the size
 * and paint() for the pixels. A layer takes precedence over an image in both.
 */
#include "video/capture/zvc_ui_element.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/log/zvc_log.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_framebuffer.h"

#define ZVC_UI_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr int32_t kTimeScale = 600;

// Seconds of a clock that never steps back; only differences are used.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The valid flag has to accompany the indefinite one, since a time without it counts as invalid.
ZVCFrameTime IndefiniteTime() {
  return ZVCFrameTime{0, 0, kivo::platform::kCMTimeFlags_Valid | kivo::platform::kCMTimeFlags_Indefinite, 0};
}

}  // namespace

ZVCUIElement::ZVCUIElement() = default;

ZVCUIElement::ZVCUIElement(std::shared_ptr<BitmapView> view) {
  // The layer is read before the next line moves the view away.
  if (view) layer_ = view->layer();
  view_ = std::move(view);
  update();
}

ZVCUIElement::ZVCUIElement(std::shared_ptr<BitmapLayer> layer) : layer_(std::move(layer)) { update(); }

void ZVCUIElement::updateWithView(std::shared_ptr<BitmapView> view) {
  layer_ = view ? view->layer() : nullptr;
  view_ = std::move(view);
  update();
}

void ZVCUIElement::updateWithImage(std::shared_ptr<const BitmapImage> image, CGRect frame, CGSize containerSize) {
  // The layer must go, or the size and the painting would still follow it instead of the image.
  view_.reset();
  layer_.reset();
  image_ = std::move(image);
  imageFrame_ = frame;
  imageContainerSize_ = containerSize;
  update();
}

ZVCUIElement::CGSize ZVCUIElement::layerSizeInPixels() const {
  if (layer_) {
    const CGRect bounds = layer_->bounds();
    // Bounds are in points: 100 x 50 at scale 2 gives 200 x 100 pixels.
    const double scale = layer_->contentsScale();
    return CGSize{bounds.size.width * scale, bounds.size.height * scale};
  }
  if (image_) return imageContainerSize_;
  return CGSize{};
}

void ZVCUIElement::update() {
  runZVCSynchronouslyOnVideoProcessingQueue([this] { updateWithTimestamp(IndefiniteTime()); });
}

void ZVCUIElement::updateUsingCurrentTime() {
  const double now = NowSeconds();
  if (kivo::platform::CMTimeIsValid(time_)) {
    // Elapsed seconds become ticks of 1/600 s: 0.25 s gives 150, so a time of 300 moves to 450.
    const auto elapsed = static_cast<int64_t>(std::llround((now - actualTimeOfLastUpdate_) * kTimeScale));
    time_ = kivo::platform::CMTimeAdd(time_, kivo::platform::CMTimeMake(elapsed, kTimeScale));
  } else {
    time_ = kivo::platform::CMTimeMake(0, kTimeScale);
  }
  actualTimeOfLastUpdate_ = now;
  const ZVCFrameTime time = time_;
  runZVCSynchronouslyOnVideoProcessingQueue([this, time] { updateWithTimestamp(time); });
}

void ZVCUIElement::paint(uint8_t* pixels, int w, int h) {
  kivo::platform::BitmapContext context(pixels, w, h, static_cast<size_t>(w) * 4);
  if (layer_) {
    // The layer paints top-down in points: flip and scale to pixels.
    const double scale = layer_->contentsScale();
    // The shift must come before the scale, or it would be scaled too. With h = 100 and scale 2,
    // layer point (10, 10) lands at (20, 80).
    context.translateCTM(0, h);
    context.scaleCTM(scale, -scale);
    layer_->renderInContext(context);
  } else if (image_) {
    // The frame is given from the top; the context's origin is at the bottom.
    const CGRect& f = imageFrame_;
    // With h = 100, a frame at y = 10 and 20 high is drawn at y = 70.
    context.drawImage(kivo::platform::CGRectMake(f.origin.x, h - f.origin.y - f.size.height, f.size.width,
                                                 f.size.height),
                      *image_);
  }
}

void ZVCUIElement::updateWithTimestamp(const ZVCFrameTime& time) {
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    ZVCContext::useImageProcessingContext();
    const CGSize pixels = layerSizeInPixels();
    // A host-given size: refuse what would not convert to a texture size.
    const double side = std::min<double>(kMaxSide, ZVCContext::maximumTextureSizeForThisDevice());
    // Written as a negated test so that a NaN side, for which every comparison is false, is
    // refused as well.
    if (!(pixels.width >= 1 && pixels.height >= 1 && pixels.width <= side && pixels.height <= side)) {
      ZVC_UI_LOG(kLevelError, "UI element size %f x %f refused; nothing drawn", pixels.width, pixels.height);
      return;
    }
    const int w = static_cast<int>(pixels.width);
    const int h = static_cast<int>(pixels.height);
    // Zeroed for each update, so whatever the source leaves unpainted stays transparent.
    std::vector<uint8_t> bitmap(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    paint(bitmap.data(), w, h);

    const ZVCSize size{static_cast<double>(w), static_cast<double>(h)};
    if (!outputFramebuffer_ || !(outputFramebuffer_->size() == size)) {
      outputFramebuffer_ =
          ZVCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, true);
      outputFramebuffer_->disableReferenceCounting();
    }
    // GLES uploads need matching formats: the BGRA bitmap goes up as RGBA.
    for (size_t i = 0; i < bitmap.size(); i += 4) std::swap(bitmap[i], bitmap[i + 2]);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, bitmap.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    // The loop walks copies, so a target that changes the lists while it handles the frame cannot
    // upset it.
    const std::vector<ZVCInputRef> targets = targets_;
    const std::vector<int64_t> indices = targetTextureIndices_;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].get() == targetToIgnoreForUpdates_) continue;
      // Framebuffer and size go first, because the frame-ready call is what lets the target draw
      // with them.
      setInputFramebufferForTarget(targets[i], indices[i]);
      targets[i]->setInputSize(size, indices[i]);
      targets[i]->newFrameReadyAtTime(time, indices[i]);
    }
    ++deliveredUpdates_;
  });
}

}  // namespace zvmorvik
