/*
 * Implements copying and text output for the host-facing records. Each copy() runs the class's
 * copy constructor into a new shared_ptr; KIVOParams and KIVOTranscodingConfig then adjust the
 * result. The descriptions format numbers into a fixed local buffer with snprintf and join
 * optional strings and nested lists as std::string, because those have no length limit.
 */
#include "api/kivo_records.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace kivo::api {
namespace {

// Keeps a missing text apart from an empty one: nullopt prints as "(null)", while "" prints as
// nothing.
std::string textOrNull(const std::optional<std::string>& text) {
  return text ? *text : std::string("(null)");
}

// A list of records as the host's debugger prints one: "(\n    a,\n    b\n)".
template <typename T>
std::string listDescription(const std::vector<std::shared_ptr<T>>& items) {
  // An empty list skips the loop and gives "(\n)".
  std::string out = "(\n";
  for (size_t i = 0; i < items.size(); ++i) {
    // A null entry is printed as a placeholder, not dereferenced, so it keeps its position in the
    // list.
    out += "    " + (items[i] ? items[i]->description() : std::string("(null)"));
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + ")";
}

}  // namespace

std::shared_ptr<KIVOParams> KIVOParams::copy() const {
  auto out = std::make_shared<KIVOParams>(*this);
  // The numeric roomId is still copied. When it is 0, the copy names no room until the caller sets
  // strRoomId again.
  out->strRoomId.reset();
  return out;
}

std::shared_ptr<KIVOVideoEncParam> KIVOVideoEncParam::copy() const {
  return std::make_shared<KIVOVideoEncParam>(*this);
}

std::string KIVOVideoEncParam::description() const {
  char text[160];
  // The PRId64 macros supply the right conversion for int64_t on each platform; a plain %d would
  // read the wrong argument size.
  snprintf(text, sizeof(text),
           "resolution: %" PRId64 ", resMode: %" PRId64 ", fps: %d, bitrate: %d, AdjustRes: %d",
           videoResolution, resMode, videoFps, videoBitrate, enableAdjustRes ? 1 : 0);
  return text;
}

std::shared_ptr<KIVONetworkQosParam> KIVONetworkQosParam::copy() const {
  return std::make_shared<KIVONetworkQosParam>(*this);
}

std::shared_ptr<KIVORenderParams> KIVORenderParams::copy() const {
  return std::make_shared<KIVORenderParams>(*this);
}

std::string KIVORenderParams::description() const {
  char text[120];
  snprintf(text, sizeof(text), "fillMode: %" PRId64 ", rotation: %" PRId64 ", mirrorType: %" PRIu64,
           fillMode, rotation, mirrorType);
  return text;
}

std::shared_ptr<KIVOQualityInfo> KIVOQualityInfo::copy() const {
  return std::make_shared<KIVOQualityInfo>(*this);
}

std::shared_ptr<KIVOVolumeInfo> KIVOVolumeInfo::copy() const {
  return std::make_shared<KIVOVolumeInfo>(*this);
}

std::shared_ptr<KIVOLocalStatistics> KIVOLocalStatistics::copy() const {
  return std::make_shared<KIVOLocalStatistics>(*this);
}

std::string KIVOLocalStatistics::description() const {
  char text[200];
  // streamType is 64 bits wide, so it is cast to int to match %d. Changing one without the other
  // breaks the argument list.
  snprintf(text, sizeof(text),
           "Size: %u x %u, fps: %u, Video: %uKbps, Audio: %u Hz, %u Kbps, Type: %d", width, height,
           frameRate, videoBitrate, audioSampleRate, audioBitrate, static_cast<int>(streamType));
  return text;
}

std::shared_ptr<KIVORemoteStatistics> KIVORemoteStatistics::copy() const {
  return std::make_shared<KIVORemoteStatistics>(*this);
}

std::string KIVORemoteStatistics::description() const {
  char text[400];
  // Starts with a comma because the user id is put in front afterwards. The id stays out of the
  // buffer, so a long one cannot push the numbers past its end.
  snprintf(text, sizeof(text),
           ", Loss: %u%%, Size: %u x %u, fps: %u, Video: %uKbps, Audio: %u Hz, %u Kbps, jitter: %u "
           "ms, p2p delay: %u msAudio block %ums %u%%, Video block %ums %u%%, Type: %d",
           finalLoss, width, height, frameRate, videoBitrate, audioSampleRate, audioBitrate,
           jitterBufferDelay, point2PointDelay, audioTotalBlockTime, audioBlockRate,
           videoTotalBlockTime, videoBlockRate, static_cast<int>(streamType));
  return "userId: " + textOrNull(userId) + text;
}

std::shared_ptr<KIVOStatistics> KIVOStatistics::copy() const {
  return std::make_shared<KIVOStatistics>(*this);
}

std::string KIVOStatistics::description() const {
  char text[240];
  // Received bytes come before sent bytes, the reverse of their declaration order. Both are
  // uint64_t, so swapped arguments would compile without a warning.
  snprintf(text, sizeof(text),
           "CPU\tApp: %d%%, Sys: %u%%,  RTT: %u, GatewayRTT: %u, Receive: %" PRIu64 "B, Sent: %" PRIu64
           "B\n",
           static_cast<int>(appCpu), systemCpu, rtt, gatewayRtt, receivedBytes, sentBytes);
  // The parentheses matter: "Local: " must first join the std::string from listDescription, since
  // text + "Local: " would add two character arrays and not compile.
  return text + ("Local: " + listDescription(localStatistics)) +
         ", Remote: " + listDescription(remoteStatistics);
}

std::shared_ptr<KIVOSpeedTestResult> KIVOSpeedTestResult::copy() const {
  return std::make_shared<KIVOSpeedTestResult>(*this);
}

std::string KIVOSpeedTestResult::description() const {
  char rest[160];
  // The rates are fractions and are scaled to percent here: 0.25 prints as 25.00%, 0.125 as
  // 12.50%.
  snprintf(rest, sizeof(rest),
           ", quality: %" PRId64 ", upLostRate: %.2f%%, downLostRate: %.2f%%, rtt: %u", quality,
           static_cast<double>(upLostRate) * 100.0, static_cast<double>(downLostRate) * 100.0,
           rtt);
  return "ip: " + textOrNull(ip) + rest;
}

std::shared_ptr<KIVOAudioFrameDelegateFormat> KIVOAudioFrameDelegateFormat::copy() const {
  return std::make_shared<KIVOAudioFrameDelegateFormat>(*this);
}

std::shared_ptr<KIVOAudioRecordingParams> KIVOAudioRecordingParams::copy() const {
  return std::make_shared<KIVOAudioRecordingParams>(*this);
}

std::shared_ptr<KIVOLocalRecordingParams> KIVOLocalRecordingParams::copy() const {
  return std::make_shared<KIVOLocalRecordingParams>(*this);
}

// Inside the parentheses `path` means the parameter, which is moved into the member of the same
// name. Volume is 100 here, whereas a default-constructed record starts at 0.
KIVOAudioEffectParam::KIVOAudioEffectParam(int32_t effectId, std::optional<std::string> path)
    : effectId(effectId), path(std::move(path)), loopCount(0), publish(false), volume(100) {}

std::shared_ptr<KIVOAudioEffectParam> KIVOAudioEffectParam::copy() const {
  return std::make_shared<KIVOAudioEffectParam>(*this);
}

std::shared_ptr<KIVOPublishCDNParam> KIVOPublishCDNParam::copy() const {
  return std::make_shared<KIVOPublishCDNParam>(*this);
}

std::shared_ptr<KIVOMixUser> KIVOMixUser::copy() const {
  return std::make_shared<KIVOMixUser>(*this);
}

std::shared_ptr<KIVOTranscodingConfig> KIVOTranscodingConfig::copy() const {
  // This first copy still shares the mix users, because copying the vector copies only its
  // pointers.
  auto out = std::make_shared<KIVOTranscodingConfig>(*this);
  // Iterates by reference so that each clone replaces the pointer in the new list; the source list
  // keeps its own users. Null entries stay null.
  for (auto& user : out->mixUsers) {
    if (user) user = user->copy();
  }
  return out;
}

// Unlike KIVOParams::copy, this keeps strRoomId.
std::shared_ptr<KIVOSwitchRoomConfig> KIVOSwitchRoomConfig::copy() const {
  return std::make_shared<KIVOSwitchRoomConfig>(*this);
}

}  // namespace kivo::api
