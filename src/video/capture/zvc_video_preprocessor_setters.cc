// The pipeline's beauty and effect setters, their once-only usage reports
// and the beauty statistics. Reports and statistics entries start on the
// caller's thread; every stored value and rebuild flag changes on the GL
// queue, in posting order.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/device_info.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {

namespace {

// Passed to setStatusValue together with the statistics text by publishBeautyStats.
constexpr int32_t kStatusBeautyStats = 3001;
constexpr int kDauFilterImage = 1208;
constexpr int kDauGreenScreen = 1209;
constexpr int kDauTemplate = 1211;
constexpr int kDauWaterMark = 1212;

// The value limited to [low, high]; a value that is not a number counts as
// `low`.
float Limited(float value, float low, float high) {
  // The test has to come before the clamp: comparisons with a NaN are false, so std::clamp would
  // hand the NaN back. With the range 0 to 10, an input of 14 gives 10, -1 gives 0 and NaN gives
  // 0.
  if (std::isnan(value)) return low;
  return std::clamp(value, low, high);
}

}  // namespace

// One level setter: where the level is stored, which enable rule it feeds,
// its once-only usage report (flag and id; none when the id is 0) and its
// statistics key (none when null).
struct ZVCVideoPreprocessorEx::LevelRow {
  // Called on the GL queue with the level exactly as the caller gave it; setLevel does not limit
  // it.
  void (ZVCBeautyParams::*store)(float);
  bool beautyRule;  // isBeautyEnable, else isQuendaEnable
  // Expected to set the flag and return its earlier value, since setLevel reports when the result
  // is false. It is not called when dauId is 0.
  bool (ZVCBeautyReportFlags::*exchange)(bool);
  int dauId;
  const char* statsKey;
};

// The queued task holds a weak pointer, so waiting changes do not keep the preprocessor alive, and
// a change whose object has gone is dropped without notice. While a change runs, `self` keeps the
// object alive. The object must already be owned by a std::shared_ptr: during construction
// weak_from_this is empty, and a change posted then would be lost.
void ZVCVideoPreprocessorEx::postChange(std::function<void(ZVCVideoPreprocessorEx&)> change) {
  std::weak_ptr<ZVCVideoPreprocessorEx> weak = weak_from_this();
  runZVCAsynchronouslyOnVideoProcessingQueue([weak, change = std::move(change)] {
    if (auto self = weak.lock()) change(*self);
  });
}

// The atomic exchange sets the flag and returns its old value in one step, so when several threads
// make the first call together, one of them sees false and reports.
void ZVCVideoPreprocessorEx::reportOnce(std::atomic<bool>* flag, int dauId) {
  if (!flag->exchange(true)) ZVDRApi::zvReportDAU(dauId);
}

// The report is made at once on the caller's thread, and a level of 0 neither reports nor uses up
// the flag. The change copies the store pointer and the rule choice by value because it runs after
// this call may have returned.
void ZVCVideoPreprocessorEx::setLevel(const LevelRow& row, float level) {
  if (row.dauId != 0 && level != 0 && !(reportFlags_.*row.exchange)(true)) ZVDRApi::zvReportDAU(row.dauId);
  postChange([store = row.store, beautyRule = row.beautyRule, level](ZVCVideoPreprocessorEx& self) {
    // The rule is evaluated on the queue on both sides of the store, so `before` already includes
    // the changes posted earlier. If the answer stays the same, the new level is stored and no
    // rebuild is requested.
    auto rule = [&] { return beautyRule ? self.isBeautyEnable() : self.isQuendaEnable(); };
    const bool before = rule();
    (self.beautyParams_.get()->*store)(level);
    if (rule() != before) self.isFilterChanged_ = true;
  });
  // Recorded for a level of 0 too, and posted after the level change. The cast drops the fraction,
  // so 3.9 is recorded as 3.
  if (row.statsKey != nullptr) addBeautyParam(row.statsKey, static_cast<int64_t>(level));
}

// Each setter gets one static row, built on its first call. `Flag` must name a member of
// ZVCBeautyReportFlags even where `Id` is 0, because its address is taken regardless.
#define ZVC_LEVEL_SETTER(Method, Store, Beauty, Flag, Id, Key)                                       \
  void ZVCVideoPreprocessorEx::Method(float level) {                                                 \
    static const LevelRow row{&ZVCBeautyParams::Store, Beauty, &ZVCBeautyReportFlags::Flag, Id, Key}; \
    setLevel(row, level);                                                                            \
  }

// The setter, the stored level and the statistics key may carry different names, as in the
// whiteness and eye scale rows. The first nonzero call, say setBeautyLevel(5), reports 1202,
// queues the store with the isBeautyEnable comparison, then queues the statistics entry
// beautyLevel = 5; a later setBeautyLevel(7) does the same without the report.
ZVC_LEVEL_SETTER(setBeautyLevel, setBeautyLevel, true, exchangeBeautyLevel, 1202, "beautyLevel")
ZVC_LEVEL_SETTER(setWhitenessLevel, setWhiteLevel, true, exchangeWhiteLevel, 1203, "whiteLevel")
ZVC_LEVEL_SETTER(setRuddinessLevel, setRuddyLevel, true, exchangeRuddyLevel, 1204, "ruddyLevel")
ZVC_LEVEL_SETTER(setEyeScaleLevel, setEyeScaleLevel, false, exchangeEyeScaleLevel, 1205, "eyeBigScale")
ZVC_LEVEL_SETTER(setFaceSlimLevel, setFaceSlimLevel, false, exchangeFaceSlimLevel, 1206, "faceSlimLevel")
ZVC_LEVEL_SETTER(setFaceBeautyLevel, setFaceBeautyLevel, false, exchangeFaceBeautyLevel, 1213, nullptr)
ZVC_LEVEL_SETTER(setFaceVLevel, setFaceVLevel, false, exchangeFaceVLevel, 1214, "faceVLevel")
ZVC_LEVEL_SETTER(setChinLevel, setChinLevel, false, exchangeChinLevel, 1215, "chinLevel")
ZVC_LEVEL_SETTER(setFaceShortLevel, setFaceShortLevel, false, exchangeFaceShortLevel, 1216, "faceShortLevel")
ZVC_LEVEL_SETTER(setNoseSlimLevel, setNoseSlimLevel, false, exchangeNoseSlimLevel, 1217, "noseSlimLevel")
ZVC_LEVEL_SETTER(setWrinkleRemoveLevel, setWrinkleRemoveLevel, false, exchangeWrinkleRemoveLevel, 1218, nullptr)
ZVC_LEVEL_SETTER(setPounchRemoveLevel, setPounchRemoveLevel, false, exchangePounchRemoveLevel, 1219, nullptr)
ZVC_LEVEL_SETTER(setSmileLinesRemoveLevel, setSmileLinesRemoveLevel, false, exchangeSmileLinesRemoveLevel, 1220,
                 nullptr)
ZVC_LEVEL_SETTER(setForeheadLevel, setForeheadLevel, false, exchangeForeheadLevel, 1221, nullptr)
ZVC_LEVEL_SETTER(setEyeDistanceLevel, setEyeDistanceLevel, false, exchangeEyeDistanceLevel, 1222, nullptr)
ZVC_LEVEL_SETTER(setEyeAngleLevel, setEyeAngleLevel, false, exchangeEyeAngleLevel, 1223, nullptr)
ZVC_LEVEL_SETTER(setMouthShapeLevel, setMouthShapeLevel, false, exchangeMouthShapeLevel, 1224, nullptr)
ZVC_LEVEL_SETTER(setNoseWingLevel, setNoseWingLevel, false, exchangeNoseWingLevel, 1225, nullptr)
ZVC_LEVEL_SETTER(setNosePositionLevel, setNosePositionLevel, false, exchangeNosePositionLevel, 1226, nullptr)
ZVC_LEVEL_SETTER(setLipsThicknessLevel, setLipsThicknessLevel, false, exchangeLipsThicknessLevel, 1227, nullptr)
ZVC_LEVEL_SETTER(setEyeLightenLevel, setEyeLightenLevel, false, exchangeEyeLightenLevel, 1229, nullptr)
ZVC_LEVEL_SETTER(setToothWhitenLevel, setToothWhitenLevel, false, exchangeToothWhitenLevel, 1230, nullptr)
ZVC_LEVEL_SETTER(setNarrowFaceLevel, setNarrowFaceLevel, false, exchangeNarrowFaceLevel, 1231, "narrowFaceLevel")
// The body levels are stored only.
ZVC_LEVEL_SETTER(setLongLegLevel, setLongLegLevel, false, exchangeLongLegLevel, 0, nullptr)
ZVC_LEVEL_SETTER(setThinWaistLevel, setThinWaistLevel, false, exchangeThinWaistLevel, 0, nullptr)
ZVC_LEVEL_SETTER(setThinBodyLevel, setThinBodyLevel, false, exchangeThinBodyLevel, 0, nullptr)
ZVC_LEVEL_SETTER(setThinShoulderLevel, setThinShoulderLevel, false, exchangeThinShoulderLevel, 0, nullptr)

#undef ZVC_LEVEL_SETTER

void ZVCVideoPreprocessorEx::setBeautyStyle(int64_t style) {
  // The comparison is made on the queue, where beautStyle_ changes, so it sees the result of
  // earlier posted styles. The statistics entry is added even when the style is unchanged.
  postChange([style](ZVCVideoPreprocessorEx& self) {
    if (style == self.beautStyle_) return;
    self.beautStyle_ = style;
    self.isFilterChanged_ = true;
  });
  addBeautyParam("beautyStyle", style);
}

void ZVCVideoPreprocessorEx::enableSharpnessEnhancement(bool enable) {
  postChange([enable](ZVCVideoPreprocessorEx& self) {
    // Returning early keeps a repeated call from requesting a rebuild. A real change raises the
    // general rebuild flag and the sharpness flag together, so both must be kept in step here.
    if (enable == self.beautyParams_->enableSharpnessEnhancement()) return;
    self.isFilterChanged_ = true;
    self.isSharpnessEnhancementChanged_ = true;
    self.beautyParams_->setEnableSharpnessEnhancement(enable);
  });
}

void ZVCVideoPreprocessorEx::setFilterUIImage(const ZVCBeautyImageRef& image) {
  if (image) reportOnce(&filterImageReport_, kDauFilterImage);
  postChange([image](ZVCVideoPreprocessorEx& self) {
    // Swapping one image for another stores the new one but requests no rebuild as long as
    // isFilterEnable gives the same answer before and after.
    const bool before = self.isFilterEnable();
    if (image != self.beautyParams_->leftFilter()) self.beautyParams_->setLeftFilter(image);
    if (self.isFilterEnable() != before) self.isFilterChanged_ = true;
  });
}

void ZVCVideoPreprocessorEx::setFilterStrength(float strength) {
  // Limited before posting, so the queue never stores a value outside 0 to 1: 1.5 becomes 1 and
  // NaN becomes 0. No rebuild is requested for a strength change.
  const float limited = Limited(strength, 0.0f, 1.0f);
  postChange([limited](ZVCVideoPreprocessorEx& self) { self.beautyParams_->setLeftFilterStrength(limited); });
}

void ZVCVideoPreprocessorEx::setGausBlurLevel(float level) {
  // A level of 14 is stored as 10. The rebuild flag then depends on whether isGausEnable changes
  // its answer, not on the level itself.
  const float limited = Limited(level, 0.0f, 10.0f);
  postChange([limited](ZVCVideoPreprocessorEx& self) {
    const bool before = self.isGausEnable();
    self.gausLevel_ = limited;
    if (self.isGausEnable() != before) self.isFilterChanged_ = true;
  });
}

void ZVCVideoPreprocessorEx::setMotionTemplate(const std::string& path) {
  if (!path.empty()) reportOnce(&templateReport_, kDauTemplate);
  postChange([path](ZVCVideoPreprocessorEx& self) {
    // Set without comparing paths, so giving the same template again also requests a rebuild. An
    // empty path is stored like any other but is not reported.
    self.isFilterChanged_ = true;
    self.beautyParams_->setTemplatePath(path);
  });
}

void ZVCVideoPreprocessorEx::setMotionMute(bool mute) {
  postChange([mute](ZVCVideoPreprocessorEx& self) { self.beautyParams_->setMotionMuted(mute); });
}

void ZVCVideoPreprocessorEx::setGreenScreenFile(const std::string& path) {
  if (!path.empty()) reportOnce(&greenReport_, kDauGreenScreen);
  postChange([path](ZVCVideoPreprocessorEx& self) {
    // As with the motion template, there is no comparison: the same file given again requests a
    // rebuild.
    self.isFilterChanged_ = true;
    self.beautyParams_->setGreenScreenFile(path);
  });
}

void ZVCVideoPreprocessorEx::setGreenParam(const ZVCGreenParam& param) {
  // The whole parameter set is copied into the task, so the caller may change its own afterwards.
  // No rebuild is requested.
  postChange([param](ZVCVideoPreprocessorEx& self) { self.greenParam_ = param; });
}

void ZVCVideoPreprocessorEx::setWaterMark(std::shared_ptr<kivo::platform::BitmapView> view) {
  // This test must stay ahead of the std::move below, which leaves `view` empty.
  if (view) reportOnce(&watermarkReport_, kDauWaterMark);
  postChange([view = std::move(view)](ZVCVideoPreprocessorEx& self) {
    // Giving the same view again requests an update of the watermark without a rebuild.
    if (view) self.isWaterMarkNeedUpdate_ = true;
    if (view != self.waterMark_) {
      self.isFilterChanged_ = true;
      self.waterMark_ = view;
      // A view and an image exclude each other: storing a different one of either kind drops the
      // other, so at most one is set. A null view while no view is stored matches the current
      // value and leaves an image in place.
      self.waterMarkImage_.reset();
    }
  });
}

void ZVCVideoPreprocessorEx::setWaterMarkImage(std::shared_ptr<const kivo::platform::BitmapImage> image,
                                               ZVCRect frame) {
  if (image) reportOnce(&watermarkReport_, kDauWaterMark);
  postChange([image = std::move(image), frame](ZVCVideoPreprocessorEx& self) {
    // The same image with a new frame lands here alone: the frame is replaced and an update
    // requested, with no rebuild.
    if (image) {
      self.isWaterMarkNeedUpdate_ = true;
      self.waterMarkImageFrame_ = frame;
    }
    if (image != self.waterMarkImage_) {
      self.isFilterChanged_ = true;
      self.waterMarkImage_ = image;
      self.waterMarkImageFrame_ = frame;
      // The counterpart of the reset in setWaterMark; without it both kinds of watermark could be
      // set at once.
      self.waterMark_.reset();
    }
  });
}

void ZVCVideoPreprocessorEx::setCustomProcessFormat(int64_t format) {
  postChange([format](ZVCVideoPreprocessorEx& self) {
    // An unchanged format must not raise the rebuild flag.
    if (format == self.customProcessFormat_) return;
    self.customProcessFormat_ = format;
    self.isFilterChanged_ = true;
  });
}

void ZVCVideoPreprocessorEx::setCustomRenderOutputFormat(int64_t format) {
  postChange([format](ZVCVideoPreprocessorEx& self) {
    if (format == self.renderOutputFormat_) return;
    // The render pool is released before the new format is stored, and only when the format really
    // changes, so repeating the current format keeps the pool.
    self.outputs_.releaseRenderPool();
    self.renderOutputFormat_ = format;
    self.isFilterChanged_ = true;
  });
}

// --- beauty statistics -----------------------------------------------------

void ZVCVideoPreprocessorEx::addBeautyParam(const std::string& key, int64_t value) {
  postChange([key, value](ZVCVideoPreprocessorEx& self) {
    // The longest int64_t text, -9223372036854775808, has 20 characters, so with its terminator it
    // fits in 24.
    char text[24];
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    {
      // The lock must end with this block: publishBeautyStats goes through getBeautyStats, which
      // takes the same non-recursive mutex and would deadlock if it were still held.
      std::lock_guard<std::mutex> lock(self.statsMutex_);
      self.dictBeautyStats_[key] = text;
    }
    // Without an id the entries just collect; setID publishes them once one is given. A key set
    // again replaces its earlier value.
    if (!self.getID().empty()) self.publishBeautyStats();
  });
}

// Callable from other threads while the queue adds entries, since both sides lock statsMutex_.
// Each entry ends in a space, so a single one gives "{beautyLevel:5 }", and an empty map gives
// "{}".
std::string ZVCVideoPreprocessorEx::getBeautyStats() const {
  std::string entries;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    for (const auto& [key, value] : dictBeautyStats_) entries += key + ":" + value + " ";
  }
  return "{" + entries + "}";
}

void ZVCVideoPreprocessorEx::setID(const std::string& id) {
  // The id is set at once on the caller's thread, before the publish is posted, so statistics
  // entries still waiting in the queue already find it and publish too.
  ZVCModule::setID(id);
  postChange([](ZVCVideoPreprocessorEx& self) { self.publishBeautyStats(); });
}

void ZVCVideoPreprocessorEx::publishBeautyStats() { setStatusValue(getBeautyStats(), kStatusBeautyStats); }

}  // namespace zvmorvik
