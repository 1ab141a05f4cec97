// Records of the key-point report: the local or a remote user, facts about
// the device and the stay, the enter and exit paths, the first media of each
// remote user and the CDN publishing steps. Plain copyable values with a
// public presence flag per field (see signaling/records/jq_record_model.h);
// the key-point module fills and encodes them under its own mutex.
//
// Times are monotonic milliseconds; int32 results are error codes, 0 for
// success, and go out sign-extended (a negative one takes ten bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_record_model.h"

namespace zvmorvik {

// Longest identifier or text the key-point decoders accept.
inline constexpr uint32_t kKeyPointStringLimit = 1500;

// The key-point decoders' text read: at most `limit` bytes (longer fails
// before anything is copied); an empty text leaves `*value` and `*has` as
// they were, any other is stored and flagged.
bool DecodeKeyPointText(zv_pb_buffer_t* buf, std::string* value, bool* has,
                        uint32_t limit = kKeyPointStringLimit);

// A user of the room.
#define KP_USER_INFO_FIELDS(F, L)              \
  F(1, std::string, identifier, "identifier:") \
  F(2, uint64_t, tinyid, " tinyid:")           \
  F(3, uint32_t, role, " role:")
struct user_info {
  JQ_REC_MEMBERS(KP_USER_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Reads fields 1-3 and skips others by wire type. A zero tag, a tag cut
  // off by the end or the end itself ends with success; an identifier over
  // kKeyPointStringLimit bytes, a wire type 3/4/6/7 or a value past the end
  // fails. An empty identifier leaves the field unset.
  bool DecodeStruct(zv_pb_buffer_t* buf);
  std::string toString() const;
};

// Facts about the device and the stay; the averages and their maxima are
// the key-point module's. os_type is the client's terminal type.
#define KP_BASIC_INFO_FIELDS(F, L)                                                            \
  F(1, std::string, sdk_version, "sdk_version:")                                              \
  F(2, uint32_t, os_type, " os_type:")                                                        \
  F(3, std::string, device_name, " device_name:")                                             \
  F(4, std::string, os_version, " os_version:")                                               \
  F(5, std::string, package_name, " package_name:")                                           \
  F(6, uint32_t, avg_app_cpu, " app_cpu:")                                                    \
  F(7, uint32_t, avg_sys_cpu, " sys_cpu:")                                                    \
  F(8, uint32_t, avg_rtt, " rtt:")                                                            \
  F(9, uint32_t, avg_memory, " memory:")                                                      \
  F(10, uint32_t, avg_up_loss, " up_loss:")                                                   \
  F(11, uint32_t, avg_task_cost, " task_cost:")                                               \
  F(12, uint32_t, framework, " framework:")                                                   \
  F(13, uint32_t, scene, " scene:")                                                           \
  F(14, uint32_t, joining_duration, " joining_duration:")                                     \
  F(15, uint32_t, audio_capture_cost, " audio_capture_cost:")                                 \
  F(16, uint32_t, audio_play_cost, " audio_play_cost:")                                       \
  F(17, uint32_t, network_type, " network_type:")                                             \
  F(18, uint32_t, avg_jitter, " jitter:")                                                     \
  F(19, uint32_t, avg_gateway_rtt, " gateway_rtt:")                                           \
  F(20, uint32_t, uint32_audio_capture_cost_delta_max_avg, " audio_capture_cost_max_avg:")    \
  F(21, uint32_t, uint32_audio_play_cost_delta_max_avg, " audio_play_cost_max_avg:")          \
  F(22, uint32_t, uint32_net_rtt_max_avg, " rtt_max_avg:")                                    \
  F(23, uint32_t, uint32_net_up_loss_max_avg, " up_loss_max_avg:")                            \
  F(24, uint32_t, uint32_net_jitter_max_avg, " jitter_max_avg:")
struct basic_info {
  JQ_REC_MEMBERS(KP_BASIC_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Reads the four texts and os_type (fields 1-5) as user_info's decoder
  // does; fields 6-24 are skipped like unknown ones.
  bool DecodeStruct(zv_pb_buffer_t* buf);
  // Each maximum is logged right after its average.
  std::string toString() const;
};

// The steps of entering the room.
#define KP_PATH_ENTER_ROOM_FIELDS(F, L)                                                  \
  F(1, uint64_t, uint64_start_time, " start_time:")                                      \
  F(2, uint64_t, uint64_init_audio_start_time, " init_audio_start:")                     \
  F(3, uint64_t, uint64_init_audio_end_time, " init_audio_end:")                         \
  F(4, uint64_t, uint64_init_camera_start_time, " init_camera_start:")                   \
  F(5, uint64_t, uint64_init_camera_end_time, " init_camera_end:")                       \
  F(6, uint64_t, uint64_send_request_token_cmd_start_time, " token_cmd_start:")          \
  F(7, uint64_t, uint64_send_request_token_cmd_end_time, " token_cmd_end:")              \
  F(8, uint64_t, uint64_send_request_acc_ip_cmd_start_time, " acc_ip_cmd_start:")        \
  F(9, uint64_t, uint64_send_request_acc_ip_cmd_end_time, " acc_ip_cmd_end:")            \
  F(10, uint64_t, uint64_send_request_enter_room_cmd_start_time, " enter_room_cmd_start:") \
  F(11, uint64_t, uint64_send_request_enter_room_cmd_end_time, " enter_room_cmd_end:")   \
  F(12, uint64_t, uint64_send_first_video_frame_time, " send_first_video:")              \
  F(13, uint64_t, uint64_recv_userlist_time, " recv_userlist:")                          \
  F(14, uint64_t, uint64_end_time, " end_time:")                                         \
  F(15, int32_t, int32_init_audio_ret, " audio_ret:")                                    \
  F(16, int32_t, int32_init_camera_ret, " camera_ret:")                                  \
  F(17, int32_t, int32_send_request_token_cmd_ret, " token_cmd_ret:")                    \
  F(18, int32_t, int32_send_request_acc_ip_cmd_ret, " acc_ip_cmd_ret:")                  \
  F(19, int32_t, int32_send_request_enter_room_cmd_ret, " enter_room_cmd_ret:")          \
  F(20, int32_t, int32_end_ret, " end_ret:")
struct path_enter_room {
  JQ_REC_MEMBERS(KP_PATH_ENTER_ROOM_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The steps of leaving the room.
#define KP_PATH_EXIT_ROOM_FIELDS(F, L)                                                \
  F(1, uint64_t, uint64_start_time, " start_time:")                                   \
  F(2, uint64_t, uint64_send_request_exit_room_cmd_start_time, " exit_room_cmd_start:") \
  F(3, uint64_t, uint64_send_request_exit_room_cmd_end_time, " exit_room_cmd_end:")   \
  F(4, uint64_t, uint64_uninit_audio_start_time, " uninit_audio_start:")              \
  F(5, uint64_t, uint64_uninit_audio_end_time, " uninit_audio_end:")                  \
  F(6, uint64_t, uint64_uninit_video_start_time, " uninit_video_start:")              \
  F(7, uint64_t, uint64_uninit_video_end_time, " uninit_video_end:")                  \
  F(8, uint64_t, uint64_end_time, " end_time:")                                       \
  F(9, int32_t, int32_uninit_audio_ret, " uninit_audio_ret:")                         \
  F(10, int32_t, int32_uninit_video_ret, " uninit_video_ret:")                        \
  F(11, int32_t, int32_send_request_exit_room_cmd_ret, " exit_room_cmd_ret:")         \
  F(12, int32_t, int32_end_ret, " end_ret:")
struct path_exit_room {
  JQ_REC_MEMBERS(KP_PATH_EXIT_ROOM_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The first video of one remote user.
#define KP_PATH_RECV_VIDEO_FIELDS(F, L)                                       \
  F(1, user_info, msg_user_info, " user_info:")                               \
  F(2, uint64_t, uint64_recv_first_udt_pkg_time, " recv_first_udt:")          \
  F(3, uint64_t, uint64_reassemble_first_frame_time, " combine_first_frame:") \
  F(4, uint64_t, uint64_decode_first_frame_time, " decode_first_frame:")      \
  F(5, uint64_t, uint64_render_first_frame_time, " render_first_frame:")      \
  F(6, uint64_t, uint64_start_enter_room_time, " start_enter_time:")
struct path_recv_video {
  JQ_REC_MEMBERS(KP_PATH_RECV_VIDEO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Ends with " video_render_gap:" and render minus enter start (unsigned
  // 64-bit, logged only), or "NULL" without a render time.
  std::string toString() const;
};

// The first audio of one remote user (here the enter start is field 2).
#define KP_PATH_RECV_AUDIO_FIELDS(F, L)                                 \
  F(1, user_info, msg_user_info, " user_info:")                         \
  F(2, uint64_t, uint64_start_enter_room_time, " start_enter_room:")    \
  F(3, uint64_t, uint64_recv_first_udt_pkg_time, " recv_first_udt:")    \
  F(4, uint64_t, uint64_play_first_frame_time, " play_first_frame_time:")
struct path_recv_audio {
  JQ_REC_MEMBERS(KP_PATH_RECV_AUDIO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// One step of publishing to a CDN; optype is 1 or 2 as the module chooses.
#define KP_PUBLISH_CDN_INFO_FIELDS(F, L)                    \
  F(1, uint32_t, uint32_seq, " uint32_seq:")                \
  F(2, uint32_t, uint32_optype, " uint32_optype:")          \
  F(3, uint64_t, uint64_start_time, " uint64_start_time:")  \
  F(4, uint64_t, uint64_end_time, " uint64_end_time:")      \
  F(5, int32_t, int32_end_ret, " int32_end_ret:")
struct publish_cdn_info {
  JQ_REC_MEMBERS(KP_PUBLISH_CDN_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Opens with "path_publish_cdn:(".
  std::string toString() const;
};

// Every CDN step of the stay.
#define KP_PATH_PUBLISH_CDN_FIELDS(F, L) \
  L(1, ::zvmorvik::publish_cdn_info, publish_cdn_info, " path_publish_cdn_info:")
struct path_publish_cdn {
  JQ_REC_MEMBERS(KP_PATH_PUBLISH_CDN_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // No parentheses: " path_publish_cdn_info:" before each entry, or once
  // followed by "NULL".
  std::string toString() const;
};

// Encoder and table-order log text of a key-point record: `open` then every
// field, then ")".
#define KP_RECORD(Record, open, TABLE)                 \
  bool Record::CodeStruct(zv_pb_buffer_t* buf) const { \
    JQ_REC_ENCODE(TABLE)                               \
    return true;                                       \
  }                                                    \
  std::string Record::toString() const {               \
    std::string out = open;                            \
    JQ_REC_LOG(TABLE)                                  \
    out += ")";                                        \
    return out;                                        \
  }

}  // namespace zvmorvik
