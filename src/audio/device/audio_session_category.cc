/*
 * Works out which category, options and mode the platform session should have, compares them with
 * its live values and sets those that differ. Capturing, VOIP or the earphone route leads to
 * PlayAndRecord, anything else to Playback; the mode depends on VOIP alone. Reads go to
 * VirtualAudioSession and writes through ZVCAudioSession. Both combined setters run the mode step
 * first, stop if it fails, and only then compare the category.
 */
#include "audio/device/audio_session_category.h"

#include "audio/device/zvc_audio_session.h"
#include "base/util/zvc_system_util.h"

namespace zvmorvik::audio {

namespace {

namespace P = kivo::platform;

P::VirtualAudioSession& Session() { return P::VirtualAudioSession::sharedInstance(); }

constexpr uint32_t kPlaybackOptions = P::AVAudioSessionCategoryOptionMixWithOthers;

uint32_t PlayAndRecordOptions() {
  // The A2DP and AirPlay options came with iOS 10, so older systems get just the other two.
  if (ZVCSystemUtil::isVersionGreaterThan("9.999999")) {
    return P::AVAudioSessionCategoryOptionMixWithOthers | P::AVAudioSessionCategoryOptionAllowBluetooth |
           P::AVAudioSessionCategoryOptionAllowBluetoothA2DP | P::AVAudioSessionCategoryOptionAllowAirPlay;
  }
  return P::AVAudioSessionCategoryOptionMixWithOthers | P::AVAudioSessionCategoryOptionAllowBluetooth;
}

}  // namespace

std::string Category::GetExpectedCategory(const SetFactors& f) {
  // One factor is enough: with capture closed and no VOIP, the earphone route still gives
  // PlayAndRecord.
  if (f.capturing || f.voip || f.play_route.current_route() == kDeviceEarPhone) {
    return P::AVAudioSessionCategoryPlayAndRecord;
  }
  return P::AVAudioSessionCategoryPlayback;
}

uint32_t Category::GetExpectedCategoryOptions(const SetFactors& f) {
  return IsPlayAndRecordCategoryExpected(f) ? PlayAndRecordOptions() : kPlaybackOptions;
}

std::string Category::GetExpectedMode(bool voip) {
  return voip ? P::AVAudioSessionModeVoiceChat : P::AVAudioSessionModeDefault;
}

bool Category::IsCategoryUnExpected(const SetFactors& f) { return Session().category() != GetExpectedCategory(f); }

bool Category::IsCategoryOptionsUnExpected(const SetFactors& f) {
  return Session().categoryOptions() != GetExpectedCategoryOptions(f);
}

bool Category::IsModeUnExpected(bool voip) { return Session().mode() != GetExpectedMode(voip); }

bool Category::IsPlayAndRecordCategoryExpected(const SetFactors& f) {
  return GetExpectedCategory(f) == P::AVAudioSessionCategoryPlayAndRecord;
}

bool Category::IsPlayAndRecordCategoryUsed() { return Session().category() == P::AVAudioSessionCategoryPlayAndRecord; }

bool Category::IsSystemInVOIPMode() {
  return IsPlayAndRecordCategoryUsed() && Session().mode() == P::AVAudioSessionModeVoiceChat;
}

DeviceErrorApple Category::SetCategoryWithsOptions(const std::string& category, uint32_t options) {
  AudioSessionError error;
  // A false return counts as a failure only with a nonzero code; false with code 0 yields the
  // empty result.
  if (!ZVCAudioSession::sharedInstance().setCategoryWithOptions(category, options, &error) && error.code != 0) {
    return DeviceErrorApple(error.code, " set audio session cateogry with options failed");
  }
  return {};
}

DeviceErrorApple Category::SetModeIntenal(const std::string& mode) {
  AudioSessionError error;
  if (!ZVCAudioSession::sharedInstance().setMode(mode, &error) && error.code != 0) {
    return DeviceErrorApple(error.code, "set audio session mode failed");
  }
  return {};
}

DeviceErrorApple Category::SetMode(const SetFactors& f) {
  const std::string expected = GetExpectedMode(f.voip);
  if (Session().mode() == expected) return {};
  // VoiceChat mode needs the PlayAndRecord category, so the category moves first, and a failure
  // there leaves the mode untouched.
  if (expected == P::AVAudioSessionModeVoiceChat && !IsPlayAndRecordCategoryUsed()) {
    DeviceErrorApple r = SetCategoryWithsOptions(P::AVAudioSessionCategoryPlayAndRecord, Session().categoryOptions());
    if (r.IsFailed()) return r;
  }
  return SetModeIntenal(expected);
}

DeviceErrorApple Category::SetCategoryWithOptionsAndMode(const SetFactors& f) {
  DeviceErrorApple r = SetMode(f);
  if (r.IsFailed()) return r;
  // Checked after SetMode, which may already have changed the category. When VOIP ends with
  // capture closed and a route other than the earphone, the mode drops to Default first, then the
  // category becomes Playback with MixWithOthers alone.
  if (IsCategoryUnExpected(f) || IsCategoryOptionsUnExpected(f)) {
    return SetCategoryWithsOptions(GetExpectedCategory(f), GetExpectedCategoryOptions(f));
  }
  return {};
}

DeviceErrorApple Category::SetCategoryWithMode(const SetFactors& f) {
  DeviceErrorApple r = SetMode(f);
  if (r.IsFailed()) return r;
  if (IsCategoryUnExpected(f)) return SetCategoryWithsOptions(GetExpectedCategory(f), Session().categoryOptions());
  return {};
}

std::string Category::ToString(const SetFactors& f) {
  // Each live value is read once, so the text printed and the comparison behind its "but need"
  // part agree.
  const std::string category = Session().category(), expected_category = GetExpectedCategory(f);
  const uint32_t options = Session().categoryOptions(), expected_options = GetExpectedCategoryOptions(f);
  const std::string mode = Session().mode(), expected_mode = GetExpectedMode(f.voip);
  std::string text = "category:" + category;
  if (category != expected_category) text += " but need " + expected_category;
  text += ", options:" + std::to_string(options);
  if (options != expected_options) text += " but need " + std::to_string(expected_options);
  text += ", mode:" + mode;
  if (mode != expected_mode) text += " but need " + expected_mode;
  return text;
}

}  // namespace zvmorvik::audio
