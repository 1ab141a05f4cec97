/*
 * Gives the records nested in the key-point report their wire coding and their log text. The field
 * tables of the header drive both, so a field's number, type and label come from one place, and
 * the bodies encode these records as sub-messages. Only the user and the device facts are read
 * back here, through a switch that hands known numbers to the two readers below and skips the
 * rest.
 */
#include "telemetry/key_point_records.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool DecodeKeyPointText(zv_pb_buffer_t* buf, std::string* value, bool* has, uint32_t limit) {
  // Reads into a local so that a failed read leaves the caller's field alone too; after "abc", a
  // repeated but empty text keeps "abc".
  std::string text;
  if (!jq::GetBytes(buf, &text, limit)) return false;
  if (!text.empty()) {
    *value = std::move(text);
    *has = true;
  }
  return true;
}

namespace {

template <class T>
bool GetNumber(zv_pb_buffer_t* buf, T* value, bool* has) {
  bool ok = false;
  // Decided at compile time, so the call with the wrong pointer type is not instantiated: the
  // uint64_t tinyid takes GetU64, the uint32_t role GetU32.
  if constexpr (sizeof(T) == 8) {
    ok = jq::GetU64(buf, value);
  } else {
    ok = jq::GetU32(buf, value);
  }
  // A zero that was sent counts as present, unlike an empty text.
  if (ok) *has = true;
  return ok;
}

}  // namespace

KP_RECORD(user_info, "UserInfo:(", KP_USER_INFO_FIELDS)
KP_RECORD(path_enter_room, "path_enter_room:(", KP_PATH_ENTER_ROOM_FIELDS)
KP_RECORD(path_exit_room, "path_exit_room:(", KP_PATH_EXIT_ROOM_FIELDS)
KP_RECORD(path_recv_audio, "path_recv_audio:(", KP_PATH_RECV_AUDIO_FIELDS)
KP_RECORD(publish_cdn_info, "path_publish_cdn:(", KP_PUBLISH_CDN_INFO_FIELDS)

bool user_info::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        return DecodeKeyPointText(buf, &identifier, &has_identifier);
      case 2:
        return GetNumber(buf, &tinyid, &has_tinyid);
      case 3:
        return GetNumber(buf, &role, &has_role);
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

bool basic_info::CodeStruct(zv_pb_buffer_t* buf) const {
  JQ_REC_ENCODE(KP_BASIC_INFO_FIELDS)
  return true;
}

bool basic_info::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        return DecodeKeyPointText(buf, &sdk_version, &has_sdk_version);
      case 2:
        return GetNumber(buf, &os_type, &has_os_type);
      case 3:
        return DecodeKeyPointText(buf, &device_name, &has_device_name);
      case 4:
        return DecodeKeyPointText(buf, &os_version, &has_os_version);
      case 5:
        return DecodeKeyPointText(buf, &package_name, &has_package_name);
      default:
        return jq::Skip(buf, wire_type);
    }
  });
}

std::string basic_info::toString() const {
  // Holds each number from 1 to 24 once; a number left out would be encoded but not logged.
  static constexpr uint32_t kOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 22, 9, 10, 23,
                                        11, 12, 13, 14, 15, 20, 16, 21, 17, 18, 19, 24};
  std::string text = "basic_info:(";
  std::string* out = &text;
  for (uint32_t number : kOrder) {
    JQ_REC_LOG_FIELD(KP_BASIC_INFO_FIELDS)
  }
  text += ")";
  return text;
}

bool path_recv_video::CodeStruct(zv_pb_buffer_t* buf) const {
  JQ_REC_ENCODE(KP_PATH_RECV_VIDEO_FIELDS)
  return true;
}

std::string path_recv_video::toString() const {
  std::string out = "path_recv_video:(";
  // The gap added after the fields is 1800 for a render time of 5000 and an enter start of 3200.
  // Only the render flag is checked, so the enter start is subtracted as it stands.
  JQ_REC_LOG(KP_PATH_RECV_VIDEO_FIELDS)
  jq::AppendField(&out, " video_render_gap:", has_uint64_render_first_frame_time,
                  uint64_render_first_frame_time - uint64_start_enter_room_time);
  out += ")";
  return out;
}

bool path_publish_cdn::CodeStruct(zv_pb_buffer_t* buf) const {
  JQ_REC_ENCODE(KP_PATH_PUBLISH_CDN_FIELDS)
  return true;
}

std::string path_publish_cdn::toString() const {
  std::string out;
  JQ_REC_LOG(KP_PATH_PUBLISH_CDN_FIELDS)
  return out;
}

}  // namespace zvmorvik
