// ZVCEventMsg: one engine event about a user. Every field but the time
// stamp has a presence flag set by its setter; the time stamp is the report
// clock at construction. A plain value: copy it freely, use it on one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

// Event ids of ZVCEventMsg. The enumeration is open: producers also send
// ids without a name here (4010, 4011, 4013..4016, 5001, 5003, 5005, 5007,
// 5008, 6001).
enum ZVEEventID : uint32_t {
  ZVEEventHeadset = 1001,
  ZVEEventBluetooth = 1002,
  ZVEEventNetworkType = 1003,
  ZVEEventAppState = 2001,
  ZVEEventPermission = 2002,
  ZVEEventAudioRecord = 3001,
  ZVEEventPlayMute = 3002,
  ZVEEventAudioFormat = 3003,
  ZVEEventAudioRoute = 3004,
  ZVEEventCameraOpenSucc = 4001,
  ZVEEventCameraOpenFail = 4002,
  ZVEEventVideoResolutionChange = 4003,
  ZVEEventVideoEncoderType = 4004,
  ZVEEventVideoDecoderType = 4005,
  ZVEEventVideoStreamState = 4006,
  ZVEEventUserSetVideoResolution = 4007,
  ZVEEventUserSetVideoFps = 4008,
  ZVEEventUserSetVideoBitrate = 4009,
};

class ZVCEventMsg {
 public:
  ZVCEventMsg();

  void set_str_identifier(const std::string& id) { identifier_ = id; has_identifier_ = true; }
  void set_tinyid(uint64_t tinyid) { tinyid_ = tinyid; has_tinyid_ = true; }
  void set_video_stream_type(uint32_t type) { video_stream_type_ = type; has_video_stream_type_ = true; }
  void set_event_id(uint32_t id) { event_id_ = id; has_event_id_ = true; }
  void set_uint32_param1(uint32_t value) { param1_ = value; has_param1_ = true; }
  void set_uint32_param2(uint32_t value) { param2_ = value; has_param2_ = true; }
  void set_event_json(const std::string& json) { event_json_ = json; has_event_json_ = true; }

  const std::string& str_identifier() const { return identifier_; }
  uint64_t tinyid() const { return tinyid_; }
  uint64_t timestamp() const { return timestamp_; }
  uint32_t video_stream_type() const { return video_stream_type_; }
  uint32_t event_id() const { return event_id_; }
  uint32_t uint32_param1() const { return param1_; }
  uint32_t uint32_param2() const { return param2_; }
  const std::string& event_json() const { return event_json_; }

  bool has_str_identifier() const { return has_identifier_; }
  bool has_tinyid() const { return has_tinyid_; }
  bool has_video_stream_type() const { return has_video_stream_type_; }
  bool has_event_id() const { return has_event_id_; }
  bool has_uint32_param1() const { return has_param1_; }
  bool has_uint32_param2() const { return has_param2_; }
  bool has_event_json() const { return has_event_json_; }

  // "EventMsg:( identifier:.. tinyid:.. videoStreamType:.. eventId:..
  // param1:.. param2:.. eventJson:..)" with "NULL" for an absent field; the
  // time stamp is not shown.
  std::string toString() const;

 private:
  std::string identifier_;
  uint64_t tinyid_ = 0;
  uint64_t timestamp_ = 0;
  uint32_t video_stream_type_ = 0;
  uint32_t event_id_ = 0;
  uint32_t param1_ = 0;
  uint32_t param2_ = 0;
  std::string event_json_;
  bool has_identifier_ = false;
  bool has_tinyid_ = false;
  bool has_video_stream_type_ = false;
  bool has_event_id_ = false;
  bool has_param1_ = false;
  bool has_param2_ = false;
  bool has_event_json_ = false;
};

}  // namespace zvmorvik
