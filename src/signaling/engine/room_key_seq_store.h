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

// Media sender numbers under a cached room key. The media nonce holds a
// writer's 32-bit sender number, so every writer that seals under the key
// (each stream slot of each room core, in this run and in later ones) must
// number in a block of its own. A claim takes the next `block` numbers of
// the slot from its record (`freshStart` when the key has none yet) and
// writes the new mark before it returns, so not even a run killed at once
// can hand the same block out again. Nothing when the block would pass
// `limit` (the end of the slot's numbers: the key is spent for the slot) or
// the mark could not be written. Any thread; one claim at a time.
std::optional<uint32_t> ClaimMediaSeqBlock(uint64_t tinyId, const std::string& key, int slot, uint32_t freshStart,
                                           uint32_t block, uint64_t limit);

}  // namespace zvmorvik
