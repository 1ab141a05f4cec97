/*
 * Builds the codec capability mask and decides whether this machine may use H.265. Both H.265
 * checks go through the black list, which compares each entry with the machine model and, where
 * given, a system version range. The list source and the device identity sit in globals behind one
 * mutex that the test hooks overwrite; while they are empty, each query asks the configuration
 * center and the platform instead.
 */
#include "video/codec/zvc_video_codec_utils.h"

#include <atomic>
#include <functional>

#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "net/config/zvc_config_center.h"
#include "platform/device_info.h"
#include "platform/media/video_toolbox.h"
#include "video/codec/zvc_video_codec_utils_testing.h"

namespace zvmorvik {
namespace {

std::atomic<bool> g_announceHevcEncode{false};
std::mutex g_mutex;
// Never destroyed: encoder threads may still read them while the process exits.
std::function<Json::Value(const std::string&)>& g_source =
    *new std::function<Json::Value(const std::string&)>;  // guarded by g_mutex
std::string& g_system = *new std::string;                  // guarded by g_mutex
std::string& g_model = *new std::string;                   // guarded by g_mutex

// Splits at the dots and keeps the leading digits of each part: "5.10.0-13-amd64" gives 5, 10, 0,
// and "5." gives 5, 0 because the empty text after the last dot counts as a part.
std::vector<uint64_t> VersionParts(const std::string& v) {
  std::vector<uint64_t> parts;
  size_t i = 0;
  while (i <= v.size()) {
    const size_t dot = v.find('.', i);
    const std::string part = v.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;  // "0-13-amd64" counts as 0
      // Further digits are ignored once another one could overflow, so an overlong number stays
      // large instead of wrapping to a small one.
      if (n < UINT64_MAX / 10) n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts;
}

}  // namespace

uint64_t ZVCVideoCodecUtils::currentVidcodecSupportState() {
  uint64_t bits = 1 | 2;
  if (isSupportDecodeH265()) bits |= 8;
  if (isSupportEncodeH265()) bits |= 4;
  return bits;
}

uint64_t ZVCVideoCodecUtils::disableVideoOptionsBit(uint32_t bit, uint64_t options) {
  // Clearing bit 3 turns 15 into 7; a larger bit number returns the options unchanged and also
  // keeps the shift within 64 bits.
  if (bit < 4) options &= ~(uint64_t{1} << bit);
  return options;
}

bool ZVCVideoCodecUtils::isSupportEncodeH265() {
  // The hardware encoder's session encodes 'hvc1' through libx265, but the
  // capability is not announced yet (the room layer's decisions still
  // assume H.264-only encoding); tests switch it on.
  if (!g_announceHevcEncode.load()) return false;
  static const bool hasPreset = avcodec_find_encoder_by_name("libx265") != nullptr;
  return !isInH265BlackList("Encoder") && hasPreset;
}

bool ZVCVideoCodecUtils::isSupportDecodeH265() {
  if (isInH265BlackList("Decoder")) return false;
  return kivo::platform::VTIsHardwareDecodeSupported(kivo::platform::kCMVideoCodecType_HEVC);
}

int ZVCVideoCodecUtils::compareVersion(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  std::vector<uint64_t> x = VersionParts(a), y = VersionParts(b);
  const size_t n = std::max(x.size(), y.size());
  // Missing components count as 0, so "5.10" equals "5.10.0" and is below "5.10.1".
  x.resize(n, 0);
  y.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

bool ZVCVideoCodecUtils::isInH265BlackList(const std::string& type) {
  std::function<Json::Value(const std::string&)> source;
  std::string system, model;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied so that the source runs without the lock and may itself call the test hooks.
    source = g_source;
    system = g_system;
    model = g_model;
  }
  const Json::Value list = source ? source(type) : ZVCConfigCenter::shareInstance()->getH265BlackConfigList(type);
  if (!list.isArray()) return false;
  if (system.empty()) system = kivo::platform::KernelRelease();
  if (model.empty()) model = kivo::platform::MachineIdentifier();
  for (const Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    const Json::Value& entryModel = entry["model"];
    const bool match = entryModel.isString() && entryModel.asString() == model;
    // The range includes both ends: min "5.4" and max "5.10" take in 5.10.0 but not 5.10.1. A
    // missing min leaves the range open below, because empty text sorts lowest; for the same
    // reason a missing max puts any known version out of range. An entry without "system" is
    // decided by the model alone, and an entry in range still needs the exact model.
    if (entry.isMember("system")) {
      const Json::Value& range = entry["system"];
      auto text = [&range](const char* key) {
        const Json::Value& v = range.isObject() ? range[key] : Json::Value::nullSingleton();
        return v.isString() ? v.asString() : std::string();
      };
      const bool inRange = compareVersion(text("min"), system) <= 0 && compareVersion(text("max"), system) >= 0;
      if (!inRange) continue;
    }
    if (match) return true;
  }
  return false;
}

void setH265EncodeAnnouncedForTesting(bool announced) { g_announceHevcEncode.store(announced); }

void setH265BlackListSourceForTesting(std::function<Json::Value(const std::string&)> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

void setDeviceIdentityForTesting(const std::string& systemVersion, const std::string& model) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_system = systemVersion;
  g_model = model;
}

}  // namespace zvmorvik
