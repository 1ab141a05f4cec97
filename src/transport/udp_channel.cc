/*
 * Carries datagrams between one UDP socket and a weakly held delegate, sealing bodies on the way
 * out and opening them on the way in. Send picks a destination, revives or replaces the socket if
 * needed, seals through EncryptBuff and writes; OnRecvData counts what arrives and
 * RecvBuffInternal parses, opens and dispatches it by kind. Both directions take a snapshot of
 * key, tag length and ciphers, so a key change never waits for a datagram in work. Start must run
 * before traffic flows, because it attaches the socket callback and clears the closed mark that
 * makes Send return at once.
 */
#include "transport/udp_channel.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/log/zvc_log.h"
#include "signaling/crypto/aes_crypto.h"
#include "base/time/zvc_time.h"
#include "transport/packet_info.h"
#include "transport/udp_channel_crypto.h"

// A macro rather than a function, so that file, line and function name are those of the calling
// place.
#define CHANNEL_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Spare capacity of a received datagram's copy (room to grow in place).
constexpr size_t kRecvSpare = 50;
// Pacing of the lines about received datagrams that fail to open: a peer
// must not be able to flood the log.
constexpr uint64_t kRecvDropLogIntervalMs = 1000;

// One stamp for every channel of the process.
std::atomic<uint64_t> g_last_drop_log_ms{0};

// Port in host order. 0 also stands for an address of another family, and Send relies on that to
// tell a usable destination from an unset one.
uint16_t PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

// Numeric address for log lines; a family other than the two handled leaves the text empty.
std::string HostOf(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));
  }
  return text;
}

}  // namespace

// Rate since the stored reading: bytes times 8 bits times 1000 ms, over the elapsed ms. From 1000
// bytes at 5000 ms to 3500 bytes at 7000 ms gives 2500 * 8000 / 2000 = 10000 bit/s. The time check
// comes first and keeps the divisor above zero.
uint64_t KIVOUDPChannel::_RateCalc::rate(uint64_t current, bool store, uint64_t now_ms) {
  if (now_ms <= last_time) return 0;
  // A counter that has not grown, or was zeroed by Start, gives no rate. The reset also keeps the
  // unsigned subtraction below from wrapping.
  if (current <= last_count) {
    reset();
    return 0;
  }
  const double bits = static_cast<double>(current - last_count) * 8000.0;
  const uint64_t r = static_cast<uint64_t>(bits / static_cast<double>(now_ms - last_time));
  // Without `store` this is a peek that leaves the interval running. The first reading after a
  // reset is stored in either case, to have a starting point for the next one.
  if (last_time != 0 && !store) return r;
  last_time = now_ms;
  last_count = current;
  return r;
}

// The callback is not attached here: weak_from_this() is still empty inside a constructor, so
// Start does it once a shared_ptr owns the channel.
KIVOUDPChannel::KIVOUDPChannel(std::weak_ptr<ZVCIOLooper> looper, bool noProxy)
    : looper_(std::move(looper)),
      no_proxy_(noProxy),
      key_lock_(morvik::basic::RWLockWrapper::CreateRWLock()) {
  socket_ = NewSocket();
}

KIVOUDPChannel::~KIVOUDPChannel() {
  CloseInternal(1);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  closed_ = true;
  socket_.reset();
}

// Uses the current `family_`, so a caller that changes the family must do so before asking for a
// new socket.
std::shared_ptr<network::AsynSocketInterface> KIVOUDPChannel::NewSocket() {
  return network::AsynSocketInterface::CreateSocket(network::UDP, family_, looper_, no_proxy_);
}

uint64_t KIVOUDPChannel::Now() const { return clock_ ? clock_() : zvf_gettickcount(); }

void KIVOUDPChannel::SetClockForTesting(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

void KIVOUDPChannel::SetDelegate(std::weak_ptr<Delegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

void KIVOUDPChannel::SetDefaultToAddr(const sockaddr_storage& addr) {
  {
    std::lock_guard<std::mutex> lock(default_mutex_);
    // Cleared first, so an address of another family leaves port 0 behind, which Send treats as no
    // destination.
    std::memset(&default_to_, 0, sizeof(default_to_));
    if (addr.ss_family == AF_INET) {
      std::memcpy(&default_to_, &addr, sizeof(sockaddr_in));
    } else if (addr.ss_family == AF_INET6) {
      std::memcpy(&default_to_, &addr, sizeof(sockaddr_in6));
    }
  }
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: set default sendto addr:%s:%d", HostOf(addr).c_str(),
              PortOf(addr));
}

void KIVOUDPChannel::SetEncrypt(bool encrypt) {
  encrypt_ = encrypt;
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: set encrypt %d", encrypt ? 1 : 0);
}

// Two ciphers with a mutex each, so that sending and receiving threads do not wait for one
// another.
struct KIVOUDPChannel::KeyCiphers {
  KeyCiphers(const ZVCopyOnWriteBuffer& key, uint32_t tagLength)
      : seal(key, kAESModeGCM, kAESKey128, tagLength), open(key, kAESModeGCM, kAESKey128, tagLength) {}
  std::mutex seal_mutex;
  ZVCAes seal;
  std::mutex open_mutex;
  ZVCAes open;
};

void KIVOUDPChannel::SetEncryptParam(const ZVCopyOnWriteBuffer& key, uint32_t tagLength) {
  // Built before the lock is taken, so datagrams in work are not held up by key setup. An empty
  // key or zero tag length leaves it null, which ProtectionKey reports as no protection.
  std::shared_ptr<KeyCiphers> ciphers;
  if (!key.empty() && tagLength != 0) ciphers = std::make_shared<KeyCiphers>(key, tagLength);
  key_lock_->AcquireLockExclusive();
  key_ = key;
  tag_length_ = tagLength;
  // After the swap the old ciphers are released when this function returns, outside the lock, or
  // later by a datagram that still holds them.
  ciphers_.swap(ciphers);
  key_lock_->ReleaseLockExclusive();
}

// Key, tag length and ciphers are copied under one shared lock, so they belong to the same
// SetEncryptParam call. The caller then works on its copies without the lock.
bool KIVOUDPChannel::ProtectionKey(ZVCopyOnWriteBuffer* key, uint32_t* tagLength,
                                   std::shared_ptr<KeyCiphers>* ciphers) {
  if (!encrypt_) return false;
  key_lock_->AcquireLockShared();
  *key = key_;
  *tagLength = tag_length_;
  *ciphers = ciphers_;
  key_lock_->ReleaseLockShared();
  return !key->empty() && *tagLength != 0 && *ciphers != nullptr;
}

void KIVOUDPChannel::ReportStatus(Status status, Error error) {
  std::shared_ptr<Delegate> delegate;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // Turned into a strong reference under the lock but called after it, so the delegate stays
    // alive during the call and may itself call SetDelegate without deadlock.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->OnStatus(status, error);
}

void KIVOUDPChannel::Start() {
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: Start");
  // Counters and calculators are cleared together; a calculator left with an old, higher count
  // would answer 0 on its next reading.
  sent_bytes_ = 0;
  recv_bytes_ = 0;
  sent_signal_bytes_ = 0;
  recv_signal_bytes_ = 0;
  sent_audio_bytes_ = 0;
  {
    std::lock_guard<std::mutex> lock(rate_mutex_);
    send_all_calc_.reset();
    recv_all_calc_.reset();
    send_signal_calc_.reset();
    recv_signal_calc_.reset();
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  closed_ = false;
  status_ = kStatusConnecting;
  if (!socket_) socket_ = NewSocket();
  socket_->SetAsynSocketCallback(weak_from_this());
  // Reported before the socket opens: a datagram socket reports its connect
  // at once, inside Connect.
  ReportStatus(kStatusConnecting, 0);
  socket_->Connect(std::string(), 0, 0);
}

// Replaces the socket with one of the current family. Send calls this with `mutex_` already held,
// which works because the mutex is recursive. It leaves `closed_` as it is and reports no
// connecting status itself.
void KIVOUDPChannel::RestartSocket() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (socket_) socket_->Close();
  status_ = kStatusConnecting;
  socket_ = NewSocket();
  socket_->SetAsynSocketCallback(weak_from_this());
  socket_->Connect(std::string(), 0, 0);
}

// Leaves `closed_` alone: after a send error or a socket close, a later Send may reconnect, while
// after Close() it may not. The report goes out after this function's lock is released.
void KIVOUDPChannel::CloseInternal(Error error) {
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: CloseInternal err:%d", error);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (socket_) socket_->Close();
    status_ = kStatusDisconnected;
  }
  ReportStatus(kStatusDisconnected, error);
}

void KIVOUDPChannel::Close() {
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: Close");
  {
    // Marked first, so that a concurrent Send cannot reconnect in between.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closed_ = true;
  }
  CloseInternal(1);
}

bool KIVOUDPChannel::IsFDClosed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tells whether the owner closed the channel; a socket lost to an error shows in status()
  // instead.
  return closed_;
}

KIVOUDPChannel::Status KIVOUDPChannel::status() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return status_;
}

void KIVOUDPChannel::Send(ZVCopyOnWriteBuffer buffer, uint32_t id, const sockaddr_storage* to) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) return;
  }
  sockaddr_storage dest{};
  if (to != nullptr && PortOf(*to) != 0) {
    dest = *to;
  } else {
    std::lock_guard<std::mutex> lock(default_mutex_);
    dest = default_to_;
  }
  if (PortOf(dest) == 0) {
    CHANNEL_LOG(kLevelError, "KIVOUDPChannel::Send failed without sockaddr");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A socket serves one address family, so a destination of the other one needs a new socket.
    // Only AF_INET and AF_INET6 get this far, as PortOf gives 0 for the rest.
    if (dest.ss_family != family_) {
      family_ = static_cast<uint8_t>(dest.ss_family);
      RestartSocket();
    }
    if (status_ == kStatusDisconnected && socket_) {
      const uint64_t now = Now();
      // At most one reconnect per 4000 ms: after one at 10000, a Send at 13999 drops its datagram
      // here and one at 14000 tries again.
      if (now - last_reconnect_ms_ < kReconnectIntervalMs) return;
      last_reconnect_ms_ = now;
      if (!closed_) {
        CHANNEL_LOG(kLevelError, "KIVOUDPChannel: socket reconnect");
        status_ = kStatusConnecting;
        ReportStatus(kStatusConnecting, 0);
        socket_->Connect(std::string(), 0, 0);
      }
    }
    if (socket_ && !socket_->Connected()) {
      const uint64_t now = Now();
      uint64_t last = g_last_drop_log_ms.load();
      // The stamp is shared by all channels, and the exchange lets just one of several competing
      // threads write the line. The datagram is dropped whether or not it is logged.
      if (now - last >= kDropLogIntervalMs && g_last_drop_log_ms.compare_exchange_strong(last, now)) {
        CHANNEL_LOG(kLevelError, "KIVOUDPChannel: Send drop packet |id:%u|ip:%s|port:%d", id,
                    HostOf(dest).c_str(), PortOf(dest));
      }
      return;
    }
  }
  // Sealing runs outside `mutex_`, so cipher work does not block the socket's other users.
  if (!EncryptBuff(buffer, id)) return;
  // The size after sealing: 100 bytes with a 16-byte tag count as 100 + 16 + 28 = 144. Counted
  // before the write, so a failed write is included.
  const size_t counted = buffer.size() + kDatagramOverhead;
  sent_bytes_ += counted;
  send_rate_.Update(counted, static_cast<int64_t>(Now()));

  long ret = 0;
  {
    // The socket is not thread-safe: every use is serialised here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!socket_) return;
    ret = socket_->SendData(buffer.cdata(), buffer.size(), reinterpret_cast<const sockaddr*>(&dest));
  }
  // Results at or below this code close the socket; other results leave it open.
  if (ret <= network::kAsynSocketOtherError) {
    CHANNEL_LOG(kLevelError, "KIVOUDPChannel: Send packet error |id:%u|ip:%s|port:%d|nRet:%ld|", id,
                HostOf(dest).c_str(), PortOf(dest), ret);
    CloseInternal(1);
  }
}

bool KIVOUDPChannel::EncryptBuff(ZVCopyOnWriteBuffer& buffer, uint32_t id) {
  ZVCopyOnWriteBuffer key;
  uint32_t tag_length = 0;
  std::shared_ptr<KeyCiphers> ciphers;
  // Without protection the buffer goes out unchanged, and it is parsed only to feed the signaling
  // and audio counters.
  if (!ProtectionKey(&key, &tag_length, &ciphers)) {
    // Counted as a sealed datagram would be, so that the audio byte count
    // does not depend on the protection switch.
    KivoStreamType stream_type = KivoStreamTypeNone;
    const int kind = ParsePacketInfo(buffer, nullptr, nullptr, nullptr, &stream_type);
    if (kind == kPacketSignaling) sent_signal_bytes_ += buffer.size() + kDatagramOverhead;
    if ((kind == kPacketUDTv2 || kind == kPacketUDTv3) && stream_type == KivoStreamTypeAudio) {
      sent_audio_bytes_ += buffer.size() + kDatagramOverhead;
    }
    return true;
  }
  const size_t plain_size = buffer.size();
  DatagramInfo info;
  DatagramCryptoResult result;
  {
    // A cipher serves one thread at a time; the shared_ptr copy keeps it alive if the key changes
    // meanwhile.
    std::lock_guard<std::mutex> lock(ciphers->seal_mutex);
    result = SealDatagram(buffer, key, tag_length, &info, &ciphers->seal);
  }
  // With protection on, a packet of unknown kind is refused rather than sent unsealed. The next
  // check refuses one with an empty body as well.
  if (result == DatagramCryptoResult::kUnknownKind) {
    CHANNEL_LOG(kLevelError, "KIVOUDPChannel: encrypt unknown[%d] pkt", 0);
    return false;
  }
  if (result != DatagramCryptoResult::kOk) {
    CHANNEL_LOG(kLevelError,
                "KIVOUDPChannel: encrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data failed!! id:%u",
                info.kind, static_cast<unsigned>(plain_size), info.body_length, info.body_offset, id);
    return false;
  }
  const uint64_t counted = buffer.size() + kDatagramOverhead;
  if (info.kind == kPacketSignaling) sent_signal_bytes_ += counted;
  if (info.kind != kPacketSignaling && info.stream_type == KivoStreamTypeAudio) {
    sent_audio_bytes_ += counted;
  }
  return true;
}

void KIVOUDPChannel::OnConnect(long id, bool ok) {
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel OnConnect |fid:%ld|bSuccess:%d|", id, ok ? 1 : 0);
  Status status;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    status_ = ok ? kStatusConnected : kStatusDisconnected;
    // Copied under the lock, so the report carries this event's result even if another thread
    // changes the status right after.
    status = status_;
  }
  ReportStatus(status, 0);
}

void KIVOUDPChannel::OnSendEvent(long) {}

void KIVOUDPChannel::OnClose(long id, network::AsynSocketError error) {
  CHANNEL_LOG(kLevelInfo, "KIVOUDPChannel: OnClose |fid:%ld|socketId:%d|", id, static_cast<int>(error));
  CloseInternal(error == network::kAsynSocketReset ? 4 : 1);
}

void KIVOUDPChannel::OnRecvData(long, void* data, size_t len, const sockaddr_storage& from) {
  if (len < 1 || data == nullptr) return;
  const uint64_t now = Now();
  // Counted before opening, so datagrams that are dropped later are part of the received totals.
  recv_bytes_ += len + kDatagramOverhead;
  recv_rate_.Update(len + kDatagramOverhead, static_cast<int64_t>(now));
  RecvBuffInternal(ZVCopyOnWriteBuffer(data, len, len + kRecvSpare), from, now);
}

void KIVOUDPChannel::RecvBuffInternal(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from,
                                      uint64_t recvMs) {
  DatagramInfo info;
  // Parsed while still sealed: the head is in the clear, and opening needs the body's offset and
  // length from it.
  info.kind = ParsePacketInfo(buffer, &info.body_length, &info.body_offset, &info.tinyid,
                              &info.stream_type);
  if (info.kind == kPacketSignaling) recv_signal_bytes_ += buffer.size() + kDatagramOverhead;

  ZVCopyOnWriteBuffer key;
  uint32_t tag_length = 0;
  std::shared_ptr<KeyCiphers> ciphers;
  // An unknown kind has no body to locate, so it skips opening and reaches OnRecv as it came.
  if (info.kind != kPacketUnknown && ProtectionKey(&key, &tag_length, &ciphers)) {
    const size_t size = buffer.size();
    DatagramCryptoResult result;
    {
      std::lock_guard<std::mutex> lock(ciphers->open_mutex);
      result = OpenDatagram(buffer, info, key, tag_length, &ciphers->open);
    }
    bool drop = false;
    if (result == DatagramCryptoResult::kUnsealedEmpty) {
      // Nothing sealed can be empty; only an error answer may come so.
      drop = !IsUnsealedErrorAnswer(buffer, info);
    } else if (result != DatagramCryptoResult::kOk) {
      drop = true;
    }
    if (drop) {
      const uint64_t now = Now();
      uint64_t last = last_recv_drop_log_ms_.load();
      // Every drop is counted, but a line appears at most once per 1000 ms and takes the count
      // back to zero. If 499 drops follow a logged one within that second, the next drop after it
      // logs dropped:500.
      ++recv_drops_since_log_;
      if (now - last >= kRecvDropLogIntervalMs &&
          last_recv_drop_log_ms_.compare_exchange_strong(last, now)) {
        CHANNEL_LOG(kLevelError,
                    "KIVOUDPChannel: decrypt packet[%d] size[%u] bodyLen[%u] bodyOffset[%u] data failed!! "
                    "from:%s:%d dropped:%u",
                    info.kind, static_cast<unsigned>(size), info.body_length, info.body_offset,
                    HostOf(from).c_str(), PortOf(from), recv_drops_since_log_.exchange(0));
      }
      return;
    }
  }

  std::shared_ptr<Delegate> delegate;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  // `info` dates from before opening, so its body length still includes the tag; only kind, tiny
  // id and stream type are passed on from here.
  switch (info.kind) {
    case kPacketSignaling:
      delegate->OnRecvPb(std::move(buffer), from, recvMs);
      break;
    case kPacketUDTv2:
    case kPacketUDTv3:
      delegate->OnRecvUDT(std::move(buffer), from, info.tinyid, info.stream_type, recvMs);
      break;
    default:
      delegate->OnRecv(std::move(buffer), from, recvMs);
      break;
  }
}

// Kind 1 reads the sliding window and ignores `store`. The others share one calculator per kind
// among all callers, so a storing call shortens the interval the next caller sees.
uint64_t KIVOUDPChannel::getSendRate(int kind, bool store) {
  const uint64_t now = Now();
  if (kind == 1) return send_rate_.Rate(static_cast<int64_t>(now));
  std::lock_guard<std::mutex> lock(rate_mutex_);
  if (kind == 2) return send_signal_calc_.rate(sent_signal_bytes_, store, now);
  return send_all_calc_.rate(sent_bytes_, store, now);
}

uint64_t KIVOUDPChannel::getRecvRate(int kind, bool store) {
  const uint64_t now = Now();
  if (kind == 1) return recv_rate_.Rate(static_cast<int64_t>(now));
  std::lock_guard<std::mutex> lock(rate_mutex_);
  if (kind == 2) return recv_signal_calc_.rate(recv_signal_bytes_, store, now);
  return recv_all_calc_.rate(recv_bytes_, store, now);
}

void KIVOUDPChannel::FlushStatistics(uint32_t& sendKbps, uint32_t& recvKbps, uint64_t& sentBytes,
                                     uint64_t& recvBytes) {
  const uint64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(rate_mutex_);
    // Stores its readings, so each flush covers the time since the last stored one, including
    // those stored by the rate getters. The shift divides by 1024: 2048000 bit/s gives 2000.
    sendKbps = static_cast<uint32_t>(send_all_calc_.rate(sent_bytes_, true, now) >> 10);
    recvKbps = static_cast<uint32_t>(recv_all_calc_.rate(recv_bytes_, true, now) >> 10);
  }
  sentBytes = sent_bytes_;
  recvBytes = recv_bytes_;
}

}  // namespace zvmorvik
