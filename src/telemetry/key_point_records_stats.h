// Measured-quality records of the key-point report: one quality_statistics
// per received remote stream and one local_statistics for the local capture,
// encoders and audio devices. Same record model as key_point_records.h;
// every field but the nested user is a uint32 varint. Plain values, not
// synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "base/pb/zv_pb.h"
#include "telemetry/key_point_records.h"

namespace zvmorvik {

// One remote stream. Field numbers 13, 14, 18 and 19 are not used; the
// first-frame durations (22-25) are milliseconds.
#define KP_QUALITY_STATISTICS_FIELDS(F, L)                                                   \
  F(1, user_info, msg_user_info, " user_info:")                                              \
  F(2, uint32_t, uint32_video_avg_fps, " video_avg_fps:")                                    \
  F(3, uint32_t, uint32_video_width, " video_width:")                                        \
  F(4, uint32_t, uint32_video_height, " video_height:")                                      \
  F(5, uint32_t, uint32_video_avg_bitrate, " video_avg_bitrate:")                            \
  F(6, uint32_t, uint32_video_block_time, " video_block_time:")                              \
  F(7, uint32_t, uint32_video_play_time, " video_play_time:")                                \
  F(8, uint32_t, uint32_audio_quality, " audio_quality:")                                    \
  F(9, uint32_t, uint32_audio_block_time, " audio_block_time:")                              \
  F(10, uint32_t, uint32_audio_play_time, " audio_play_time:")                               \
  F(11, uint32_t, uint32_audio_play_db, " audio_play_db:")                                   \
  F(12, uint32_t, uint32_video_quality, " video_quality:")                                   \
  F(15, uint32_t, uint32_video_cache_time, " video_cache_time:")                             \
  F(16, uint32_t, uint32_audio_cache_time, " audio_cache_time:")                             \
  F(17, uint32_t, uint32_net_down_loss, " net_down_loss:")                                   \
  F(20, uint32_t, uint32_stream_type, " stream_type:")                                       \
  F(21, uint32_t, uint32_video_decoder_type, " video_decoder_type:")                         \
  F(22, uint32_t, uint32_video_receive_first, " recv_pkg_from_start:")                       \
  F(23, uint32_t, uint32_video_combine_first, " combine_frame_from_recv:")                   \
  F(24, uint32_t, uint32_video_decode_first, " decode_frame_from_combine:")                  \
  F(25, uint32_t, uint32_video_render_first, " render_gap:")                                 \
  F(26, uint32_t, uint32_video_block_count, " video_block_count:")                           \
  F(27, uint32_t, uint32_audio_block_count, " audio_block_count:")                           \
  F(28, uint32_t, uint32_audio_bitrate, " audio_avg_bitrate:")                               \
  F(29, uint32_t, uint32_video_hw_decode_succeed, " video_hw_decode_succeed:")               \
  F(30, uint32_t, uint32_video_black_screen_strict, " video_black_screen_strict:")           \
  F(31, uint32_t, uint32_video_black_screen_subjective, " video_black_screen_subjective:")    \
  F(32, uint32_t, uint32_audio_silent_strict, " audio_silent_strict:")                       \
  F(33, uint32_t, uint32_audio_recv_bitrate, " audio_avg_recv_bitrate:")                     \
  F(34, uint32_t, uint32_audio_is_inbandfec_decode, " audio_is_inbandfec_decode:")           \
  F(35, uint32_t, uint32_audio_inbandfec_recover_rate, " audio_inbandfec_recover_rate:")     \
  F(36, uint32_t, uint32_audio_small_block_count, " audio_small_block_count:")               \
  F(37, uint32_t, uint32_audio_medium_block_count, " audio_medium_block_count:")             \
  F(38, uint32_t, uint32_audio_big_block_count, " audio_big_block_count:")                   \
  F(39, uint32_t, uint32_audio_small_block_time, " audio_small_block_time:")                 \
  F(40, uint32_t, uint32_audio_medium_block_time, " audio_medium_block_time:")               \
  F(41, uint32_t, uint32_audio_big_block_time, " audio_big_block_time:")                     \
  F(42, uint32_t, uint32_video_feeling_block_time, " video_feeling_block_time:")             \
  F(43, uint32_t, uint32_audio_avg_play_energy, " audio_avg_play_energy:")                   \
  F(44, uint32_t, uint32_video_down_loss_max_avg, " video_down_loss_max_avg:")               \
  F(45, uint32_t, uint32_audio_down_loss_max_avg, " audio_down_loss_max_avg:")               \
  F(46, uint32_t, uint32_audio_network_p2p_delay, " audio_network_p2p_delay:")               \
  F(47, uint32_t, uint32_video_network_p2p_delay, " video_network_p2p_delay:")               \
  F(48, uint32_t, uint32_p2p_delay, " p2p_delay:")                                           \
  F(49, uint32_t, uint32_video_block_time_5s_filtered, " video_block_time_5s_filtered:")     \
  F(50, uint32_t, uint32_audio_block_time_5s_filtered, " audio_block_time_5s_filtered:")
// The report body holds these in a list under field 12, one sub-message per entry, and the nested
// user says whose stream was measured. With all fields set, the numbers of one entry take at most
// 303 bytes: the 12 numbered up to 15 have a one-byte tag and the 33 from 16 up a two-byte tag,
// each followed by a varint of up to five bytes, so 12 * 6 + 33 * 7. The user comes on top. This
// counts because encoding the body fails once its buffer is full, and each further stream adds
// another entry.
struct quality_statistics {
  // A flag beside each member tells a measured 0 from a value that was not measured. The number is
  // what a receiver knows a field by, so numbers in use must stay as they are and a new
  // measurement takes a new one. It is sent shifted left by three bits with the wire type below:
  // field 50 as a varint gives 400, the bytes 0x90 0x03. Log labels can differ from member names,
  // for instance uint32_video_receive_first appears as recv_pkg_from_start and
  // uint32_video_render_first as render_gap, so search a log by the label.
  JQ_REC_MEMBERS(KP_QUALITY_STATISTICS_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Logged grouped: user, loss, delay and stream type, then the video
  // fields, then the audio fields.
  std::string toString() const;
};

// The local side; "big" is the main video stream, "sub" the sub stream.
#define KP_LOCAL_STATISTICS_FIELDS(F, L)                                                           \
  F(1, uint32_t, uint32_audio_echo_time, " echo_time:")                                            \
  F(2, uint32_t, uint32_audio_volume_type, " volume_type:")                                        \
  F(3, uint32_t, uint32_audio_capture_db, " audio_capture_db:")                                    \
  F(4, uint32_t, uint32_video_big_capture_fps, " big_avg_capture_fps:")                            \
  F(5, uint32_t, uint32_video_big_bitrate, " big_avg_bitrate:")                                    \
  F(6, uint32_t, uint32_video_big_encoder_type, " big_encoder_type:")                              \
  F(7, uint32_t, uint32_video_big_encoder_res, " big_encoder_res:")                                \
  F(8, uint32_t, uint32_video_sub_capture_fps, " sub_avg_capture_fps:")                            \
  F(9, uint32_t, uint32_video_sub_bitrate, " sub_avg_bitrate:")                                    \
  F(10, uint32_t, uint32_video_sub_encoder_type, " sub_encoder_type:")                             \
  F(11, uint32_t, uint32_video_sub_encoder_res, " sub_encoder_res:")                               \
  F(12, uint32_t, uint32_video_hw_encode_succeed, " video_hw_encode_succeed:")                     \
  F(13, uint32_t, uint32_audio_silent_strict, " audio_silent_strict:")                             \
  F(14, uint32_t, uint32_audio_avg_capture_energy, " audio_avg_capture_energy:")                   \
  F(15, uint32_t, uint32_audio_avg_after3a_capture_energy, " audio_avg_after3a_capture_energy:")   \
  F(16, uint32_t, uint32_audio_device_capture_mute_state, " audio_device_capture_mute_state:")     \
  F(17, uint32_t, uint32_audio_device_capture_volume, " audio_device_capture_volume:")             \
  F(18, uint32_t, uint32_win_audio_device_boost_level, " win_audio_device_boost_level:")           \
  F(19, uint32_t, uint32_audio_device_play_mute_state, " audio_device_play_mute_state:")           \
  F(20, uint32_t, uint32_audio_device_play_volume, " audio_device_play_volume:")                   \
  F(21, uint32_t, uint32_audio_capture_low_energy_time, " audio_capture_low_energy_time:")         \
  F(22, uint32_t, uint32_audio_capture_silent_time, " audio_capture_silent_time:")                 \
  F(23, uint32_t, uint32_audio_device_detection_cnt, " audio_device_detection_cnt:")               \
  F(24, uint32_t, uint32_audio_device_long_silent_cnt, " audio_device_long_slient_cnt:")           \
  F(25, uint32_t, uint32_audio_device_magnitude_overload_cnt, " audio_device_magnitude_overload_cnt:") \
  F(26, uint32_t, uint32_audio_device_sample_lost_cnt, " audio_device_sample_lost_cnt:")
// The report body holds a single one of these, as field 18, and it has no user of its own because
// the body already carries the local user in field 2. All 26 fields are numbers, so a full record
// has a firm upper size: 15 fields with a one-byte tag and 11 with a two-byte tag, each with up to
// five bytes of value, give 15 * 6 + 11 * 7 = 167 bytes. A record of more than 127 bytes needs two
// bytes for its length in the body instead of one.
struct local_statistics {
  // The numbers run from 1 to 26 without a gap. A new row needs no other change, since the encoder
  // and the log text both expand this table, whereas quality_statistics also keeps a separate log
  // order. The place of a row sets its place on the wire and in the log. The two video streams
  // have matching rows, the sub stream's number being the main stream's plus 4: the bitrate is 5
  // and 9, the encoder type 6 and 10. uint32_audio_silent_strict also exists in
  // quality_statistics, but there it is field 32 and here 13.
  JQ_REC_MEMBERS(KP_LOCAL_STATISTICS_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Comes from KP_RECORD, so the fields appear in table order between "local_statistics:(" and
  // ")". Each label brings its own leading space and nothing else separates the fields, so a new
  // label must start with one too: an echo time of 12 and a volume type of 1 begin the text as
  // "local_statistics:( echo_time:12 volume_type:1". In the log of the whole body this record
  // stands after the CDN path and before the lists of remote streams, although its number, 18, is
  // the highest there.
  std::string toString() const;
};

}  // namespace zvmorvik
