#include "signaling/engine/room_key_seq_store.h"

#include <future>
#include <mutex>

#include "base/util/zvc_md5.h"
#include "platform/dispatch_queue.h"
#include "platform/user_defaults.h"

namespace zvmorvik {

namespace {

constexpr char kRecordPrefix[] = "KivoRoomKeySeq_";
constexpr char kMediaRecordPrefix[] = "KivoMediaSeq_";

kivo::platform::DispatchQueue& SaveQueue() {
  static kivo::platform::DispatchQueue* queue = new kivo::platform::DispatchQueue("KivoSeqStore");
  return *queue;
}

// The record's name: the tiny id and 8 hex digits of the key's digest, so
// a new key under the same tiny id starts a record of its own.
std::string RecordName(uint64_t tinyId, const std::string& key) {
  return kRecordPrefix + std::to_string(tinyId) + "_" + getMD5(key).substr(0, 8);
}

}  // namespace

std::optional<RoomKeySeqRecord> LoadRoomKeySeq(uint64_t tinyId, const std::string& key) {
  const std::optional<uint64_t> stored =
      kivo::platform::UserDefaults::Standard().GetUInt64(RecordName(tinyId, key));
  if (!stored) return std::nullopt;
  return RoomKeySeqRecord{static_cast<uint32_t>(*stored >> 32), static_cast<uint32_t>(*stored)};
}

void SaveRoomKeySeqAsync(uint64_t tinyId, const std::string& key, RoomKeySeqRecord record) {
  const std::string name = RecordName(tinyId, key);
  const uint64_t value = (static_cast<uint64_t>(record.start) << 32) | record.mark;
  SaveQueue().Async([name, value] { kivo::platform::UserDefaults::Standard().SetUInt64(name, value); });
}

std::optional<uint32_t> ClaimMediaSeqBlock(uint64_t tinyId, const std::string& key, int slot, uint32_t freshStart,
                                           uint32_t block, uint64_t limit) {
  static std::mutex claims;
  std::lock_guard<std::mutex> lock(claims);
  const std::string name = kMediaRecordPrefix + std::to_string(tinyId) + "_" + getMD5(key).substr(0, 8) + "_" +
                           std::to_string(slot);
  uint32_t claimed_start = 0;
  bool written = false;
  // Written with the save queue held, so it lands after the saves queued
  // before it.
  SaveQueue().SyncRun([&] {
    auto& store = kivo::platform::UserDefaults::Standard();
    const uint64_t start = store.GetUInt64(name).value_or(freshStart);
    if (start + block > limit) return;
    claimed_start = static_cast<uint32_t>(start);
    // Without a data folder nothing outlives the process (no token either):
    // the mark in memory keeps this process's room cores apart.
    written = store.SetUInt64(name, start + block) || store.path().empty();
  });
  if (!written) return std::nullopt;
  return claimed_start;
}

void FlushRoomKeySeqSaves() {
  std::future<void> done = SaveQueue().Sync([] {});
  if (done.valid()) done.wait();
}

}  // namespace zvmorvik
