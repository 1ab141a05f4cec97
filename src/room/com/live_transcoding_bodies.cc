// The live-transcoding client's requests and answers: the user check, the
// three JSON bodies and the SEI description (keys sorted by the JSON
// writer), the endpoint URL, stream ids, and the reading of the service's
// answers. Runs on the adapter's worker with mMutex held.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_md5.h"
#include "net/env/zv_global_env_config.h"
#include "net/json/json.h"
#include "room/com/live_transcoding_adapter.h"
#include "signaling/env/kivo_env.h"

// This stays a macro so that file, line and function are those of the place that logs. The format
// text travels inside the variadic part, so a call without further arguments also expands
// correctly.
#define LTA_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// The process-wide event id of request bodies: seeded at first use from
// the wall clock, then one more per body.
uint32_t NextEventId() {
  // All adapters in the process share this counter while mMutex belongs to one adapter, so it
  // needs its own lock; without it two workers could seed twice or hand out the same id.
  static std::mutex mutex;
  static bool seeded = false;
  static uint32_t counter = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (!seeded) {
    // Narrowing to 32 bits before the division caps the seed at 4294967 + 10 = 4294977, so the
    // cast to int in AddCommonFields stays positive for about two billion bodies.
    counter = static_cast<uint32_t>(zvf_getutctick()) / 1000 + 10;
    seeded = true;
  }
  return ++counter;
}

// Narrowing first and dividing second keeps the result at or below 4294967, which fits an int.
int BodyTimestamp() { return static_cast<int>(static_cast<uint32_t>(zvf_gettickcount()) / 1000); }

// A service code member read as an integer; false when it is absent or
// not a number.
bool ReadCode(json::Value& root, const char* key, int64_t* out) {
  if (!root.HasKey(key)) return false;
  json::Value& v = root[key];
  switch (v.GetType()) {
    case json::IntVal: *out = v.ToInt(); return true;
    // The clamp must precede the cast, because converting a double beyond the int64_t range is
    // undefined. An unsigned 18446744073709551615 becomes 9000000000000000000, and a fraction is
    // cut toward zero: -3.7 gives -3.
    case json::UInt64Val:
    case json::FloatVal:
    case json::DoubleVal: {
      // Wide values keep their sign through the double view.
      const double d = std::fmax(-9.0e18, std::fmin(9.0e18, v.ToDouble()));
      *out = static_cast<int64_t>(d);
      return true;
    }
    // A number sent as text, such as "10", also ends here and leaves *out untouched.
    default: return false;
  }
}

// −300000 − |code|, computed wide and kept within int.
int ServiceError(int64_t code) {
  // Both signs give the same result: -505 and 505 become -300505. The bound kept by ReadCode
  // leaves the negation and the subtraction inside int64_t; a code of -3000000000 would give
  // -3000300000 and is held at the lowest int instead.
  const int64_t magnitude = code < 0 ? -code : code;  // |code| <= 9e18
  const int64_t value = -300000 - magnitude;
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

bool IsJsonObject(const json::Value& v) { return v.GetType() == json::ObjectVal; }

}  // namespace

// ---- checks and policies ----

int LiveTranscodingAdapter::CheckMixUserParam(std::vector<KIVOMixUserInternal>& users) {
  if (users.empty() || users.size() > kMaxMixUsers) {
    LTA_LOG(kLevelError, "error: config or config.mixUser can't be null");
    return -1;
  }
  // Holds the zOrder values of the picture users seen so far. The list itself is altered only
  // after this loop has passed every user, so a result of -1 leaves the caller's vector as it was.
  std::vector<int> taken;
  for (const KIVOMixUserInternal& user : users) {
    // Pure-audio users skip all the tests below and are not entered in taken, so they may have an
    // empty id or share a zOrder with somebody else.
    if (user.pureAudio) continue;
    if (user.userId.empty()) {
      LTA_LOG(kLevelError, "error : userId invalid!userId.empty()==true");
      return -1;
    }
    if (user.zOrder < 0 || user.zOrder > 16) {
      LTA_LOG(kLevelError, "error : zOrder invalid!zOrder = %d.must between 1 and 16!", user.zOrder);
      return -1;
    }
    for (int z : taken) {
      if (z == user.zOrder) {
        LTA_LOG(kLevelError, "error : zOrder can't be the same! zOrder = %d", user.zOrder);
        return -1;
      }
    }
    taken.push_back(user.zOrder);
  }
  // A lone user keeps the zOrder it came with, 0 included.
  if (users.size() == 1) return 0;
  // Adjacent swaps keep equal neighbours in their order.
  for (size_t pass = 0; pass + 1 < users.size(); ++pass) {
    // Each pass moves the largest remaining zOrder to the end, so the range shrinks by one. With
    // 5, 2, 3 the first pass swaps twice and gives 2, 3, 5. Pure-audio users are sorted along with
    // the others.
    for (size_t i = 0; i + 1 < users.size() - pass; ++i) {
      if (users[i].zOrder > users[i + 1].zOrder) std::swap(users[i], users[i + 1]);
    }
  }
  for (size_t i = 0; i + 1 < users.size(); ++i) users[i].zOrder = static_cast<int32_t>(i + 1);
  return 0;
}

bool LiveTranscodingAdapter::isRetryRequest(int code, const std::string& body, int kind, bool singleInput) {
  // A failed post, an empty body or a body that is not a JSON object is worth another try for both
  // kinds, because none of them shows what the service decided.
  if (code != 0 || body.empty()) return true;
  json::Value root = json::Deserialize(body);
  if (!IsJsonObject(root)) return true;
  int64_t service = 0;
  // "ErrorCode" is consulted when "code" is absent or not a number. With neither readable the code
  // counts as 0, which asks for no retry.
  if (!ReadCode(root, "code", &service)) {
    if (!ReadCode(root, "ErrorCode", &service)) service = 0;
  }
  // Once a cancel has been answered with a JSON object it is not repeated, whatever code the
  // object carries.
  if (kind != kKindStart) return false;
  switch (service) {
    case -10017:
    case -507:
    case -505:
    case -41:
    case -28: return true;
    // These three codes are retried only for a mix with a single input; with more inputs a -4, for
    // example, is final.
    case -5:
    case -4:
    case -3: return singleInput;
    default: return false;
  }
}

int LiveTranscodingAdapter::getDelayTime(int retry) {
  // The wait grows in steps: one second up to retry 2, two seconds for 3 to 5, five seconds from 6
  // on.
  if (retry <= 2) return 1000;
  if (retry <= 5) return 2000;
  return 5000;
}

std::string LiveTranscodingAdapter::PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex. Text
  // beyond ASCII is encoded byte by byte, and "a+b=" becomes "a%2Bb%3D".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Returns 0 only when the service code is 0, otherwise -1. Report gives up mMutex while it calls
// the delegate, so members may have changed when it comes back; each path therefore returns right
// after its report and reads no member afterwards.
int LiveTranscodingAdapter::parseResponeStr(Lock& lk, int code, const std::string& body, int kind) {
  if (code != 0) {
    Report(lk, kind, -3322, KivoFormatString("http post return error\xEF\xBC\x8C retcode:%d", code));
    return -1;
  }
  if (body.empty()) {
    Report(lk, kind, -3324, "recv message nil");
    return -1;
  }
  json::Value root = json::Deserialize(body);
  if (!IsJsonObject(root)) {
    Report(lk, kind, -3324, "recv message can't parse");
    return -1;
  }
  // "code" wins when both members are present, and the choice also decides where the text is read:
  // "message" goes with "code", "ErrorInfo" with "ErrorCode".
  const bool has_code = root.HasKey("code");
  const bool has_error_code = !has_code && root.HasKey("ErrorCode");
  if (!has_code && !has_error_code) return -1;
  int64_t service = 0;
  // A code that is not a number cannot say success.
  if (!ReadCode(root, has_code ? "code" : "ErrorCode", &service)) {
    Report(lk, kind, -3324, "recv message can't parse");
    return -1;
  }
  const char* message_key = has_code ? "message" : "ErrorInfo";
  std::string message;
  // A missing or non-string text is not an error; the code is then reported with an empty message.
  if (root.HasKey(message_key) && root[message_key].GetType() == json::StringVal) {
    message = root[message_key].ToString();
  }
  if (service == 0) {
    Report(lk, kind, 0, has_code ? "success" : "");
    return 0;
  }
  Report(lk, kind, ServiceError(service), message);
  return -1;
}

// ---- ids and the endpoint ----

std::string LiveTranscodingAdapter::getServerUrl(const std::string& interfaceName) {
  const std::string base = KIVOEnv::currentEnv() == 1 ? ZVGlobalEnvConfig::curEnvLiveTranscodingTestUrl()
                                                      : ZVGlobalEnvConfig::curEnvLiveTranscodingUrl();
  // Drawing a number changes mRandom, so this relies on the caller holding mMutex. Two calls
  // normally give different URLs, even with the same credentials.
  std::uniform_int_distribution<int> pick(0, 9999);
  // Every value is percent-encoded: the signature and the key must not be
  // able to add or change parameters. The URL carries the signature, so
  // it is never logged.
  return base + interfaceName + "?sdkappid=" + std::to_string(mSdkAppId) +
         "&random=" + std::to_string(pick(mRandom)) + "&usersig=" + PercentEncode(mUserSig) +
         "&parivMapKey=" + PercentEncode(mPrivateMapKey);
}

std::string LiveTranscodingAdapter::getStreamId(const std::string& roomId, const std::string& userId, bool isMain) {
  // The id depends only on room, user, stream kind and mBizId, so equal inputs give the same id on
  // every call. Room "100" and user "bob" hash "100_bob_main" for the main stream.
  const std::string md5 = getMD5(roomId + "_" + userId + "_" + (isMain ? "main" : "aux"));
  return KivoFormatString("%d_%s", static_cast<int>(mBizId), md5.c_str());
}

std::string LiveTranscodingAdapter::getStreamIdFromUser(const KIVOMixUserInternal& user, bool isMain) {
  // The order matters: for the local user's main stream the id set from outside beats even an id
  // given in the entry. Next comes the entry's own id, and last a derived one, using the entry's
  // room or, if that is empty, the current room.
  if (user.userId == mUserId && !mInputMainStreamId.empty() && isMain) return mInputMainStreamId;
  if (!user.streamId.empty()) return user.streamId;
  return getStreamId(user.roomId.empty() ? mRoomId : user.roomId, user.userId, isMain);
}

std::string LiveTranscodingAdapter::getMyMainStreamId() {
  if (!mInputMainStreamId.empty()) return mInputMainStreamId;
  // The local user's entry is searched before deriving an id, because it may name its own stream
  // or another room. The first match decides.
  for (const KIVOMixUserInternal& user : mMixConfig.mixUsers) {
    if (user.userId == mUserId) return getStreamIdFromUser(user, true);
  }
  return getStreamId(mRoomId, mUserId, true);
}

// ---- bodies ----

void LiveTranscodingAdapter::AddCommonFields(json::Object& body) {
  body["appid"] = static_cast<int>(mAppId);
  body["domain"] = std::to_string(mBizId) + ZVGlobalEnvConfig::curEnvLivePushDomainSuffix();
  body["event_id"] = static_cast<int>(NextEventId());
  body["interface"] = kInterfaceName;
  body["path"] = "live";
  body["timestamp"] = BodyTimestamp();
}

std::string LiveTranscodingAdapter::getMixPostData(std::string& outputStreamId) {
  // This is a reference to the member, so raising the sizes to 16 lasts beyond this call, and
  // getMixSeiData below describes the same canvas. A size of 640 x 0 counts as a picture and
  // becomes 640 x 16.
  KIVOTranscodingConfigInternal& c = mMixConfig;
  if (HasPicture()) {
    if (static_cast<uint32_t>(c.videoWidth) < 16) c.videoWidth = 16;
    if (static_cast<uint32_t>(c.videoHeight) < 16) c.videoHeight = 16;
  }
  const bool picture = HasPicture();
  // 0 means the mix goes out under the local user's main stream id, 1 that the configuration names
  // a stream of its own.
  const int output_type = c.streamId.empty() ? 0 : 1;
  outputStreamId = c.streamId.empty() ? getMyMainStreamId() : c.streamId;

  json::Object output;
  output["output_audio_bitrate"] = c.audioBitrate;
  output["output_audio_channels"] = c.audioChannels;
  output["output_audio_sample_rate"] = c.audioSampleRate;
  if (!c.mixExtraInfo.empty()) output["output_sei"] = c.mixExtraInfo;
  // A configured bitrate is sent even without a picture. Otherwise it follows from the canvas: 640
  // x 480 has the root 554.25, cut to 554, times 1.7 gives 941.8. The product is formed in double
  // so that large sizes cannot overflow.
  if (c.videoBitrate != 0) {
    output["output_stream_bitrate"] = c.videoBitrate;
  } else if (picture) {
    const double root = std::floor(std::sqrt(static_cast<double>(c.videoWidth) * static_cast<double>(c.videoHeight)));
    output["output_stream_bitrate"] = root * 1.7;
  }
  if (picture) {
    output["output_stream_frame_rate"] = c.videoFramerate;
    output["output_stream_gop"] = c.videoGOP;
  }
  output["output_stream_id"] = outputStreamId;
  output["output_stream_type"] = output_type;

  json::Array inputs;
  int layer = 1;
  if (picture) {
    json::Object layout;
    // Only the low 24 bits count: 0xFF102030 is written as "0x102030".
    const uint32_t color = static_cast<uint32_t>(c.backgroundColor);
    layout["color"] = KivoFormatString("0x%02X%02X%02X", (color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
    layout["image_height"] = c.videoHeight;
    layout["image_layer"] = 1;
    layout["image_width"] = c.videoWidth;
    layout["input_type"] = 3;
    layout["location_x"] = 0;
    layout["location_y"] = 0;
    if (!c.backgroundImageUrl.empty()) {
      layout["picture_url"] = c.backgroundImageUrl;
      layout["input_type"] = 2;
    }
    json::Object canvas;
    canvas["input_stream_id"] = "canvas1";
    canvas["layout_params"] = layout;
    inputs.push_back(canvas);
    // The canvas takes layer 1, so users start at 2; without a picture they start at 1. Layers
    // follow the list order, not zOrder, so the list must already be sorted.
    layer = 2;
  }
  for (const KIVOMixUserInternal& user : c.mixUsers) {
    json::Object layout;
    layout["image_layer"] = layer++;
    layout["input_type"] = GetMixUserInputType(user);
    if (!user.pureAudio) {
      layout["image_height"] = user.height;
      layout["image_width"] = user.width;
      layout["location_x"] = user.x;
      layout["location_y"] = user.y;
    }
    json::Object input;
    // Stream type 2 selects the "aux" id, any other type the main one.
    input["input_stream_id"] = getStreamIdFromUser(user, user.streamType != 2);
    input["layout_params"] = layout;
    inputs.push_back(input);
  }

  json::Object body;
  AddCommonFields(body);
  body["input_stream_list"] = inputs;
  body["mix_sei"] = getMixSeiData();
  body["output_param"] = output;
  body["session_id"] = outputStreamId;
  body["use_mix_crop_center"] = 1;
  return json::Serialize(body);
}

// The result is embedded in the mix body as a string, not as a nested object. Pure-audio users
// keep their region but without position and size.
std::string LiveTranscodingAdapter::getMixSeiData() {
  const KIVOTranscodingConfigInternal& c = mMixConfig;
  json::Object sei;
  if (HasPicture()) {
    json::Object canvas;
    canvas["h"] = c.videoHeight;
    canvas["w"] = c.videoWidth;
    sei["canvas"] = canvas;
  }
  json::Array regions;
  for (const KIVOMixUserInternal& user : c.mixUsers) {
    json::Object region;
    if (!user.pureAudio) {
      region["h"] = user.height;
      region["w"] = user.width;
      region["x"] = user.x;
      region["y"] = user.y;
    }
    region["uid"] = user.userId;
    region["volume"] = 0;
    region["zorder"] = user.zOrder;
    regions.push_back(region);
  }
  sei["regions"] = regions;
  sei["ts"] = BodyTimestamp();
  sei["ver"] = "1.0.0";
  return json::Serialize(sei);
}

// Input and output both name the local main stream, while the session comes from mLastSessionId,
// so the cancel refers to the remembered session even if the configuration has changed since.
std::string LiveTranscodingAdapter::getCancelMixPostData() {
  const std::string main = getMyMainStreamId();
  json::Object layout;
  layout["image_layer"] = 1;
  json::Object input;
  input["input_stream_id"] = main;
  input["layout_params"] = layout;
  json::Array inputs;
  inputs.push_back(input);
  json::Object output;
  output["output_stream_id"] = main;
  json::Object body;
  AddCommonFields(body);
  body["input_stream_list"] = inputs;
  body["output_param"] = output;
  body["session_id"] = mLastSessionId;
  return json::Serialize(body);
}

// A shortened summary behind a plain-text head, so the whole is not valid JSON. It adds no common
// fields, uses up no event id, and shows the configured bitrate as it is: 0 stays 0 here.
std::string LiveTranscodingAdapter::getReportMixPostData(int index) {
  const KIVOTranscodingConfigInternal& c = mMixConfig;
  const bool picture = HasPicture();
  char head[260];
  snprintf(head, sizeof(head), "task_id:%d, pureAudioOutputStream:%d, stream: ", index, picture ? 0 : 1);
  const std::string main = getMyMainStreamId();
  json::Object output;
  output["output_audio_bitrate"] = c.audioBitrate;
  output["output_audio_channels"] = c.audioChannels;
  output["output_audio_sample_rate"] = c.audioSampleRate;
  output["output_stream_bitrate"] = c.videoBitrate;
  output["output_stream_frame_rate"] = c.videoFramerate;
  output["output_stream_gop"] = c.videoGOP;
  output["output_stream_id"] = c.streamId.empty() ? main : c.streamId;
  json::Array inputs;
  int layer = 1;
  if (picture) {
    json::Object layout;
    layout["image_layer"] = 1;
    layout["input_type"] = 3;
    json::Object canvas;
    canvas["input_stream_id"] = "canvas1";
    canvas["layout_params"] = layout;
    inputs.push_back(canvas);
    layer = 2;
  }
  for (const KIVOMixUserInternal& user : c.mixUsers) {
    json::Object layout;
    layout["image_layer"] = layer++;
    layout["input_type"] = GetMixUserInputType(user);
    json::Object input;
    input["input_stream_id"] = getStreamIdFromUser(user, user.streamType != 2);
    input["layout_params"] = layout;
    inputs.push_back(input);
  }
  json::Object summary;
  summary["input_stream_list"] = inputs;
  summary["output_param"] = output;
  summary["session_id"] = main;
  return head + json::Serialize(summary);
}

}  // namespace zvmorvik
