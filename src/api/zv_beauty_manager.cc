/*
 * Public setters here first write to stored state, then lock the weak preprocessor pointer and, if
 * it is still alive, pass the effective value on. Gates sit between those two steps or before
 * both: the style switch, the sharpness ban, low complexity and the trait control. Attaching a
 * different preprocessor goes through setPreprocessor, which replays the stored state in
 * applyParamsToPreprocessor under the same gates. A setting added to a setter therefore also needs
 * a place in the replay, or it is lost when the preprocessor changes.
 */
#include "api/zv_beauty_manager.h"

#include <cctype>
#include <mutex>
#include <utility>

#include "base/log/zvc_log.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace kivo::api {

namespace {

constexpr float kLevelScale = 10.0f;
constexpr const char* kFileUrlScheme = "file://";

float Scaled(float level) { return level / kLevelScale; }

// The value of one hex digit in either case, 'b' and 'B' both giving 11. The -1 for other
// characters lets PathOfFileUrl tell a malformed escape from a real zero.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URL, percent escapes decoded (a malformed escape
// stays as it is).
std::string PathOfFileUrl(const std::string& url) {
  std::string path;
  const std::string rest = url.substr(std::char_traits<char>::length(kFileUrlScheme));
  // "file://host/path": the path starts at the first slash.
  const size_t slash = rest.find('/');
  const std::string encoded = slash == std::string::npos ? std::string() : rest.substr(slash);
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Both digits must lie inside the string: with "%41" at the very end, i + 2 is the last index
    // and still passes, while a trailing "%4" fails and is copied as text. The second digit is
    // looked at only once the first is valid.
    const int hi = encoded[i] == '%' && i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(encoded[i + 2]) : -1;
    if (lo >= 0) {
      // For "%20", hi is 2 and lo is 0, giving 32, a space. Decoded output is not scanned again,
      // so "%2541" becomes "%41" and not "A".
      path.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  return path;
}

}  // namespace

// Each row ties a level's getter and setter in the record to the matching setter of the
// preprocessor. The public setters below pick rows by fixed index and the replay walks the table
// from the top, so inserting or moving a row means renumbering those setters as well as changing
// the replay order.
const ZVBeautyManager::FaceLevel ZVBeautyManager::kFaceLevels[20] = {
    {{&ZVCBeautyParams::eyeScaleLevel, &ZVCBeautyParams::setEyeScaleLevel}, &ZVCBeautyParamSetter::setEyeScaleLevel},
    {{&ZVCBeautyParams::faceSlimLevel, &ZVCBeautyParams::setFaceSlimLevel}, &ZVCBeautyParamSetter::setFaceSlimLevel},
    {{&ZVCBeautyParams::faceVLevel, &ZVCBeautyParams::setFaceVLevel}, &ZVCBeautyParamSetter::setFaceVLevel},
    {{&ZVCBeautyParams::chinLevel, &ZVCBeautyParams::setChinLevel}, &ZVCBeautyParamSetter::setChinLevel},
    {{&ZVCBeautyParams::faceShortLevel, &ZVCBeautyParams::setFaceShortLevel}, &ZVCBeautyParamSetter::setFaceShortLevel},
    {{&ZVCBeautyParams::narrowFaceLevel, &ZVCBeautyParams::setNarrowFaceLevel}, &ZVCBeautyParamSetter::setNarrowFaceLevel},
    {{&ZVCBeautyParams::noseSlimLevel, &ZVCBeautyParams::setNoseSlimLevel}, &ZVCBeautyParamSetter::setNoseSlimLevel},
    {{&ZVCBeautyParams::eyeLightenLevel, &ZVCBeautyParams::setEyeLightenLevel}, &ZVCBeautyParamSetter::setEyeLightenLevel},
    {{&ZVCBeautyParams::toothWhitenLevel, &ZVCBeautyParams::setToothWhitenLevel}, &ZVCBeautyParamSetter::setToothWhitenLevel},
    {{&ZVCBeautyParams::wrinkleRemoveLevel, &ZVCBeautyParams::setWrinkleRemoveLevel}, &ZVCBeautyParamSetter::setWrinkleRemoveLevel},
    {{&ZVCBeautyParams::pounchRemoveLevel, &ZVCBeautyParams::setPounchRemoveLevel}, &ZVCBeautyParamSetter::setPounchRemoveLevel},
    {{&ZVCBeautyParams::smileLinesRemoveLevel, &ZVCBeautyParams::setSmileLinesRemoveLevel}, &ZVCBeautyParamSetter::setSmileLinesRemoveLevel},
    {{&ZVCBeautyParams::foreheadLevel, &ZVCBeautyParams::setForeheadLevel}, &ZVCBeautyParamSetter::setForeheadLevel},
    {{&ZVCBeautyParams::eyeDistanceLevel, &ZVCBeautyParams::setEyeDistanceLevel}, &ZVCBeautyParamSetter::setEyeDistanceLevel},
    {{&ZVCBeautyParams::eyeAngleLevel, &ZVCBeautyParams::setEyeAngleLevel}, &ZVCBeautyParamSetter::setEyeAngleLevel},
    {{&ZVCBeautyParams::mouthShapeLevel, &ZVCBeautyParams::setMouthShapeLevel}, &ZVCBeautyParamSetter::setMouthShapeLevel},
    {{&ZVCBeautyParams::noseWingLevel, &ZVCBeautyParams::setNoseWingLevel}, &ZVCBeautyParamSetter::setNoseWingLevel},
    {{&ZVCBeautyParams::nosePositionLevel, &ZVCBeautyParams::setNosePositionLevel}, &ZVCBeautyParamSetter::setNosePositionLevel},
    {{&ZVCBeautyParams::lipsThicknessLevel, &ZVCBeautyParams::setLipsThicknessLevel}, &ZVCBeautyParamSetter::setLipsThicknessLevel},
    {{&ZVCBeautyParams::faceBeautyLevel, &ZVCBeautyParams::setFaceBeautyLevel}, &ZVCBeautyParamSetter::setFaceBeautyLevel},
};

// Only the record is filled here. No preprocessor is attached yet, so these defaults travel later,
// with a replay or a setter.
ZVBeautyManager::ZVBeautyManager() {
  params_.setEnableSharpnessEnhancement(true);
  params_.setLeftFilterStrength(0.5f);
  params_.setRightFilterStrength(0.5f);
}

std::shared_ptr<ZVBeautyManager> ZVBeautyManager::initWithPreprocessor(
    std::weak_ptr<ZVCBeautyParamSetter> preprocessor, std::weak_ptr<ZVBeautyManagerTraitControl> traitControl) {
  auto manager = std::make_shared<ZVBeautyManager>();
  // Assigned directly and not through setPreprocessor, which would replay the whole record.
  manager->preprocessor_ = std::move(preprocessor);
  manager->traitControl_ = std::move(traitControl);
  // Stores the value it already has; the call is made for its forwarding half.
  manager->enableSharpnessEnhancement(manager->params_.enableSharpnessEnhancement());
  return manager;
}

std::shared_ptr<ZVBeautyManager> ZVBeautyManager::beautyManagerWithControl(
    zvmorvik::ZVCCaptureAndEnc& capture, std::weak_ptr<ZVBeautyManagerTraitControl> traitControl) {
  // Two first calls racing must not make two managers.
  static std::mutex creation;
  // The lock is shared by all streams and held to the end, so the lookup, the creation and
  // setBeautyManager form one step for callers of this function.
  std::lock_guard<std::mutex> lock(creation);
  // The cast also gives null when the stream holds a manager of another type; a new manager then
  // replaces it.
  if (auto existing = std::dynamic_pointer_cast<ZVBeautyManager>(capture.beautyManager())) {
    existing->setTraitControl(std::move(traitControl));
    return existing;
  }
  std::weak_ptr<ZVCBeautyParamSetter> preprocessor = capture.videoPreprocessor();
  auto manager = initWithPreprocessor(preprocessor, std::move(traitControl));
  if (zvmorvik::ZVCCaptureAndEnc::forbidsSharpnessEnhancement(capture.videoWidth(), capture.videoHeight())) {
    manager->forbidSharpnessEnhancement(true);
  }
  // Must come before the preprocessor is read again. From here on the stream can hand over new
  // preprocessors itself, and the second read covers one that appeared between the first read and
  // this line. If nothing changed, setPreprocessor sees the same pointer and sends nothing.
  capture.setBeautyManager(manager);
  // A video source that started meanwhile did not see the manager yet.
  if (auto running = capture.videoPreprocessor()) manager->setPreprocessor(running);
  return manager;
}

void ZVBeautyManager::setPreprocessor(const std::shared_ptr<ZVCBeautyParamSetter>& preprocessor) {
  // An expired pointer locks to null, so passing null after the old preprocessor has gone also
  // ends here.
  if (preprocessor_.lock() == preprocessor) return;
  // Stored before the replay, because the replay fetches its target through preprocessor(). A null
  // argument detaches the old one, and the replay then sends nothing.
  preprocessor_ = preprocessor;
  applyParamsToPreprocessor();
}

// Sends nothing by itself. The new control's answers count from the next gated setter or replay,
// since they are asked for each time and not cached.
void ZVBeautyManager::setTraitControl(std::weak_ptr<ZVBeautyManagerTraitControl> traitControl) {
  traitControl_ = std::move(traitControl);
}

bool ZVBeautyManager::quendaEnabled() const {
  auto control = traitControl_.lock();
  return control && control->enterpriseQuendaEnabled();
}

bool ZVBeautyManager::slidingFilterEnabled() const {
  auto control = traitControl_.lock();
  return control && control->slidingFilterEnabled();
}

// The chosen style is kept even in low complexity. With style 2 and low complexity on, 0 is sent;
// switching low complexity off sends 2 again.
void ZVBeautyManager::setBeautyStyle(int64_t style) {
  beautyStyle_ = style;
  if (auto p = preprocessor()) p->setBeautyStyle(effectiveStyle());
}

void ZVBeautyManager::setBeautyLowComplexity(bool enable) {
  lowComplexity_ = enable;
  if (auto p = preprocessor()) p->setBeautyStyle(effectiveStyle());
}

// Stores before testing the switch, so a level set while the style is off is not lost: 7 is kept
// as 0.7 and sent once setBeautyStyleEnabled(true) runs. The value sent is read back from the
// record, so it is what a replay would send.
void ZVBeautyManager::setStyleLevel(LevelField field, LevelSetter setter, float level) {
  (params_.*field.set)(Scaled(level));
  if (!beautyStyleEnabled_) return;
  if (auto p = preprocessor()) ((*p).*setter)((params_.*field.get)());
}

void ZVBeautyManager::setBeautyLevel(float level) {
  setStyleLevel({&ZVCBeautyParams::beautyLevel, &ZVCBeautyParams::setBeautyLevel}, &ZVCBeautyParamSetter::setBeautyLevel, level);
}

void ZVBeautyManager::setWhitenessLevel(float level) {
  setStyleLevel({&ZVCBeautyParams::whiteLevel, &ZVCBeautyParams::setWhiteLevel}, &ZVCBeautyParamSetter::setWhitenessLevel, level);
}

void ZVBeautyManager::setRuddyLevel(float level) {
  setStyleLevel({&ZVCBeautyParams::ruddyLevel, &ZVCBeautyParams::setRuddyLevel}, &ZVCBeautyParamSetter::setRuddinessLevel, level);
}

void ZVBeautyManager::setBeautyStyleEnabled(bool enabled) {
  // Set before the preprocessor check, so that a preprocessor attached later is replayed according
  // to the new state.
  beautyStyleEnabled_ = enabled;
  auto p = preprocessor();
  if (!p) return;
  p->setBeautyLevel(enabled ? params_.beautyLevel() : 0.0f);
  p->setWhitenessLevel(enabled ? params_.whiteLevel() : 0.0f);
  p->setRuddinessLevel(enabled ? params_.ruddyLevel() : 0.0f);
}

// The caller's wish and the ban are kept apart. Enabling while forbidden records true but sends
// false, and lifting the ban then sends true without another call here.
void ZVBeautyManager::enableSharpnessEnhancement(bool enable) {
  params_.setEnableSharpnessEnhancement(enable);
  if (auto p = preprocessor()) p->enableSharpnessEnhancement(!sharpnessForbidden_ && enable);
}

void ZVBeautyManager::forbidSharpnessEnhancement(bool forbid) {
  sharpnessForbidden_ = forbid;
  if (auto p = preprocessor()) p->enableSharpnessEnhancement(!forbid && params_.enableSharpnessEnhancement());
}

// The single filter occupies the left slot of the two-sided record. Ratio 1 and an empty right
// side keep a later replay through setLeftFilter from bringing back an earlier pair. The stored
// strengths are left as they were.
void ZVBeautyManager::setFilter(const ZVCBeautyImage& image) {
  params_.setLeftFilter(image);
  params_.setLeftFilterRatio(1.0f);
  params_.setRightFilter(nullptr);
  if (auto p = preprocessor()) p->setFilterUIImage(image);
}

void ZVBeautyManager::setFilterStrength(float strength) {
  params_.setLeftFilterStrength(strength);
  if (auto p = preprocessor()) p->setFilterStrength(strength);
}

void ZVBeautyManager::setLeftFilter(const ZVCBeautyImage& leftFilter, double leftStrength,
                                    const ZVCBeautyImage& rightFilter, double rightStrength, double leftRatio) {
  params_.setLeftFilter(leftFilter);
  params_.setLeftFilterStrength(static_cast<float>(leftStrength));
  params_.setRightFilter(rightFilter);
  params_.setRightFilterStrength(static_cast<float>(rightStrength));
  // The record holds floats, while the direct call below passes the caller's doubles, so a replay
  // may differ from it by float rounding.
  params_.setLeftFilterRatio(static_cast<float>(leftRatio));
  auto p = preprocessor();
  if (p && p->answersSetLeftFilter()) p->setLeftFilter(leftFilter, rightFilter, leftStrength, rightStrength, leftRatio);
}

void ZVBeautyManager::setGreenScreenFile(const std::string& pathOrUrl) {
  if (!quendaEnabled()) return;
  std::string path = pathOrUrl;
  // Matches only at position 0 and is case-sensitive; anything else is taken as a plain path, with
  // its percent signs untouched.
  if (pathOrUrl.rfind(kFileUrlScheme, 0) == 0) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "Calling setGreenScreenFile with type NSURL, converted to path");
    path = PathOfFileUrl(pathOrUrl);
  }
  // The decoded path is recorded, not the URL, so a replay does not decode it a second time.
  params_.setGreenScreenFile(path);
  if (auto p = preprocessor()) p->setGreenScreenFile(path);
}

void ZVBeautyManager::setMotionTmpl(const std::optional<std::string>& name, const std::string& dir) {
  // Directory "/res" and name "cat" give "/res/cat". An empty name is not the same as no name: it
  // gives "/res/", while nullopt gives an empty path.
  selectMotionTemplate(name ? dir + "/" + *name : std::string());
}

void ZVBeautyManager::selectMotionTemplate(const std::string& path) {
  params_.setTemplatePath(path);
  if (auto p = preprocessor()) p->setMotionTemplate(path);
}

void ZVBeautyManager::setMotionMute(bool mute) {
  params_.setMotionMuted(mute);
  if (auto p = preprocessor()) p->setMotionMute(mute);
}

// The trait is tested before storing, unlike the style switch in setStyleLevel. A level refused
// here has to be set again once the trait is granted; a replay cannot supply it.
void ZVBeautyManager::setFaceLevel(const FaceLevel& face, float level) {
  if (!quendaEnabled()) return;
  (params_.*face.field.set)(Scaled(level));
  if (auto p = preprocessor()) ((*p).*face.setter)((params_.*face.field.get)());
}

void ZVBeautyManager::setEyeScaleLevel(float level) { setFaceLevel(kFaceLevels[0], level); }
void ZVBeautyManager::setFaceSlimLevel(float level) { setFaceLevel(kFaceLevels[1], level); }
void ZVBeautyManager::setFaceVLevel(float level) { setFaceLevel(kFaceLevels[2], level); }
void ZVBeautyManager::setChinLevel(float level) { setFaceLevel(kFaceLevels[3], level); }
void ZVBeautyManager::setFaceShortLevel(float level) { setFaceLevel(kFaceLevels[4], level); }
void ZVBeautyManager::setFaceNarrowLevel(float level) { setFaceLevel(kFaceLevels[5], level); }
void ZVBeautyManager::setNoseSlimLevel(float level) { setFaceLevel(kFaceLevels[6], level); }
void ZVBeautyManager::setEyeLightenLevel(float level) { setFaceLevel(kFaceLevels[7], level); }
void ZVBeautyManager::setToothWhitenLevel(float level) { setFaceLevel(kFaceLevels[8], level); }
void ZVBeautyManager::setWrinkleRemoveLevel(float level) { setFaceLevel(kFaceLevels[9], level); }
void ZVBeautyManager::setPounchRemoveLevel(float level) { setFaceLevel(kFaceLevels[10], level); }
void ZVBeautyManager::setSmileLinesRemoveLevel(float level) { setFaceLevel(kFaceLevels[11], level); }
void ZVBeautyManager::setForeheadLevel(float level) { setFaceLevel(kFaceLevels[12], level); }
void ZVBeautyManager::setEyeDistanceLevel(float level) { setFaceLevel(kFaceLevels[13], level); }
void ZVBeautyManager::setEyeAngleLevel(float level) { setFaceLevel(kFaceLevels[14], level); }
void ZVBeautyManager::setMouthShapeLevel(float level) { setFaceLevel(kFaceLevels[15], level); }
void ZVBeautyManager::setNoseWingLevel(float level) { setFaceLevel(kFaceLevels[16], level); }
void ZVBeautyManager::setNosePositionLevel(float level) { setFaceLevel(kFaceLevels[17], level); }
void ZVBeautyManager::setLipsThicknessLevel(float level) { setFaceLevel(kFaceLevels[18], level); }
void ZVBeautyManager::setFaceBeautyLevel(float level) { setFaceLevel(kFaceLevels[19], level); }

void ZVBeautyManager::applyParamsToPreprocessor() {
  // Goes through the setter so that the ban is applied here too.
  enableSharpnessEnhancement(params_.enableSharpnessEnhancement());
  // One strong reference is held for the rest of the replay, so the preprocessor cannot be
  // destroyed halfway through.
  auto p = preprocessor();
  if (!p) return;
  p->setBeautyStyle(effectiveStyle());
  if (beautyStyleEnabled_) {
    p->setBeautyLevel(params_.beautyLevel());
    p->setWhitenessLevel(params_.whiteLevel());
    p->setRuddinessLevel(params_.ruddyLevel());
  }
  p->setFilterUIImage(params_.leftFilter());
  // With the two-sided filter, images, strengths and ratio travel together in one call; otherwise
  // only the left strength has to follow the image sent above.
  if (slidingFilterEnabled()) {
    if (p->answersSetLeftFilter()) {
      p->setLeftFilter(params_.leftFilter(), params_.rightFilter(), params_.leftFilterStrength(),
                       params_.rightFilterStrength(), params_.leftFilterRatio());
    }
  } else {
    p->setFilterStrength(params_.leftFilterStrength());
  }
  if (quendaEnabled()) {
    // Sends all twenty levels, including those never set, which go out with the record's initial
    // values.
    for (const auto& face : kFaceLevels) ((*p).*face.setter)((params_.*face.field.get)());
    p->setGreenScreenFile(params_.greenScreenFile());
  }
  p->setMotionTemplate(params_.templatePath());
  p->setMotionMute(params_.motionMuted());
}

}  // namespace kivo::api
