/*
 * Translates encoded-frame records on both sides of the transport: one function turns an encoder's
 * packet into the room's frame, the other turns a room frame into the decoder's, and neither keeps
 * any state.
 */
#include "video/codec/zvs_frame.h"

namespace zvmorvik {

ZVSVideoFrame ConvertNALPacketToVideoFrame(const ZVSNALPacket& packet) {
  ZVSVideoFrame frame;
  frame.stream_type = static_cast<int32_t>(packet.streamType);
  // Every codecId other than 1 gives profile 1, which lies outside the 11..13 range tested below,
  // so a frame built here never sets rpsOpen when it is converted on.
  frame.profile_type = packet.codecId == 1 ? 14 : 1;
  frame.frame_type = packet.nalType;
  frame.data = ZVCopyOnWriteBuffer(packet.nalData.data(), packet.nalData.size());
  frame.gop_index = static_cast<uint32_t>(packet.gopIndex);
  frame.gop_frame_index = static_cast<int64_t>(packet.gopFrameIndex);
  frame.ref_frame_index = static_cast<int64_t>(packet.refFrameIndex);
  frame.pts = static_cast<uint32_t>(packet.pts);
  frame.dts = static_cast<uint32_t>(packet.dts);
  frame.codec_id = static_cast<uint8_t>(packet.codecId);
  return frame;
}

ZVSFramePtr ConvertVideoFrameToZVSFrame(const ZVSVideoFrame& frame) {
  auto out = std::make_shared<ZVSFrame>();
  out->frameData = frame.data;
  // Type 8 also becomes 1 here, although IsKeyFrameType() counts it as a key frame.
  out->frameType = frame.frame_type == 0 ? 0 : 1;
  out->gopIndex = frame.gop_index;
  out->gopFrameIndex = static_cast<uint64_t>(frame.gop_frame_index);
  out->refFrameIndex = static_cast<uint64_t>(frame.ref_frame_index);
  out->pts = frame.pts;
  out->dts = frame.dts;
  out->codecId = frame.codec_id;
  out->streamType = static_cast<uint32_t>(frame.stream_type);
  out->rotation = static_cast<uint32_t>(frame.rotation);
  out->rpsOpen = frame.profile_type >= 11 && frame.profile_type <= 13;
  return out;
}

}  // namespace zvmorvik
