// Runs every signaling record decoder over one byte window: the body shared
// by the deterministic robustness test and the libFuzzer target. The bytes
// are copied into a buffer of exactly their size so that a sanitizer sees any
// read past the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "signaling/records/jq_body_wrappers.h"
#include "signaling/records/jq_heads.h"
#include "signaling/records/jq_query_records.h"
#include "signaling/records/jq_server.h"

namespace kivo::test {

// Decodes the bytes as one record type and drops the result. Arbitrary input is expected to be
// rejected often, so a failed decode is no error here; what counts is that the decoder stays
// inside the buffer.
template <class T>
inline void DecodeOne(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy(bytes);
  // The last value is the read position, which starts at 0. For empty input the size is 0 and
  // data() may be null.
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  T record;
  (void)record.DecodeStruct(&buf);
}

// Same as DecodeOne, for the two body wrappers whose nested field depends on the command.
template <class T>
inline void DecodeWrapper(const std::vector<uint8_t>& bytes, uint32_t cmd) {
  std::vector<uint8_t> copy(bytes);
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  T record;
  // Must be set before decoding: the wrapper reads it to decide which nested record belongs to the
  // message and skips one that does not.
  record.uint32_cmd = cmd;
  (void)record.DecodeStruct(&buf);
}

// The fold runs the types from left to right, each on a fresh copy, so no decoder sees what
// another did to the bytes.
template <class... T>
inline void DecodeEach(const std::vector<uint8_t>& bytes) {
  (DecodeOne<T>(bytes), ...);
}

inline void DecodeAllRecords(const uint8_t* data, size_t size) {
  using namespace zvmorvik;
  const std::vector<uint8_t> bytes(data, data + size);
  // The list is kept by hand: a new record type is not exercised until it is added here.
  DecodeEach<JQ_AccessHeadRes, JQ_S2CHeadReq, JQ_ChannelHead, JQ_GroupVideoHead, JQ_GroupVideoQueryHead,
             JQ_Server, JQ_AccountInfo, JQ_CreateRoomAndInRes, JQ_BandwidthEst, JQ_TimeInfoReq, JQ_TimeInfoRes,
             JQ_AudioStat, JQ_VideoStat, JQ_AbilityRes, JQ_HeartBeatRes, JQ_AbilityOptionRes,
             JQ_ChangeAbilityRes, JQ_AudioControl, JQ_VideoControl, JQ_SelectAbilityReq, JQ_RegetDataInfo,
             JQ_S2CRegetDataReq, JQ_RegetPkgResult, JQ_RegetDataResult, JQ_RegetDataRes, JQ_SubPacketReq,
             JQ_UserDefMsgInfo, JQ_UserDefMsgAck, JQ_S2CPushSpecUserlistReq, JQ_SyncUserState,
             JQ_S2CIncSyncRoomReq, JQ_C2SWholeSyncRoomRes, JQ_CmdRetryState, JQ_CmdRequestControl,
             JQ_SDKPingPolicy, JQ_GroupVideoQueryAccessBodyRes, JQ_NetworkResult, JQ_SdklogUploadConfig,
             JQ_PlayConfig, JQ_VideoConfig, JQ_WinAudioConfig, JQ_AndroidAudioConfig, JQ_AudioQuality,
             JQ_AudioConfig, JQ_GroupVideoQueryConfigBodyRes, JQ_RecVideoInfo, JQ_VideoFastUpdateMsg,
             JQ_RPSReportMsg, JQ_VideoFastCtrlRes, JQ_S2CVideoFastCtrlReq, JQ_AbstractCmdRes, JQ_S2CKickOutReq,
             JQ_StatusReportRes>(bytes);
  // The wrappers run once per command, as a single value would reach just one nested decoder. A
  // new command needs an entry here or in the answer list below.
  for (uint32_t cmd : {0x2100u, 0x2102u, 0x2104u, 0x2300u, 0x2106u, 0x2403u, 0x2108u, 0x210Au, 0x210Eu}) {
    DecodeWrapper<JQ_GroupVideoBodyReq>(bytes, cmd);
  }
  for (uint32_t cmd : {0x2002u, 0x2004u, 0x2006u, 0x2008u, 0x200Au, 0x200Cu, 0x200Eu, 0x2010u, 0x2012u,
                       0x2402u, 0x2014u, 0x2016u, 0x2018u, 0x201Au, 0x201Cu, 0x201Eu, 0x2022u, 0x2024u,
                       0x2026u, 0x2028u, 0x202Au, 0x202Cu, 0x210Du}) {
    DecodeWrapper<JQ_GroupVideoBodyRes>(bytes, cmd);
  }
}

}  // namespace kivo::test
