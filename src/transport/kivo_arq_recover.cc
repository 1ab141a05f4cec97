/*
 * Keeps a map of missing packet sequences and turns it into resend requests. An arrival either
 * advances the newest sequence, recording the gap behind it, or erases the entry of a packet that
 * came late. The first advance starts the periodic scan, which drops spent entries, stamps the due
 * ones and hands them to the callback in one batch.
 */
#include "transport/kivo_arq_recover.h"

#include <algorithm>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"

#define ARQ_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Serial order of 32-bit sequences; at a distance of exactly 2^31 the
// numerically larger one is the newer.
bool IsNewer(uint32_t seq, uint32_t than) {
  // Unsigned subtraction wraps, so the order survives overflow: 2 - 0xFFFFFFFE is 4, hence 2 is
  // the newer.
  const uint32_t diff = seq - than;
  if (diff == 0x80000000u) return seq > than;
  return diff != 0 && diff < 0x80000000u;
}

}  // namespace

KIVOARQRecover::KIVOARQRecover(std::shared_ptr<ZVCIOLooper> looper) : looper_(std::move(looper)) {}

KIVOARQRecover::~KIVOARQRecover() { Stop(); }

void KIVOARQRecover::Stop() {
  const int id = scan_task_id_.exchange(-1);
  if (id >= 0 && looper_) looper_->CancelPeriodTask(id);
}

void KIVOARQRecover::ReceiveUdtPkg(const uint32_t& seq) {
  // The first packet only sets the baseline; nothing before it counts as lost.
  if (newest_seq_ == 0 && !ScanRunning()) {
    newest_seq_ = seq;
    return;
  }
  if (seq == newest_seq_) return;
  if (IsNewer(seq, newest_seq_)) {
    // With newest 10 and seq 14 this records 11, 12 and 13; with seq 11 the range is empty.
    AddLossUdtPkg(newest_seq_ + 1, seq);
    newest_seq_ = seq;
    if (!ScanRunning() && looper_) StartScan();
    return;
  }
  loss_.erase(seq);
}

uint32_t KIVOARQRecover::RepeatIntervalMs() const { return std::max(rtt_ms_.load(), kMinRepeatMs); }

void KIVOARQRecover::AddLossUdtPkg(uint32_t from, uint32_t to) {
  const uint64_t now = zvf_gettickcount();
  const uint32_t repeat = RepeatIntervalMs();
  const size_t start_size = loss_.size();
  uint32_t handled = 0;
  for (uint32_t seq = from; seq != to; ++seq) {
    if (handled == kMaxGapEntries) {
      ARQ_LOG(kLevelWarn, "KIVOARQRecover: udt sequence may be invalid, last newest seq[%u], current seq[%u]", from,
              to);
      return;
    }
    if (start_size + handled >= kMaxEntries) {
      ARQ_LOG(kLevelWarn, "KIVOARQRecover: loss package count[%u] exceed max limit[%u]",
              static_cast<uint32_t>(start_size + handled), kLogEntryLimit);
      return;
    }
    LossPkgInfo info;
    info.seq = seq;
    info.loss_time = now;
    // The first request falls due kFirstRequestDelayMs after the loss.
    info.last_request_time = now > repeat ? now + kFirstRequestDelayMs - repeat : 0;
    // emplace leaves an existing entry and its request count as they are.
    loss_.emplace(seq, info);
    ++handled;
  }
}

void KIVOARQRecover::RemoveLossUdtPkg(const uint32_t& seq) { loss_.erase(seq); }

void KIVOARQRecover::ClearLossUdtPkgToSeq(const uint32_t& seq) {
  loss_.erase(loss_.begin(), loss_.upper_bound(seq));
}

void KIVOARQRecover::GetLossUdtPkgList(std::vector<uint32_t>& out) {
  const uint64_t now = zvf_gettickcount();
  const uint32_t rtt = rtt_ms_.load();
  const uint32_t repeat = RepeatIntervalMs();
  const uint32_t limit = rtt > kHighRttMs ? kRequestLimitHighRtt : kRequestLimit;
  for (auto it = loss_.begin(); it != loss_.end();) {
    LossPkgInfo& info = it->second;
    if (info.request_count >= limit || now - info.loss_time > kExpiryMs) {
      it = loss_.erase(it);
      continue;
    }
    // The first comparison keeps the subtraction from wrapping. With a repeat of 100, a loss at
    // 5000 is stamped 4910 and falls due from 5011.
    if (info.last_request_time == 0 || (now > info.last_request_time && now - info.last_request_time > repeat)) {
      info.last_request_time = now;
      ++info.request_count;
      out.push_back(info.seq);
    }
    ++it;
  }
}

void KIVOARQRecover::StartScan() {
  const int id = looper_->PostPeriodTask(
      ZV_FROM_HERE, kScanPeriodMs,
      [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self) self->Scan();
        // The task ends itself from inside its own run once the tracker or its callback is gone.
        if (!self || self->callback_.expired()) {
          // The stream is gone: nobody is left to ask for resends.
          if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
          if (self) self->scan_task_id_ = -1;
        }
      },
      true);
  // A failed post leaves -1, so the next gap tries to start the scan again.
  scan_task_id_ = id > 0 ? id : -1;
}

void KIVOARQRecover::Scan() {
  auto callback = callback_.lock();
  if (!callback) return;
  std::vector<uint32_t> due;
  GetLossUdtPkgList(due);
  if (!due.empty()) callback->OnSendARQRequest(due);
}

}  // namespace zvmorvik
