/*
 * Encodes the CDN relay, cloud-mix and publishing requests and formats the mix and publishing ones
 * as text. The mix request nests one output description and one record per input, and both kinds
 * leave out their picture fields under certain conditions, so a reader cannot count on them. The
 * toString methods read the members directly and do not apply those conditions, so text and wire
 * can differ.
 */
#include "signaling/records/jq_publish_records.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_StartPublishCDNReq::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutMsg(buf, 1, msg_publish_cdn); }

bool JQ_StopPublishCDNReq::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutMsg(buf, 1, msg_publish_cdn); }

bool JQ_OutputStreamParam::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutBytes(buf, 1, output_stream_id) || !jq::PutU32(buf, 2, output_stream_type)) return false;
  // 1280 × 720 gives 921600, so the group is written. With either side 0, fields 3 to 8 and 14 are
  // left out, even if a framerate or bitrate was set.
  if (output_stream_width * output_stream_height != 0) {
    if (!(jq::PutU32(buf, 3, output_stream_width) && jq::PutU32(buf, 4, output_stream_height) &&
          jq::PutU32(buf, 5, output_stream_framerate) && jq::PutU32(buf, 6, output_stream_bitrate_kbps) &&
          jq::PutU32(buf, 7, output_stream_gop) && jq::PutU32(buf, 8, output_stream_background_color) &&
          jq::PutU32(buf, 14, uint32_output_ext14))) {
      return false;
    }
  }
  // These do not depend on the picture size, so an output without a picture still carries fields
  // 1, 2, 9 to 13 and 15.
  return jq::PutBytes(buf, 9, output_stream_background_image) &&
         jq::PutU32(buf, 10, output_stream_audio_samplerate) &&
         jq::PutU32(buf, 11, output_stream_audio_bitrate_kbps) &&
         jq::PutU32(buf, 12, output_stream_audio_channels) && jq::PutBytes(buf, 13, output_stream_extra_info) &&
         jq::PutU32(buf, 15, uint32_output_ext15);
}

bool JQ_InputStreamParam::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutBytes(buf, 1, str_roomid) || !jq::PutBytes(buf, 2, str_userid)) return false;
  // Input type 4 drops the picture fields even with a size set: 640 × 480 with type 4 sends only
  // fields 1, 2, 8 and 9. The z-order is outside the group and is still sent.
  if (image_width * image_height != 0 && input_type != 4) {
    if (!(jq::PutU32(buf, 3, stream_type) && jq::PutU32(buf, 4, image_width) &&
          jq::PutU32(buf, 5, image_height) && jq::PutU32(buf, 6, location_x) &&
          jq::PutU32(buf, 7, location_y))) {
      return false;
    }
  }
  return jq::PutU32(buf, 8, image_zorder) && jq::PutU32(buf, 9, input_type);
}

// Each input becomes its own field 4, in vector order; an empty vector writes nothing and still
// succeeds.
bool JQ_StartMcuMixReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_request_time) && jq::PutBytes(buf, 2, output_session_id) &&
         jq::PutMsg(buf, 3, msg_output_stream) && jq::PutRepeated(buf, 4, rpt_input_stream);
}

// Prints picture values even when CodeStruct would leave them out, and omits uint32_output_ext14
// and uint32_output_ext15, so the text is not an exact copy of the packet. Inputs follow the
// output's closing bracket without a separator.
std::string JQ_StartMcuMixReq::toString() const {
  const JQ_OutputStreamParam& o = msg_output_stream;
  std::string s = "JQ_StartMcuMixReq outputStream(";
  s += " uint64_request_time:" + std::to_string(uint64_request_time);
  s += " output_session_id:" + output_session_id;
  s += " output_stream_id:" + o.output_stream_id;
  s += " output_stream_type:" + std::to_string(o.output_stream_type);
  s += " output_stream_width:" + std::to_string(o.output_stream_width);
  s += " output_stream_height:" + std::to_string(o.output_stream_height);
  s += " output_stream_framerate:" + std::to_string(o.output_stream_framerate);
  s += " output_stream_bitrate_kbps:" + std::to_string(o.output_stream_bitrate_kbps);
  s += " output_stream_gop:" + std::to_string(o.output_stream_gop);
  s += " output_stream_background_color:" + std::to_string(o.output_stream_background_color);
  s += " output_stream_background_image:" + o.output_stream_background_image;
  s += " output_stream_audio_samplerate:" + std::to_string(o.output_stream_audio_samplerate);
  s += " output_stream_audio_bitrate_kbps:" + std::to_string(o.output_stream_audio_bitrate_kbps);
  s += " output_stream_audio_channels:" + std::to_string(o.output_stream_audio_channels);
  s += " output_stream_extra_info:" + o.output_stream_extra_info;
  s += ")";
  for (const JQ_InputStreamParam& in : rpt_input_stream) {
    s += "inputStream(";
    s += " str_roomid:" + in.str_roomid;
    s += " str_userid:" + in.str_userid;
    s += " stream_type:" + std::to_string(in.stream_type);
    s += " image_width:" + std::to_string(in.image_width);
    s += " image_height:" + std::to_string(in.image_height);
    s += " location_x:" + std::to_string(in.location_x);
    s += " location_y:" + std::to_string(in.location_y);
    s += " image_zorder:" + std::to_string(in.image_zorder);
    // The cast prints input_type as signed: 4294967295 appears as -1, while the wire carries the
    // unsigned value.
    s += " input_type:" + std::to_string(static_cast<int32_t>(in.input_type));
    s += ")";
  }
  return s;
}

// Despite its prefix, uint64_session_id is a string and goes out as bytes: "12" is sent as two
// characters, not as the varint 12.
bool JQ_StopMcuMixReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_request_time) && jq::PutBytes(buf, 2, uint64_session_id) &&
         jq::PutU32(buf, 3, output_stream_type);
}

std::string JQ_StopMcuMixReq::toString() const {
  return "JQ_StopMcuMixReq( uint64_request_time:" + std::to_string(uint64_request_time) +
         " uint64_session_id:" + uint64_session_id +
         " output_stream_type:" + std::to_string(output_stream_type) + ")";
}

bool JQ_StartPublishingReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_request_time) && jq::PutBytes(buf, 2, str_session_id) &&
         jq::PutBytes(buf, 3, str_stream_id) && jq::PutU32(buf, 4, stream_type);
}

std::string JQ_StartPublishingReq::toString() const {
  return "JQ_StartPublishingReq( uint64_request_time:" + std::to_string(uint64_request_time) +
         " str_session_id:" + str_session_id + " str_stream_id:" + str_stream_id +
         " stream_type:" + std::to_string(stream_type) + ")";
}

// The session id alone identifies what to stop; the stream id and type, fields 3 and 4 of the
// start request, have no counterpart here.
bool JQ_StopPublishingReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_request_time) && jq::PutBytes(buf, 2, str_session_id);
}

std::string JQ_StopPublishingReq::toString() const {
  return "JQ_StopPublishingReq( uint64_request_time:" + std::to_string(uint64_request_time) +
         " str_session_id:" + str_session_id + ")";
}

}  // namespace zvmorvik
