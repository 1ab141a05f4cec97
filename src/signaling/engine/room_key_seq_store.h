// The sequence numbers used under a cached room key, kept across runs in the
// settings store: a signaling nonce holds only the low 21 bits of the
// sequence number, so a later run on the same key must continue after the
// numbers an earlier run used, and the key's window must count from its
// first use ever. Records are keyed by tiny id and a short digest of the key
// (never the key itself). Loads run on the caller's thread; saves run on one
// background queue ("KivoSeqStore") so no settings write (with its fsync)
// holds up the signaling work thread. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvmorvik {

struct RoomKeySeqRecord {
  uint32_t start = 0;  // the sequence number at the key's first use
  uint32_t mark = 0;   // every number used under the key lies before it
};

std::optional<RoomKeySeqRecord> LoadRoomKeySeq(uint64_t tinyId, const std::string& key);
void SaveRoomKeySeqAsync(uint64_t tinyId, const std::string& key, RoomKeySeqRecord record);
// Waits until every save queued so far is written.
void FlushRoomKeySeqSaves();

}  // namespace zvmorvik
