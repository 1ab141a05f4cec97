/*
 * Sends queued report packets over one TCP connection, driven by a periodic task on a looper
 * thread that sends at most one item per run. Callers on other threads only add to the queue; the
 * runs connect, wait after failures, send, and close an idle connection. When the queue is empty
 * and the socket closed, the period stops until the next packet starts it again. Reliable items
 * are also mirrored in a memory-mapped file, which the first run loads back into the queue. The
 * queue and the file share queue_lock_, received bytes have recv_lock_, and the timers and wait
 * ticks are handled by looper tasks.
 */
#include "telemetry/data_report_tcp_channel.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include "base/log/zvc_log.h"
#include "base/logfacade/zvc_log_utils.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "net/env/zv_global_env_config.h"
#include "net/probe/zvg_connect_util.h"

#define DR_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik::network {

namespace {

constexpr uint64_t kDropLogIntervalMs = 5001;
constexpr size_t kMaxLookupAddresses = 10;

// Works byte by byte, so neither the host's byte order nor the alignment of p matters: 00 00 01 2C
// reads as 300.
uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string NumericHost(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = {0};
  // The numeric flag asks for the address itself instead of a reverse name lookup. A failure gives
  // an empty string, which the callers skip.
  if (getnameinfo(addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

}  // namespace

// ---- CCycleQueue ----

CCycleQueue::CCycleQueue(int capacity) {
  capacity_ = capacity < 2 ? 2 : capacity;
  buffer_.assign(static_cast<size_t>(capacity_), 0);
  // One byte always stays unused, so a buffer of 8 holds at most 7 and equal read and write
  // positions mean empty, not full.
  free_ = capacity_ - 1;
}

// The caller must make sure that length fits in free_. With capacity 8 and write_ at 6, five bytes
// are stored as two at the end and three at the start, and write_ becomes 11 % 8 = 3.
void CCycleQueue::Write(const uint8_t* data, int length) {
  const int first = std::min(length, capacity_ - write_);
  memcpy(buffer_.data() + write_, data, static_cast<size_t>(first));
  if (length > first) memcpy(buffer_.data(), data + first, static_cast<size_t>(length - first));
  write_ = (write_ + length) % capacity_;
  free_ -= length;
}

void CCycleQueue::Drop(int count) {
  read_ = (read_ + count) % capacity_;
  free_ += count;
}

void CCycleQueue::append(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  while (length > free_) {
    // A full ring gives up its oldest bytes, nearly half of them at a time, so new data always
    // wins. Appending 10 bytes to an empty ring of capacity 8 stores 7, drops 3 and stores the
    // last 3.
    if (free_ == 0) Drop((capacity_ - 1) / 2);
    const int part = std::min(length, free_);
    Write(data, part);
    data += part;
    length -= part;
  }
  Write(data, length);
}

int CCycleQueue::query(uint8_t* out, int count) {
  // All or nothing: asking for 4 bytes while 3 are buffered returns 0 and leaves the 3 in place.
  if (out == nullptr || count <= 0 || buffered() < count) return 0;
  const int first = std::min(count, capacity_ - read_);
  memcpy(out, buffer_.data() + read_, static_cast<size_t>(first));
  if (count > first) memcpy(out + first, buffer_.data(), static_cast<size_t>(count - first));
  Drop(count);
  return count;
}

// ---- DataReportTCPChannelImpl ----

std::shared_ptr<DataReportTCPChannelImpl> DataReportTCPChannelImpl::Create(const Options& options) {
  // The object must be owned by a shared_ptr before it posts work, because its tasks hold
  // weak_from_this, which is empty without an owner.
  std::shared_ptr<DataReportTCPChannelImpl> impl(new DataReportTCPChannelImpl(options));
  impl->Start();
  return impl;
}

DataReportTCPChannelImpl::DataReportTCPChannelImpl(const Options& options) : options_(options) {}

// Prepares the looper and an unconnected socket only. The period begins with the first SendPacket
// or a changed send interval, and the connection is opened by a later run.
void DataReportTCPChannelImpl::Start() {
  DR_LOG(kLevelInfo, "CZVDataReportNetThread create");
  state_ = kClosed;
  looper_ = std::make_shared<ZVCIOLooper>("DataReportTCPChannel", true);
  looper_->Start();
  socket_ = AsynSocketInterface::CreateSocket(TCP, AF_INET, looper_, false);
  DR_LOG(kLevelInfo, "CZVDataReportNetThread socket created, proxy:%s",
         g_socks5_proxy_port_ != 0 ? "socks5" : "none");
}

DataReportTCPChannelImpl::~DataReportTCPChannelImpl() {
  {
    std::lock_guard<ZVCMutex> guard(state_lock_);
    closing_ = true;
  }
  // The looper ends only without tasks and sockets: cancel and close first.
  if (looper_ && period_task_id_ > 0) looper_->CancelPeriodTask(period_task_id_);
  if (looper_ && backoff_task_id_ > 0) looper_->CancelPeriodTask(backoff_task_id_);
  if (socket_) socket_->Close();
  if (looper_) looper_->Stop();
  // The file is only closed, not emptied: reliable items still unsent remain in it and are loaded
  // by the next channel that opens it.
  std::lock_guard<ZVCMutex> guard(queue_lock_);
  cache_file_.close();
}

// Turns a time into a number of runs at the current period, rounding down. An interval of 900
// makes a period of 1000 ms, so 60000 ms are 60 ticks; with an interval of 5000, a wait of 3000 ms
// becomes 0 ticks. The added 100 also keeps the divisor above zero.
int DataReportTCPChannelImpl::Ticks(int ms) const { return ms / (send_interval_.load() + 100); }

bool DataReportTCPChannelImpl::SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) {
  // The data is owned from the call on, so a rejected packet is freed here. A result of true means
  // queued, not sent.
  if (!data || length == 0) return false;
  bool post_restart = false;
  {
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    CItem item;
    item.data = std::move(data);
    item.length = length;
    item.reliable = reliable;
    queue_.push_back(std::move(item));
    bool dropped = false;
    // Trimming goes down to the lower mark, not just below the limit, so a full queue is not
    // trimmed again on every packet. The oldest items go first, reliable ones included.
    if (queue_.size() > kDataReportQueueLimit) {
      // A half-sent front item is dropped too; the next run then closes the
      // connection, so the stream never carries a broken frame followed by
      // a new one.
      while (queue_.size() > kDataReportQueueKeep) {
        if (queue_.front().sent > 0) stream_broken_ = true;
        queue_.pop_front();
        ++dropped_;
      }
      dropped = true;
      const uint64_t now = zvf_gettickcount();
      // At most one line per interval; dropped_ keeps adding up in between, so the next line
      // covers the drops that were not logged.
      if (now - last_drop_log_ms_ >= kDropLogIntervalMs) {
        DR_LOG(kLevelError, "【DR】CZVDataReportNetThread，drop %u cache packets!", dropped_);
        dropped_ = 0;
        last_drop_log_ms_ = now;
      }
    }
    // One append to the file is enough only when a reliable item was added and nothing was
    // dropped. After a drop the records at the front are out of date.
    UpdateCacheLocked(!dropped && reliable);
    if (options_.period_task && !period_task_posted_) {
      // Set under the lock, so of several callers arriving together only one posts the restart.
      period_task_posted_ = true;
      post_restart = true;
    }
  }
  if (post_restart) RestartPeriodTask(false);
  return true;
}

int DataReportTCPChannelImpl::RecvResponse(uint8_t* buffer, int count) {
  std::lock_guard<ZVCMutex> guard(recv_lock_);
  return ring_.query(buffer, count);
}

bool DataReportTCPChannelImpl::CloseServer() {
  std::lock_guard<ZVCMutex> guard(state_lock_);
  // Only raises the flag; the next run closes the socket and from then on returns before sending.
  // Packets are still accepted and reliable ones still reach the cache file.
  closing_ = true;
  return true;
}

void DataReportTCPChannelImpl::SetSendInterval(int ms) {
  if (ms < 0) ms = 0;
  // An unchanged interval must not restart the timer, since repeated calls could then keep pushing
  // the next run away.
  if (send_interval_.exchange(ms) == ms) return;
  if (options_.period_task) {
    {
      std::lock_guard<ZVCMutex> guard(queue_lock_);
      // Marked as posted so that a SendPacket arriving now does not ask for a second restart.
      period_task_posted_ = true;
    }
    RestartPeriodTask(true);
  }
}

void DataReportTCPChannelImpl::SetMaxResendTimes(int count) { max_resend_times_ = count; }

// The work is done in a looper task because the timer ids and wait ticks are used there without a
// lock. The weak pointer keeps a waiting task from prolonging the channel's life.
void DataReportTCPChannelImpl::RestartPeriodTask(bool force) {
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  looper_->PostTask(ZV_FROM_HERE, [weak, force] {
    auto self = weak.lock();
    if (!self) return;
    if (self->backoff_task_id_ > 0) {
      // A new item waits for the back-off's end, which starts the period.
      if (!force) return;
      // The interval changed while sleeping: the time slept counts as the
      // periods it spans, and the ticks left run at the new period.
      const uint64_t slept = zvf_gettickspan(self->backoff_started_ms_);
      // Rounded to the nearest whole period: after 2600 ms at a period of 1000, (2600 + 500) /
      // 1000 counts as 3 ticks, so 10 waiting ticks become 7. The lower bound of 1 rules out a
      // division by zero.
      const int period = std::max(self->backoff_period_ms_, 1);
      const int done = static_cast<int>((slept + static_cast<uint64_t>(period) / 2) / static_cast<uint64_t>(period));
      self->wait_ticks_ = std::max(0, self->wait_ticks_ - done);
      self->looper_->CancelPeriodTask(self->backoff_task_id_);
      self->backoff_task_id_ = 0;
      if (self->wait_ticks_ > 0) {
        self->SleepThroughBackOff();
        return;
      }
    }
    // Without force a running period is left alone; with force it is replaced so that the new
    // interval takes effect.
    if (force || self->period_task_id_ <= 0) self->StartPeriodTask();
  });
}

void DataReportTCPChannelImpl::StartPeriodTask() {
  // Cancelling first keeps a single period alive; two of them would send and count ticks twice as
  // fast.
  if (period_task_id_ > 0) looper_->CancelPeriodTask(period_task_id_);
  period_ms_ = send_interval_.load() + 100;
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  period_task_id_ = looper_->PostPeriodTask(
      ZV_FROM_HERE, period_ms_,
      [weak] {
        if (auto alive = weak.lock()) alive->PeriodRun();
      },
      true);
}

void DataReportTCPChannelImpl::PeriodRun() {
  SendPacketsTask();
  // A connect failure reported during the run may have started the back-off already; starting
  // another would begin the wait anew.
  if (backoff_task_id_ > 0) return;
  if (wait_ticks_ > 0) {
    SleepThroughBackOff();
  } else {
    RestIfIdle();
  }
}

void DataReportTCPChannelImpl::SleepThroughBackOff() {
  // With the periodic task switched off there is no timer to replace, and SendPacketsTask counts
  // the ticks down itself, one per run.
  if (!options_.period_task || wait_ticks_ <= 0) return;
  // The period is stopped for the whole wait, so the looper wakes once instead of at each tick.
  // Three ticks at a period of 1000 ms become one sleep of 3000 ms.
  if (period_task_id_ > 0) {
    looper_->CancelPeriodTask(period_task_id_);
    period_task_id_ = 0;
  }
  if (backoff_task_id_ > 0) looper_->CancelPeriodTask(backoff_task_id_);
  // Counting the ticks down one run at a time would end on the same run:
  // the tick that reaches zero, then the attempt one period later.
  backoff_period_ms_ = send_interval_.load() + 100;
  backoff_started_ms_ = zvf_gettickcount();
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  backoff_task_id_ = looper_->PostPeriodTask(
      ZV_FROM_HERE, wait_ticks_ * backoff_period_ms_,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the period starts, because a set id makes PeriodRun and RestartPeriodTask
        // believe the back-off is still on.
        self->backoff_task_id_ = 0;
        self->wait_ticks_ = 0;
        self->StartPeriodTask();
      },
      false);
}

void DataReportTCPChannelImpl::RestIfIdle() {
  // An open connection keeps the period running even with an empty queue, because the idle limit
  // in SendPacketsTask is counted in runs.
  if (state_ != kClosed || socket_->Connected() || period_task_id_ <= 0) return;
  {
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    // The emptiness check and the flag change share one lock with SendPacket's push. A packet is
    // therefore either seen here or finds the flag down and posts a restart; it cannot fall
    // between the two.
    if (!queue_.empty()) return;
    // The next SendPacket sees this and starts the period again; its
    // restart runs on the looper after this run has cancelled the task.
    period_task_posted_ = false;
  }
  looper_->CancelPeriodTask(period_task_id_);
  period_task_id_ = 0;
}

void DataReportTCPChannelImpl::SetFileCache(const std::string& path) {
  std::lock_guard<ZVCMutex> guard(queue_lock_);
  // The first file opened stays in use; a later path is ignored.
  if (cache_file_.is_open()) return;
  if (!zvf_open_mmap_file(path.c_str(), kDataReportCacheInitialBytes, cache_file_) || cache_file_.size() == 0) {
    DR_LOG(kLevelError, "data report mmap failed!");
    cache_file_.close();
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(cache_file_.data());
  const size_t size = cache_file_.size();
  size_t pos = 0;
  size_t loaded = 0;
  // Each record is a four-byte big-endian length followed by its bytes, so a 300-byte item moves
  // pos from 0 to 304. A zero length ends the list, as does one that reaches past the file; the
  // loop condition keeps the subtraction from going below zero.
  while (pos + 4 <= size) {
    const uint32_t length = ReadBE32(bytes + pos);
    if (length == 0 || length > size - pos - 4) break;
    CItem item;
    item.data.reset(new uint8_t[length]);
    memcpy(item.data.get(), bytes + pos + 4, length);
    item.length = length;
    item.reliable = true;
    // Loaded items go behind packets that were queued before the file was opened. The file holds
    // only reliable items, so the flag is restored without being stored.
    queue_.push_back(std::move(item));
    pos += 4 + length;
    ++loaded;
  }
  cache_used_ = pos;
  DR_LOG(kLevelInfo, "data report cache loaded %zu items", loaded);
  // From here on the file mirrors the reliable items of the queue in order.
  WriteCacheLocked();
}

void DataReportTCPChannelImpl::UpdateCacheLocked(bool appended_reliable) {
  if (!cache_file_.is_open()) return;
  if (appended_reliable) {
    AppendCacheRecordLocked(queue_.back());
  } else {
    WriteCacheLocked();
  }
}

void DataReportTCPChannelImpl::AppendCacheRecordLocked(const CItem& item) {
  // When the record does not fit, the full rewrite enlarges the file and includes this item, which
  // is already at the back of the queue.
  const size_t need = cache_used_ + 4 + item.length;
  if (need > cache_file_.size()) {
    WriteCacheLocked();
    return;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(cache_file_.data());
  WriteBE32(bytes + cache_used_, item.length);
  memcpy(bytes + cache_used_ + 4, item.data.get(), item.length);
  cache_used_ = need;
  cache_bytes_written_ += 4 + item.length;
}

void DataReportTCPChannelImpl::WriteCacheLocked() {
  if (!cache_file_.is_open()) return;
  size_t needed = 0;
  for (const CItem& item : queue_) {
    if (item.reliable) needed += item.length + 4;
  }
  if (needed > cache_file_.size()) {
    DR_LOG(kLevelWarn, "mmap size(%d) is smaller than needed(%d). resize now!",
           static_cast<int>(cache_file_.size()), static_cast<int>(needed));
    // Rounds up to a multiple of 1024 and always beyond the need: 3000 gives 3072, and 2048 gives
    // 3072 as well.
    cache_file_.resize((needed + 1024) / 1024 * 1024);
    if (!cache_file_.is_open() || cache_file_.size() < needed) {
      DR_LOG(kLevelError, "mmap resize failed");
      // After a failed resize the channel goes on without a cache; later updates see the closed
      // file and return.
      cache_file_.close();
      cache_used_ = 0;
      return;
    }
  }
  // The pointer is fetched after the resize, since the mapping may have moved.
  auto* bytes = reinterpret_cast<uint8_t*>(cache_file_.data());
  size_t pos = 0;
  for (const CItem& item : queue_) {
    if (!item.reliable) continue;
    WriteBE32(bytes + pos, item.length);
    memcpy(bytes + pos + 4, item.data.get(), item.length);
    pos += 4 + item.length;
  }
  ZeroCacheTailLocked(pos);
  cache_bytes_written_ += pos;
  // Only a full rewrite changes the generation. An append leaves the record of an item that is
  // just being sent where it was, so that item needs no second write.
  ++cache_generation_;
}

// Clears what a longer earlier content left behind, otherwise the next load would read old records
// after the new end. If the records shrink from 900 to 400 bytes, bytes 400 to 899 are zeroed; if
// they grow, nothing is.
void DataReportTCPChannelImpl::ZeroCacheTailLocked(size_t from) {
  const size_t end = std::min(std::max(cache_used_, from), cache_file_.size());
  if (end > from) memset(cache_file_.data() + from, 0, end - from);
  cache_used_ = from;
}

void DataReportTCPChannelImpl::ParseFileCache() {
  // Set before the attempt, so a file that cannot be opened is not tried again on each run.
  cache_parsed_ = true;
  const std::string path = options_.cache_path.empty() ? getDataReportFilePath() : options_.cache_path;
  DR_LOG(kLevelInfo, "data report dump path:%s", path.c_str());
  SetFileCache(path);
}

long DataReportTCPChannelImpl::Send(const void* data, size_t len) {
  // A test hook can replace the result or pass the data on through the function it is given.
  if (send_hook_) {
    return send_hook_(data, len, [this](const void* d, size_t n) { return socket_->SendData(d, n, nullptr); });
  }
  return socket_->SendData(data, len, nullptr);
}

void DataReportTCPChannelImpl::CloseConnection() {
  socket_->Close();
  state_ = kClosed;
  std::lock_guard<ZVCMutex> guard(queue_lock_);
  // The server will see a new connection next, so the front item must go out again from its first
  // byte.
  if (!queue_.empty()) queue_.front().sent = 0;
}

// One run does one piece of work: it loads the cache the first time, obeys a close request,
// handles an empty queue, moves the connection forward, or sends the front item. Most steps return
// early and leave the rest to the next run.
void DataReportTCPChannelImpl::SendPacketsTask() {
  ++runs_;
  if (!cache_parsed_) {
    idle_count_ = 0;
    connect_failures_ = 0;
    // Read before the closing check, so that reliable items keep reaching
    // the cache file after the channel was closed for good.
    ParseFileCache();
    socket_->SetAsynSocketCallback(weak_from_this());
  }
  bool closing;
  {
    std::lock_guard<ZVCMutex> guard(state_lock_);
    closing = closing_;
  }
  if (closing) {
    if (state_ != kClosed || socket_->Connected()) socket_->Close();
    state_ = kClosed;
    return;
  }

  // Zero can stand for an empty queue because neither SendPacket nor the cache loader accepts an
  // item of length 0.
  uint32_t front_length = 0;
  bool stream_broken = false;
  {
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    if (!queue_.empty()) front_length = queue_.front().length;
    // Reads and clears the flag in one step under the lock, so a break is acted on only once.
    std::swap(stream_broken, stream_broken_);
  }
  if (stream_broken && state_ == kConnected) CloseConnection();
  if (front_length == 0) {
    // With 60 ticks to the limit, the 61st empty run in a row closes the connection. Any queued
    // item sets the count back to 0.
    if (idle_count_++ >= Ticks(60000) && state_ == kConnected) {
      DR_LOG(kLevelError, "【DR】Idle time > 60s Close TCP");
      CloseConnection();
    }
    return;
  }
  idle_count_ = 0;
  // Accepts a connection the socket already reports, even if OnConnect has not moved the state
  // yet.
  if (socket_->Connected() && state_ != kConnected) state_ = kConnected;
  if (state_ == kConnecting) return;
  if (state_ == kClosed) {
    const int count = static_cast<int>(addresses_.size());
    // True after each full pass over the addresses: with three of them, at 3, 6 or 9 failures. The
    // resolved_ test lets the run after the wait go past this point; the failure count is still 3
    // then, and without the test the channel would wait again and again.
    if (connect_failures_ >= 1 && count > 0 && connect_failures_ % count == 0 && resolved_) {
      wait_ticks_ = Ticks(10000);
      resolved_ = false;  // the next attempt looks the addresses up again
      return;
    }
    if (wait_ticks_ >= 1) {
      --wait_ticks_;
      return;
    }
    // The failure count doubles as the address index, so each failure moves the next attempt to
    // the following address.
    if (!ConnectServer(connect_failures_)) {
      wait_ticks_ = Ticks(3000);
      ++connect_failures_;
    } else {
      state_ = kConnecting;
    }
    return;
  }
  if (!socket_->Connected()) CloseConnection();

  CItem item;
  uint64_t generation = 0;
  {
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    if (queue_.empty()) return;
    // Taken out of the queue so that the send runs without the lock and SendPacket is not held up.
    // Meanwhile a queue trim cannot drop this item.
    item = std::move(queue_.front());
    queue_.pop_front();
    generation = cache_generation_;
  }
  // Puts the item back in front; when the cache file was rewritten while
  // the item was out of the queue, it is written again with the item.
  auto put_back = [&] {
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    queue_.push_front(std::move(item));
    if (queue_.front().reliable && generation != cache_generation_) WriteCacheLocked();
  };
  const uint32_t remaining = item.length - item.sent;
  const long result = Send(item.data.get() + item.sent, remaining);
  if (result == static_cast<long>(remaining)) {
    resend_count_ = 0;
    // The record leaves the file only after the whole item was handed to the socket. If the
    // process ends before this, the item is loaded and sent again, so a reliable item may arrive
    // twice.
    if (item.reliable) {
      std::lock_guard<ZVCMutex> guard(queue_lock_);
      WriteCacheLocked();
    }
    return;
  }
  if (result > 0) {
    // The rest of the frame goes first on this connection; anything else
    // would break the server's framing.
    DR_LOG(kLevelInfo, "CZVDataReportNetThread Send nRet:%ld, item.dataLen:%d", result,
           static_cast<int>(item.length));
    resend_count_ = 0;
    // If 400 of 1000 bytes went out, the next run continues at byte 400 with 600 remaining.
    item.sent += static_cast<uint32_t>(result);
    put_back();
    return;
  }
  const int before = resend_count_++;
  const int max_resend = max_resend_times_.load();
  bool half_sent_dropped = false;
  const uint32_t length = item.length;
  // A limit of 0 means no limit. With a limit of 2 the item goes back after the first and second
  // failure and is dropped at the third.
  if (max_resend == 0 || before < max_resend) {
    put_back();
  } else {
    DR_LOG(kLevelError, "SendPacketsTask drop data nRet:%ld， mResendTimes:%d, mMaxResendTimes:%d", result,
           resend_count_, max_resend);
    resend_count_ = 0;
    // The server then holds part of a frame whose rest will never come, so the connection has to
    // be closed even if the error was a passing one.
    half_sent_dropped = item.sent > 0;
    if (item.reliable) {
      std::lock_guard<ZVCMutex> guard(queue_lock_);
      WriteCacheLocked();
    }
  }
  // These two results say nothing against the connection, so it stays open and the item is tried
  // again on the next run.
  if (result == kAsynSocketInterrupted || result == kAsynSocketWouldBlock) {
    if (half_sent_dropped) CloseConnection();
    return;
  }
  DR_LOG(kLevelError, "CZVDataReportNetThread Send item.dataLen:%d, nRet:%ld", static_cast<int>(length), result);
  // Comes after put_back, so a returned item is at the front again and has its sent count reset.
  // The raised failure count then picks the next address.
  CloseConnection();
  ++connect_failures_;
}

void DataReportTCPChannelImpl::ResolveAddresses() {
  addresses_.clear();
  const std::string domain = ZVGlobalEnvConfig::curEnvKibanaDomain();
  sockaddr_storage found[kMaxLookupAddresses];
  socklen_t lens[kMaxLookupAddresses];
  int count = static_cast<int>(kMaxLookupAddresses);
  if (!domain.empty() && zvf_nslookup(domain.c_str(), found, lens, &count) == 0) {
    for (int i = 0; i < count; ++i) {
      const std::string host = NumericHost(reinterpret_cast<const sockaddr*>(&found[i]), lens[i]);
      // Inserting at the front reverses the lookup order: results A and B become B, A. The
      // configured access addresses are appended after them and are therefore tried last.
      if (!host.empty()) addresses_.insert(addresses_.begin(), host);
    }
  }
  for (const std::string& access : ZVGlobalEnvConfig::curEnvKibanaAccessIP()) {
    addrinfo hints{};
    // Without a socket type getaddrinfo returns the same address once per type, which would fill
    // the list with repeats.
    hints.ai_socktype = SOCK_STREAM;
    // A numeric port, as the domain lookup uses: a minimal root has no
    // services database to look "http" up in, and the port is not used.
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(access.c_str(), "80", &hints, &list) != 0) continue;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      const std::string host = NumericHost(ai->ai_addr, ai->ai_addrlen);
      if (!host.empty()) addresses_.push_back(host);
    }
    freeaddrinfo(list);
  }
  resolved_ = true;
}

bool DataReportTCPChannelImpl::ConnectServer(int index) {
  if (socket_->Connected()) return true;
  if (!resolved_) ResolveAddresses();
  if (addresses_.empty()) {
    // An empty result is not kept, so the next attempt looks the addresses up again.
    resolved_ = false;
    return false;
  }
  // Wraps round the list: index 4 with three addresses picks slot 1.
  const int slot = index % static_cast<int>(addresses_.size());
  const std::string& ip = addresses_[static_cast<size_t>(slot)];
  // True means only that the attempt has begun; OnConnect brings the outcome.
  const bool started = socket_->Connect(ip, kDataReportPort, kDataReportConnectTimeoutMs);
  DR_LOG(kLevelInfo, "CZVDataReportNetThread do connect socketid:%d, tcp_connect_ip_index:%d, ip:%s, port:%d, bRet:%d",
         socket_->GetSocketFD(), slot, ip.c_str(), kDataReportPort, started ? 1 : 0);
  return started;
}

void DataReportTCPChannelImpl::OnConnect(long id, bool ok) {
  DR_LOG(kLevelInfo, "CZVDataReportNetThread OnConnect socketId:%ld, bSuccess:%d, mSocketStatus:%d", id, ok ? 1 : 0,
         state_);
  // A late answer to an attempt that was given up, for instance because the channel closed, must
  // not change the state.
  if (state_ != kConnecting) return;
  if (ok) {
    state_ = kConnected;
    // A new connection always starts on a whole frame.
    std::lock_guard<ZVCMutex> guard(queue_lock_);
    if (!queue_.empty()) queue_.front().sent = 0;
    return;
  }
  state_ = kClosed;
  wait_ticks_ = Ticks(3000);
  ++connect_failures_;
  // Started here because the answer can arrive between two runs, when PeriodRun is not there to
  // begin the wait.
  SleepThroughBackOff();
}

// Nothing to do: the rest of a half-sent item goes out with the next periodic run.
void DataReportTCPChannelImpl::OnSendEvent(long) {}

void DataReportTCPChannelImpl::OnRecvData(long, void* data, size_t len, const sockaddr_storage&) {
  std::lock_guard<ZVCMutex> guard(recv_lock_);
  // The length is capped at the largest int because append takes an int.
  ring_.append(static_cast<const uint8_t*>(data), static_cast<int>(std::min<size_t>(len, 0x7fffffff)));
}

void DataReportTCPChannelImpl::OnClose(long id, AsynSocketError) {
  DR_LOG(kLevelInfo, "CZVDataReportNetThread OnClose socketId:%ld", id);
  // No failure is counted and no wait is set, so the address index stays as it was for the next
  // attempt.
  state_ = kClosed;
  std::lock_guard<ZVCMutex> guard(queue_lock_);
  if (!queue_.empty()) queue_.front().sent = 0;
}

void DataReportTCPChannelImpl::RunSendTaskForTesting() {
  std::promise<void> done;
  auto future = done.get_future();
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  // Capturing the promise by reference works because the caller waits below until it is set, which
  // happens even if the channel is gone. Calling this on the looper thread would block for good.
  looper_->PostTask(ZV_FROM_HERE, [weak, &done] {
    if (auto self = weak.lock()) self->SendPacketsTask();
    done.set_value();
  });
  future.wait();
}

DataReportTCPChannelImpl::Snapshot DataReportTCPChannelImpl::SnapshotForTesting() {
  std::promise<Snapshot> promise;
  auto future = promise.get_future();
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  // Collected on the looper, so the values come from between two runs and fit together.
  looper_->PostTask(ZV_FROM_HERE, [weak, &promise] {
    Snapshot s;
    if (auto self = weak.lock()) {
      s.state = self->state_;
      s.connect_failures = self->connect_failures_;
      s.wait_ticks = self->wait_ticks_;
      s.resend_count = self->resend_count_;
      s.period_ms = self->period_task_id_ > 0 ? self->period_ms_ : 0;
      s.idle_limit = self->Ticks(60000);
      s.runs = self->runs_;
      s.addresses = self->addresses_;
      s.max_resend_times = self->max_resend_times_.load();
      s.send_interval = self->send_interval_.load();
      s.backing_off = self->backoff_task_id_ > 0;
      {
        std::lock_guard<ZVCMutex> state_guard(self->state_lock_);
        s.closing = self->closing_;
      }
      std::lock_guard<ZVCMutex> guard(self->queue_lock_);
      s.queued = self->queue_.size();
      s.dropped = self->dropped_;
      s.cache_bytes_written = self->cache_bytes_written_;
    }
    promise.set_value(std::move(s));
  });
  return future.get();
}

void DataReportTCPChannelImpl::SetSendHookForTesting(SendHook hook) {
  std::promise<void> done;
  auto future = done.get_future();
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  // Installed on the looper because Send reads the hook there without a lock.
  looper_->PostTask(ZV_FROM_HERE, [weak, &done, hook = std::move(hook)]() mutable {
    if (auto self = weak.lock()) self->send_hook_ = std::move(hook);
    done.set_value();
  });
  future.wait();
}

// ---- DataReportTCPChannel ----

DataReportTCPChannel::DataReportTCPChannel() = default;

DataReportTCPChannel* DataReportTCPChannel::GetInstance() {
  // Never destroyed: reports may come from threads that outlive main.
  static DataReportTCPChannel* instance = new DataReportTCPChannel();
  return instance;
}

std::shared_ptr<DataReportTCPChannelImpl> DataReportTCPChannel::impl() {
  // The channel is created on first use. Callers get their own shared pointer, so a call in
  // progress keeps its channel alive while ResetForTesting puts in another.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!impl_) impl_ = DataReportTCPChannelImpl::Create(DataReportTCPChannelImpl::Options());
  return impl_;
}

bool DataReportTCPChannel::SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) {
  return impl()->SendPacket(std::move(data), length, reliable);
}

int DataReportTCPChannel::RecvResponse(uint8_t* buffer, int count) { return impl()->RecvResponse(buffer, count); }

bool DataReportTCPChannel::CloseServer() { return impl()->CloseServer(); }

void DataReportTCPChannel::SetSendInterval(int ms) { impl()->SetSendInterval(ms); }

void DataReportTCPChannel::SetMaxResendTimes(int count) { impl()->SetMaxResendTimes(count); }

void DataReportTCPChannel::SetFileCache(const std::string& path) { impl()->SetFileCache(path); }

void DataReportTCPChannel::ResetForTesting(const DataReportTCPChannelImpl::Options& options) {
  std::shared_ptr<DataReportTCPChannelImpl> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(impl_);
    impl_ = DataReportTCPChannelImpl::Create(options);
  }
  // Released outside the mutex because the destructor stops the looper, and other callers should
  // not have to wait for that.
  old.reset();
}

std::shared_ptr<DataReportTCPChannelImpl> DataReportTCPChannel::ImplForTesting() { return impl(); }

}  // namespace zvmorvik::network
