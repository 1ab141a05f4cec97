/*
 * Turns each recorder event into a 40003 report by pairing it with a stored stream address and
 * user id, and adds an English description chosen from the event id and its params. The two stored
 * texts share a mutex and are read as copies through the getters, so the report is sent without
 * holding it.
 */
#include "base/event/zvc_event_recorder_adapt.h"

#include <initializer_list>
#include <string>

#include "base/event/zv_report_evt40003.h"

namespace zvmorvik {

void ZVCEventRecorderAdapt::setStreamUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_url_ = url;
}

void ZVCEventRecorderAdapt::setUserId(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = userId;
}

std::string ZVCEventRecorderAdapt::streamUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_url_;
}

std::string ZVCEventRecorderAdapt::userId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_id_;
}

void ZVCEventRecorderAdapt::onEventMsg(ZVCEventMsg msg) {
  const std::string url = streamUrl();
  if (url.empty()) return;
  // streamUrl() and userId() each take the mutex, which is not recursive, so this method must not
  // hold it around them. An absent param1 goes out as sub-code 0.
  zvReportEvt40003(url, static_cast<int>(msg.event_id()), static_cast<int>(msg.uint32_param1()),
                   userId(), msg.event_json(), eventText(msg));
}

namespace {
// Bounds the index: with four texts, 3 gives the last one and 4 gives an empty text.
const char* pick(uint32_t value, std::initializer_list<const char*> texts) {
  return value < texts.size() ? texts.begin()[value] : "";
}
}  // namespace

std::string ZVCEventRecorderAdapt::eventText(const ZVCEventMsg& msg) {
  // Absent params read as 0, so event 1001 without param1 is described as "headset off".
  const uint32_t p1 = msg.uint32_param1();
  const uint32_t p2 = msg.uint32_param2();
  switch (msg.event_id()) {
    case 1001:
      return p1 != 0 ? "headset on" : "headset off";
    case 1002:
      return p1 != 0 ? "blutooth connected" : "blutooth disconnect";
    case 1003:
      // The outer test gives values above 5 their own text, where pick alone would return an empty
      // one. Position is meaning here: 2 is 4G and 3 is 3G.
      return p1 <= 5 ? pick(p1, {"no network", "wifi network", "4G network", "3G network",
                                 "2G network", "wire network"})
                     : "unknow network";
    case 2001:
      return p1 != 0 ? "switch to background" : "switch to foreground";
    case 2002:
      // The empty text at index 0 makes the described values start at 1.
      return pick(p1, {"", "no network access permission", "no read permission",
                       "no write permission", "no audio permisssion", "no video permisssion"});
    case 3001:
      return pick(p1, {"normal audio record", "send mute audio data", "pause send audio data",
                       "unmute audio stream"});
    case 3002:
      return p1 != 0 ? "play mute" : "play normal";
    case 3003:
      return p1 == 10 ? "audio format: aac" : p1 == 11 ? "audio format: opus" : "";
    case 4001:
      return "open camera succ";
    case 4002:
      return "open camera fail";
    case 4003:
      // 1280 and 720 give "video resolution change: width:1280, height:720". Only the two
      // resolution events use param2.
      return "video resolution change: width:" + std::to_string(p1) +
             ", height:" + std::to_string(p2);
    case 4004:
      return p1 != 0 ? "hardware encoder" : "soft encoder";
    case 4005:
      return p1 != 0 ? "hardware decoder" : "soft decoder";
    case 4006:
      return pick(p1, {"unmute video stream", "mute video stream", "start video capture",
                       "stop video capture"});
    case 4007:
      return "user set video resolution: width:" + std::to_string(p1) +
             ", height:" + std::to_string(p2);
    case 4008:
      return "user set video fps:" + std::to_string(p1);
    case 4009:
      return "user set video bitrate:" + std::to_string(p1);
    default:
      return "";
  }
}

}  // namespace zvmorvik
