// ZVCUlmaParser: turns received ULMA packets into frame descriptions for one
// real-time jitter buffer, keeps that stream's Reed-Solomon groups and hands
// back the packets rebuilt from them. No lock of its own: the jitter buffer
// calls it under its mutex. The packet buffer is not owned and must outlive
// the parser.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "audio/engine/audio_frame.h"
#include "audio/engine/fec/rs_code.h"
#include "audio/engine/fec/zvc_fec_group.h"

namespace zvmorvik {

struct frame_s;
class Packet;
class PacketBuffer;

class ZVCUlmaParser {
 public:
  // Open groups beyond this many are not opened: a peer's repair packets
  // with far-off group keys cannot pile up memory (a stream keeps about
  // W / N + 1 groups open, at most 27).
  static constexpr size_t kMaxOpenGroups = 64;

  explicit ZVCUlmaParser(PacketBuffer* packet_buffer);
  virtual ~ZVCUlmaParser();
  ZVCUlmaParser(const ZVCUlmaParser&) = delete;
  ZVCUlmaParser& operator=(const ZVCUlmaParser&) = delete;

  // Decodes the header into the frame's fields. EOS drops the bytes (packet
  // type 4); merged packets are cut to their audio part and their repair
  // packet filed; FEC packets are filed in their group. 0 taken (or
  // ignored), -1 refused.
  int ReceivePacket(AudioFrame* frame);
  // Read path: the packet's frame (a whole ULMA audio packet) comes to
  // borrow the codec payload inside it. 0, or -1.
  int ParseUlmaAudio(Packet* packet);

  // Files a received audio frame in its groups, applies the age rule and
  // rebuilds the missing sources of every group that can be decoded. -1
  // when no group is open, else 0.
  int TryRecoverPackets(AudioFrame* frame);
  bool HasRecoveredPackets() const { return !rebuilt_.empty(); }
  // Owned by the parser until FreeRecoveredPackets.
  std::vector<std::unique_ptr<AudioFrame>>& GetRecoveredPackets() { return rebuilt_; }
  void FreeRecoveredPackets() { rebuilt_.clear(); }
  // Repair count x 100 / source count of the last good repair packet; 0
  // once none came for about 500 ms of audio.
  int GetFecRatio() const;

  size_t NumOpenGroups() const { return fec_groups_.size(); }
  // True when the frame (a whole ULMA packet) carries a 40 ms FEC Opus
  // payload; `ratio` 200 (two frames back), 100 (one) or 0. Defined with
  // the Opus codec (audio/codec/ulma_parser_inband_fec.cc).
  bool GetInbandFECRatio(const AudioFrame* frame, int& ratio);

 private:
  int ParseUlmaAudio(AudioFrame* frame, frame_s* record, bool take_payload);
  int ParseUlmaMerge(AudioFrame* frame, frame_s* record);
  int ParseUlmaFec(AudioFrame* frame, frame_s* record);
  int ParseUlmaEos(AudioFrame* frame, frame_s* record);
  int ConvertUlmaAudioInfo(AudioFrame* frame, frame_s* record, bool take_payload);
  // Reads the repair packet header of `length` bytes; the group key goes to
  // header->seq. -1 (nothing read) below 12 bytes.
  int DecodeFecHeader(const uint8_t* bytes, int length, FECHeader* header);
  bool IsValidFecPacket(const uint8_t* bytes, int length, FECHeader* header);
  // Files the held source packets of a group (and a received frame when
  // given) into its slots.
  void FileSource(uint16_t key, ZVCFecGroup& group, uint16_t seq, const uint8_t* bytes,
                  int length);
  void CloseGroup(uint16_t key);
  void RebuildGroup(uint16_t key, ZVCFecGroup& group);
  // A cleared group from the spares, or a new one.
  std::shared_ptr<ZVCFecGroup> TakeGroup();
  // Removes a group from the open ones and keeps it as a spare.
  void ReleaseGroup(uint16_t key);
  // Kinds of bad packets; the first of every 3000 of a kind is logged.
  enum LogKind {
    kLogFmt, kLogCodec, kLogAac, kLogRsType, kLogRsLen, kLogRsId, kLogRsN, kLogRsM,
    kLogRsShort, kLogRsSync, kLogCdSync, kLogRsHeader, kLogSourceLen, kLogRecover,
    kLogGroups, kLogKinds
  };
  bool ShouldLog(LogKind kind);

  std::vector<std::unique_ptr<AudioFrame>> rebuilt_;
  PacketBuffer* packet_buffer_;
  std::map<uint16_t, std::shared_ptr<ZVCFecGroup>> fec_groups_;
  // Closed groups kept for reuse (at most kMaxSpareGroups).
  std::vector<std::shared_ptr<ZVCFecGroup>> spare_groups_;
  static constexpr size_t kMaxSpareGroups = 4;
  std::set<uint16_t> ready_groups_;
  std::set<uint16_t> done_groups_;
  AudioFrame last_audio_;
  FECHeader last_fec_header_;
  uint16_t last_seq_ = 0;
  uint32_t log_counts_[kLogKinds] = {};
};

}  // namespace zvmorvik
