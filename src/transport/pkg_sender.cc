/*
 * Sends ready-made UDT packets through one output, measures the rates and resends packets on
 * request. A raw packet goes out as given; a second copy, marked with the copy type, serves both
 * the extra duplicates and the audio or video cache, while FEC packets are neither duplicated nor
 * cached. Retransmission requests look up those caches and pass through one limiter for audio and
 * one for video. A periodic task on the looper, posted from the send path, removes entries older
 * than kCacheMs.
 */
#include "transport/pkg_sender.h"

#include <algorithm>
#include <utility>

#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "transport/udp_channel.h"
#include "transport/udt_pack_helper.h"

namespace zvmorvik {
namespace {

ZVCopyOnWriteBuffer CopyPacket(const uint8_t* data, size_t size) {
  return ZVCopyOnWriteBuffer(data, size, size + KIVOPkgSender::kSpareCapacity);
}

void WriteCopyType(ZVCopyOnWriteBuffer& packet) {
  if (packet.size() < kUdtFixedHeadSize) return;
  uint8_t* p = packet.data();
  p[7] = static_cast<uint8_t>(kUdtPkgTypeCopy >> 8);
  p[8] = static_cast<uint8_t>(kUdtPkgTypeCopy & 0xFF);
}

// A ratio of 50 duplicates even sequence numbers only, 100 and above gives one copy per full
// hundred (250 gives 2), and other values give none.
int DuplicatesFor(int ratio, uint32_t pkgSeq) {
  if (ratio == 50) return (pkgSeq % 2 == 0) ? 1 : 0;
  if (ratio >= 100) return ratio / 100;
  return 0;
}

}  // namespace

// The mask keeps the low 22 bits so that the product fits 32 bits: 500 gives 512000 and 4194303
// gives 4294966272, while 4194304 gives 0.
uint32_t StartVideoResendCeiling(uint32_t bitrateKbps) { return (bitrateKbps & 0x3FFFFF) * 1024; }

KIVOPkgSender::KIVOPkgSender(std::weak_ptr<ZVCIOLooper> looper, std::shared_ptr<KIVOUDPChannel> channel)
    : looper_(std::move(looper)) {
  if (channel) {
    output_ = [channel](ZVCopyOnWriteBuffer packet) { channel->Send(std::move(packet), 0, nullptr); };
  }
}

KIVOPkgSender::KIVOPkgSender(std::weak_ptr<ZVCIOLooper> looper, Output output)
    : looper_(std::move(looper)), output_(std::move(output)) {}

KIVOPkgSender::~KIVOPkgSender() {
  const int id = clean_task_id_.load();
  if (id >= 0) {
    if (auto looper = looper_.lock()) looper->CancelPeriodTask(id);
  }
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    audio_cache_.clear();
  }
  std::lock_guard<std::mutex> lock(video_mutex_);
  video_cache_.clear();
}

void KIVOPkgSender::Emit(const ZVCopyOnWriteBuffer& packet) {
  if (output_) output_(packet);
}

void KIVOPkgSender::SendUdtPkg(KivoFramePriority priority, bool audio, bool raw, uint32_t pkgSeq,
                               const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return;
  const int64_t now = static_cast<int64_t>(zvf_gettickcount());
  ZVCopyOnWriteBuffer copy;
  if (output_) {
    output_(CopyPacket(data, size));
    RateStatistics& kind = audio ? (raw ? audio_raw_ : audio_fec_) : (raw ? video_raw_ : video_fec_);
    kind.Update(size, now);
    (audio ? audio_total_ : video_total_).Update(size, now);
  }
  if (raw) {
    copy = CopyPacket(data, size);
    WriteCopyType(copy);
    if (output_) {
      const int dups = DuplicatesFor(audio ? audio_dup_ratio_.load() : video_dup_ratio_.load(), pkgSeq);
      for (int i = 0; i < dups; ++i) {
        output_(copy);
        (audio ? audio_raw_ : video_raw_).Update(size, now);
        (audio ? audio_total_ : video_total_).Update(size, now);
      }
    }
    if (audio && audio_arq_.load()) {
      std::lock_guard<std::mutex> lock(audio_mutex_);
      audio_cache_[pkgSeq] = {static_cast<uint64_t>(now), copy};
    } else if (!audio && video_arq_.load()) {
      std::lock_guard<std::mutex> lock(video_mutex_);
      video_cache_[pkgSeq] = KIVOVideoArqCache{static_cast<uint64_t>(now), priority, copy};
    }
  }
  // Posted here and not in the constructor, because weak_from_this gives nothing until a
  // shared_ptr owns the sender. If the looper is gone or returns a negative id, clean_task_id_
  // stays negative and the next send tries again.
  if (clean_task_id_.load() < 0) {
    if (auto looper = looper_.lock()) {
      std::weak_ptr<KIVOPkgSender> weak = weak_from_this();
      const int id = looper->PostPeriodTask(
          ZV_FROM_HERE, kCleanPeriodMs,
          [weak]() {
            // The task holds only a weak reference, so it does not keep the sender alive; once the
            // sender is gone, it cancels itself from inside its own run.
            if (auto self = weak.lock()) {
              self->ClearExpiredUdtPkg();
            } else if (auto current = ZVCIOLooper::GetCurrentThreadLooper()) {
              current->CancelCurrentPeriodTask();
            }
          },
          true);
      clean_task_id_.store(id >= 0 ? id : -1);
    }
  }
}

void KIVOPkgSender::EnableARQ(bool audio, bool video) {
  audio_arq_.store(audio);
  video_arq_.store(video);
}

void KIVOPkgSender::SetARQMaxBitrate(uint32_t audioBps, uint32_t videoBps, uint32_t loss) {
  audio_arq_max_.store(audioBps);
  video_arq_max_.store(videoBps);
  loss_.store(loss);
  audio_limiter_.SetMaxRate(audioBps);
  video_limiter_.SetMaxRate(videoBps);
}

void KIVOPkgSender::ClearExpiredUdtPkg() {
  const uint64_t now = zvf_gettickcount();
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    for (auto it = audio_cache_.begin(); it != audio_cache_.end();) {
      it = now - it->second.first > kCacheMs ? audio_cache_.erase(it) : std::next(it);
    }
  }
  std::lock_guard<std::mutex> lock(video_mutex_);
  for (auto it = video_cache_.begin(); it != video_cache_.end();) {
    it = now - it->second.send_ms > kCacheMs ? video_cache_.erase(it) : std::next(it);
  }
}

void KIVOPkgSender::ReceiveAudioARQRequest(const std::vector<uint32_t>& seqs,
                                           std::vector<uint32_t>& notFound) {
  if (!audio_arq_.load()) {
    notFound.insert(notFound.end(), seqs.begin(), seqs.end());
    return;
  }
  std::map<uint32_t, std::pair<uint64_t, ZVCopyOnWriteBuffer>> cache;
  {
    // The map is copied so that packets go out without audio_mutex_ held, and SendUdtPkg can go on
    // storing packets meanwhile.
    std::lock_guard<std::mutex> lock(audio_mutex_);
    cache = audio_cache_;
  }
  const bool twice = loss_.load() >= 41;
  for (uint32_t seq : seqs) {
    auto it = cache.find(seq);
    if (it == cache.end()) {
      notFound.push_back(seq);
      continue;
    }
    const ZVCopyOnWriteBuffer& packet = it->second.second;
    for (int round = 0; round < 2; ++round) {
      float usage = 0.0f;
      if (!audio_limiter_.TryUseRate(packet.size(), usage) || !output_) break;
      const int64_t now = static_cast<int64_t>(zvf_gettickcount());
      ++audio_resent_;
      audio_total_.Update(packet.size(), now);
      audio_resend_.Update(packet.size(), now);
      audio_limiter_.UpdateRate(packet.size());
      Emit(packet);
      // A second copy goes out only at a loss of 41 or more and while usage, read before the first
      // copy was counted, is below 0.3.
      if (!(twice && usage < 0.3f)) break;
    }
  }
}

void KIVOPkgSender::ResendVideo(const KIVOVideoArqCache& entry, uint32_t seq, uint64_t now) {
  ++video_resent_;
  video_total_.Update(entry.packet.size(), static_cast<int64_t>(now));
  video_resend_.Update(entry.packet.size(), static_cast<int64_t>(now));
  video_limiter_.UpdateRate(entry.packet.size());
  Emit(entry.packet);
  resend_history_[seq] = {now, 1};
}

// resend_history_ is read and written here without a lock, so calls must not overlap.
void KIVOPkgSender::ReceiveVideoARQRequest(const std::vector<uint32_t>& seqs,
                                           std::vector<uint32_t>& notFound) {
  if (!video_arq_.load()) {
    notFound.insert(notFound.end(), seqs.begin(), seqs.end());
    return;
  }
  // Keyed by sequence number, so a cached number repeated within one request is handled once, and
  // resends go out in ascending order.
  std::map<uint32_t, KIVOVideoArqCache> found;
  {
    std::lock_guard<std::mutex> lock(video_mutex_);
    for (uint32_t seq : seqs) {
      auto it = video_cache_.find(seq);
      if (it == video_cache_.end()) {
        notFound.push_back(seq);
      } else {
        found.emplace(seq, it->second);
      }
    }
  }
  const uint64_t now = zvf_gettickcount();
  const uint32_t loss = loss_.load();
  for (const auto& [seq, entry] : found) {
    const uint32_t p = entry.priority;
    auto hist = resend_history_.find(seq);
    const uint32_t h = hist == resend_history_.end() ? 0 : hist->second.second;
    // k is true for 20 s after the limiter refused a priority 0 packet, and lowers the usage above
    // which repeats may be held back.
    const bool k = now < last_key_limited_ms_ + 20000;
    const uint32_t kept_flag = (h == 1 && k) ? 1 : 0;
    float usage = 0.0f;
    if (!video_limiter_.TryUseRate(entry.packet.size(), usage)) {
      resend_history_[seq] = {now, kept_flag};
      last_limited_ms_ = now;
      if (p == 0) last_key_limited_ms_ = now;
      continue;
    }
    if (usage > (k ? 0.3f : 0.5f)) {
      // Only packets of non-zero priority whose flag is still set are held. With a refusal 3 s
      // ago, a priority 2 packet with flag 1 is held at usage 0.6, while priority 1 passes up to
      // 0.75. Once the last refusal is more than 10 s old, k must be true as well.
      bool hold = now - last_limited_ms_ > 10000 ? (p != 0 && h != 0 && k) : (p != 0 && h != 0);
      if (hold && p == 1 && usage <= 0.75f) hold = false;
      if (hold) {
        // Held back once, sent on the next request: keeping the flag would
        // hold the packet on every request while resends stay busy (each
        // hold renews the entry), and a picture whose resend was lost could
        // then never be completed; the receiver's chain stays broken until
        // a key picture.
        resend_history_[seq] = {now, 0};
        continue;
      }
    }
    if (!output_) continue;
    ResendVideo(entry, seq, now);
    // At a loss above 40, priority 0 goes out twice below a usage of 0.4 and priority 1 below 0.2;
    // usage is still the value from before the first copy.
    if (loss > 40 && ((p == 0 && usage < 0.4f) || (p == 1 && usage < 0.2f))) ResendVideo(entry, seq, now);
  }
  // An entry not renewed for over a second is forgotten. This runs after the loop, so an older
  // entry still counts for the first request after a pause.
  for (auto it = resend_history_.begin(); it != resend_history_.end();) {
    it = now - it->second.first > 1000 ? resend_history_.erase(it) : std::next(it);
  }
}

// Duplicates count as raw, and the total also takes in FEC and resends.
void KIVOPkgSender::GetAudioSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent) {
  const int64_t now = static_cast<int64_t>(zvf_gettickcount());
  if (total) *total = audio_total_.Rate(now);
  if (raw) *raw = audio_raw_.Rate(now);
  if (fec) *fec = audio_fec_.Rate(now);
  if (resent) *resent = audio_resend_.Rate(now);
}

void KIVOPkgSender::GetVideoSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent) {
  const int64_t now = static_cast<int64_t>(zvf_gettickcount());
  if (total) *total = video_total_.Rate(now);
  if (raw) *raw = video_raw_.Rate(now);
  if (fec) *fec = video_fec_.Rate(now);
  if (resent) *resent = video_resend_.Rate(now);
}

// Counts transmissions, not packets: one that goes out twice for a request adds 2.
void KIVOPkgSender::GetARQRetransmitPkgCnt(uint32_t& audio, uint32_t& video) const {
  audio = audio_resent_.load();
  video = video_resent_.load();
}

size_t KIVOPkgSender::audioCacheSizeForTesting() {
  std::lock_guard<std::mutex> lock(audio_mutex_);
  return audio_cache_.size();
}

size_t KIVOPkgSender::videoCacheSizeForTesting() {
  std::lock_guard<std::mutex> lock(video_mutex_);
  return video_cache_.size();
}

}  // namespace zvmorvik
