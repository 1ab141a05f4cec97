// Building the key-point module's reports (end of stay, reenters, quality
// test), packing them, the send queue with its cache file and the HTTPS
// exchange. Every module method here runs under the module's mutex.
#include "telemetry/key_point_builder.h"

#include <cstring>
#include <random>

#include "base/buffer/zvc_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/ckivo_http_send_recv.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_records_envelope.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "telemetry/ping_report.h"
#include "telemetry/sso_packet.h"

// A macro rather than a function, so that the file, line and function logged are those of the
// caller.
#define KP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

using Lock = std::lock_guard<ZVCMutex>;

// A report carries at most this many reenters; sendReenterRoomReport splits a longer list over
// several reports.
constexpr size_t kReenterBatch = 5;
// Most packets pending before the oldest gives way to a new one.
constexpr size_t kMaxPendingPackets = 30;
// An unanswered request is given up after this long.
constexpr uint64_t kSendGiveUpMs = 70000;
// packetSSO restarts the packet sequence at 0 on reaching this value, so counting up from 0 the
// highest number sent is 0x7FFFFFFE.
constexpr uint32_t kSsoSeqWrap = 0x7FFFFFFF;
constexpr uint32_t kCacheGrain = 512;

user_info LocalUser(uint32_t role, uint64_t tinyId, const std::string& userId) {
  user_info info;
  info.set_role(role);
  info.set_tinyid(tinyId);
  info.set_identifier(userId);
  return info;
}

// An HTTP answer the server did not take: it is sent again later.
bool RetryableStatus(int status) { return status >= 500 || status == 429; }

}  // namespace

uint64_t KeyPointReportTimestampMs() { return zvf_getutctick(); }

// Takes one step of a generator seeded with the second, so the result depends on the time alone:
// second 1 gives 48271, second 2 gives 96542. Reports built within the same second share a number.
uint32_t KeyPointReportSeq(uint64_t wallSeconds) {
  std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(wallSeconds));
  return static_cast<uint32_t>(generator());
}

// Reenter reports are built first because they read the local user, scene and framework, which
// cleanAllInfo resets further down. The stay's own report is built only if entering the room both
// started and has an end time; otherwise its body is dropped. Either way the queue gets a push at
// the end, so packets left from earlier go out even when this stay adds none.
void ZVCKeyPointReportModule::sendEndReport() {
  sendReenterRoomReport();
  std::shared_ptr<KeyPointReqBody> body = body_;
  if (body && EnterStarted() && !body->msg_path_enter_room.has_uint64_end_time) {
    KP_LOG(kLevelWarn, "enter room not complete! discard key point report");
  } else if (body && EnterStarted()) {
    body->set_uint32_sdk_app_id(sdk_app_id_);
    if (!body->has_msg_user_info) {
      body->set_msg_user_info(LocalUser(local_role_, local_tiny_id_, local_user_id_));
    }
    // Identifier and tiny id are refreshed even when the user info was already there; a role set
    // earlier is kept.
    body->msg_user_info.set_identifier(local_user_id_);
    body->msg_user_info.set_tinyid(local_tiny_id_);
    prepareBasicInfo();
    // The failure is written as 0 into existing local statistics only; it does not create that
    // section by itself.
    if (hw_encode_failed_ && body->has_msg_local_statistics) {
      body->msg_local_statistics.set_uint32_video_hw_encode_succeed(0);
    }
    checkBlackScreenAndSilent(true);
    const uint64_t enterStart = body->msg_path_enter_room.uint64_start_time;
    for (path_recv_video& path : body->path_recv_video) path.set_uint64_start_enter_room_time(enterStart);
    for (path_recv_audio& path : body->path_recv_audio) path.set_uint64_start_enter_room_time(enterStart);
    for (int32_t code : error_codes_) body->add_error_code(code);
    body->set_uint32_acc_ip(acc_ip_);
    body->set_uint32_acc_port(acc_port_);
    const uint64_t timestamp = KeyPointReportTimestampMs();
    body->set_uint64_timestamp(timestamp);
    body->set_uint32_seq(KeyPointReportSeq(timestamp / 1000));
    ZVCopyOnWriteBuffer encoded;
    ZVCopyOnWriteBuffer envelope;
    if (!EncodeKeyPointRecord(*body, &encoded)) {
      KP_LOG(kLevelError, "keypoint report over %u bytes, dropped", kKeyPointReportMaxBytes);
      cleanAllInfo();
    } else {
      KP_LOG(kLevelInfo, "keypoint:%s", body->toString().c_str());
      // The envelope must be made before cleanAllInfo, since it carries local_tiny_id_, which is
      // zeroed there. Enqueue can follow the cleaning, because packing needs only the envelope,
      // sdk_app_id_ and the packet sequence, and those survive.
      const bool wrapped = EncodeEnvelope(kKeyPointContentBody, timestamp, body->uint32_seq, encoded,
                                          &envelope);
      cleanAllInfo();
      if (wrapped) Enqueue(envelope, true);
    }
  }
  body_.reset();
  sendCacheReport();
}

// Fills the basic section from the module's fields and from the averages the tables hold for the
// local user. It has to run before cleanAllInfo, which clears the tables and zeroes the tiny id
// used as their key.
void ZVCKeyPointReportModule::prepareBasicInfo() {
  KeyPointReqBody& body = EnsureBody();
  body.has_msg_basic_info = true;
  body.set_str_room_num(room_id_);
  basic_info& b = body.msg_basic_info;
  b.set_os_type(os_type_);
  b.set_os_version(os_version_);
  b.set_device_name(device_name_);
  b.set_sdk_version(sdk_version_);
  b.set_package_name(package_name_);
  b.set_framework(framework_);
  b.set_scene(scene_);
  b.set_joining_duration(joining_duration_);
  b.set_network_type(network_type_);
  const uint64_t me = local_tiny_id_;
  // A zero average leaves its field unset, so the report does not present a missing value as a
  // measured 0. The two loss values at the end bypass this helper, and a loss of 0 is therefore
  // reported.
  auto setIf = [](uint64_t value, auto setter) {
    if (value != 0) setter(static_cast<uint32_t>(value));
  };
  setIf(tables_.getAvgValue(me, 40001200), [&](uint32_t v) { b.set_avg_app_cpu(v); });
  setIf(tables_.getAvgValue(me, 40001300), [&](uint32_t v) { b.set_avg_sys_cpu(v); });
  setIf(tables_.getAvgValue(me, 4001700), [&](uint32_t v) { b.set_avg_rtt(v); });
  setIf(tables_.getMaxAvgValue(me, 4008000), [&](uint32_t v) { b.set_uint32_net_rtt_max_avg(v); });
  setIf(tables_.getAvgValue(me, 4001800), [&](uint32_t v) { b.set_avg_memory(v); });
  setIf(tables_.getAvgValue(me, 4005500), [&](uint32_t v) { b.set_avg_jitter(v); });
  setIf(tables_.getAvgValue(me, 4005600), [&](uint32_t v) { b.set_avg_gateway_rtt(v); });
  setIf(tables_.getMaxAvgValue(me, 4008600), [&](uint32_t v) { b.set_uint32_net_jitter_max_avg(v); });
  b.set_avg_up_loss(static_cast<uint32_t>(tables_.getAvgValue(me, 4001900)));
  b.set_uint32_net_up_loss_max_avg(static_cast<uint32_t>(tables_.getMaxAvgValue(me, 4008100)));
}

// Resets what belongs to one stay. The app id, room, device and network fields, the pending
// packets and the packet sequence are left alone, so a report already queued is still sent. Note
// that framework_ returns to 1, not 0.
void ZVCKeyPointReportModule::cleanAllInfo() {
  tables_.clearKeepingCaptureStates();
  body_.reset();
  background_tick_ = 0;
  in_background_ = false;
  error_codes_.clear();
  local_tiny_id_ = 0;
  local_role_ = 0;
  acc_ip_ = 0;
  acc_port_ = 0;
  scene_ = 0;
  joining_duration_ = 0;
  hw_decode_failed_ = false;
  hw_encode_failed_ = false;
  framework_ = 1;
  all_users_.clear();
  entry_users_.clear();
}

// Hands over a reenter still in progress, then reports the finished ones in batches. It only
// queues packets; sending starts when a caller reaches sendCacheReport.
void ZVCKeyPointReportModule::sendReenterRoomReport() {
  if (reenter_) {
    addPathReenterRoom(reenter_);
    reenter_.reset();
  }
  if (finished_reenters_.empty()) return;
  ReenterRoomKeyPointReqBody report;
  report.set_uint32_sdk_app_id(sdk_app_id_);
  report.set_msg_user_info(LocalUser(local_role_, local_tiny_id_, local_user_id_));
  basic_info b;
  b.set_sdk_version(sdk_version_);
  b.set_os_type(os_type_);
  b.set_device_name(device_name_);
  b.set_os_version(os_version_);
  b.set_package_name(package_name_);
  b.set_framework(framework_);
  b.set_scene(scene_);
  b.set_network_type(network_type_);
  report.set_msg_basic_info(b);
  // Twelve finished reenters give three reports, with 5, 5 and 2 paths. The report object is
  // reused, so the user and basic info stay while the paths, timestamp and sequence are set anew
  // for each batch.
  for (size_t first = 0; first < finished_reenters_.size(); first += kReenterBatch) {
    report.reenter_paths.clear();
    for (size_t i = first; i < finished_reenters_.size() && i < first + kReenterBatch; ++i) {
      report.add_reenter_paths(*finished_reenters_[i]);
    }
    const uint64_t timestamp = KeyPointReportTimestampMs();
    report.set_uint64_timestamp(timestamp);
    report.set_uint32_seq(KeyPointReportSeq(timestamp / 1000));
    ZVCopyOnWriteBuffer encoded;
    ZVCopyOnWriteBuffer envelope;
    if (!EncodeKeyPointRecord(report, &encoded)) {
      KP_LOG(kLevelError, "reenter report over %u bytes, dropped", kKeyPointReportMaxBytes);
      // Only this batch is lost; the following ones are still tried.
      continue;
    }
    KP_LOG(kLevelInfo, "ReenterRoom:%s", report.toString().c_str());
    if (EncodeEnvelope(kKeyPointContentReenter, timestamp, report.uint32_seq, encoded, &envelope)) {
      // The cache is not rewritten per batch, because one write after the loop covers them all.
      Enqueue(envelope, false);
    }
  }
  finished_reenters_.clear();
  writeEventsToFile();
}

// Completes the caller's body in place, then queues it. The lock is confined to the inner block,
// so it is released before sendCacheReport takes the same mutex. A report too large to encode
// returns early without starting a send.
void ZVCKeyPointReportModule::sendPingReport(QualityTestResultReqBody* body) {
  if (body == nullptr) return;
  {
    Lock lock(mutex_);
    body->set_uint32_sdk_app_id(sdk_app_id_);
    body->set_msg_user_info(LocalUser(local_role_, local_tiny_id_, local_user_id_));
    const uint64_t timestamp = KeyPointReportTimestampMs();
    body->set_uint64_timestamp(timestamp);
    body->set_uint32_seq(KeyPointReportSeq(timestamp / 1000));
    KeepPingReportForTesting(*body);
    ZVCopyOnWriteBuffer encoded;
    ZVCopyOnWriteBuffer envelope;
    if (!EncodeKeyPointRecord(*body, &encoded)) {
      KP_LOG(kLevelError, "quality test report over %u bytes, dropped", kKeyPointReportMaxBytes);
      return;
    }
    morvik::monitor::OnlineLog(2, body->toString().c_str(), "", 0, nullptr);
    if (EncodeEnvelope(kKeyPointContentQualityTest, timestamp, body->uint32_seq(), encoded,
                       &envelope)) {
      Enqueue(envelope, true);
    }
  }
  sendCacheReport();
}

// Wraps an encoded report as opaque bytes, with a content type telling the kinds of report apart.
// On false the caller must not queue the envelope.
bool ZVCKeyPointReportModule::EncodeEnvelope(uint32_t contentType, uint64_t timestamp, uint32_t seq,
                                             const ZVCopyOnWriteBuffer& body,
                                             ZVCopyOnWriteBuffer* envelope) {
  KeyPointReportReq req;
  req.uint32_sdk_app_id = sdk_app_id_;
  req.uint64_tinyid = local_tiny_id_;
  req.uint32_timestamp = static_cast<uint32_t>(timestamp);
  req.uint32_seq = seq;
  req.msg_report_content.uint32_content_type = contentType;
  req.msg_report_content.bytes_content = body;
  if (EncodeKeyPointRecord(req, envelope)) return true;
  KP_LOG(kLevelError, "report envelope over %u bytes, dropped", kKeyPointReportMaxBytes);
  return false;
}

// Appends the packed bytes to out, or leaves it untouched when packing fails; Enqueue takes an
// empty result as that failure. A sequence number is used up in both cases.
void ZVCKeyPointReportModule::packetSSO(const ZVCopyOnWriteBuffer& envelope, ZVCopyOnWriteBuffer& out) {
  SSOPacket packet;
  packet.uint32_seq = sso_seq_;
  sso_seq_ += 1;
  if (sso_seq_ == kSsoSeqWrap) sso_seq_ = 0;
  packet.uint32_app_id = sdk_app_id_;
  ZVCBuffer::uint32_to_bytes(sdk_app_id_, packet.id_block);
  packet.str2 = kSSOReportCommand;
  // The packet only borrows the envelope's bytes, so the envelope has to stay alive and unchanged
  // until packing is done.
  packet.body = envelope.cdata();
  packet.body_len = static_cast<uint32_t>(envelope.size());
  ZVCBuffer packed;
  if (CSZVCSSOPacket().packetSSOPacket(packet, packed) != 0) return;
  out.AppendData(packed.getBuffer(), packed.size());
}

void ZVCKeyPointReportModule::Enqueue(const ZVCopyOnWriteBuffer& envelope, bool rewriteCache) {
  ZVCopyOnWriteBuffer packet;
  packetSSO(envelope, packet);
  if (packet.empty()) return;
  // The packet in flight is held outside pending_, so it is neither counted here nor dropped to
  // make room.
  if (pending_.size() > kMaxPendingPackets) {
    KP_LOG(kLevelError, "SSO REPORT: too many report items(%d)", static_cast<int>(pending_.size()));
    pending_.pop_front();
  }
  pending_.push_back(packet);
  if (rewriteCache) writeEventsToFile();
}

// Rewrites the whole cache file from memory as records of a 4-byte length followed by the packet.
// Packets of 100 and 60 bytes take 104 + 64 = 168 bytes. Without an open file the queue lives in
// memory only.
void ZVCKeyPointReportModule::writeEventsToFile() {
  if (!cache_.is_open()) return;
  // The packet in flight is kept first, so a restart before its answer
  // sends it again.
  std::vector<const ZVCopyOnWriteBuffer*> packets;
  if (has_in_flight_) packets.push_back(&in_flight_);
  for (const ZVCopyOnWriteBuffer& p : pending_) packets.push_back(&p);
  size_t total = 0;
  for (const ZVCopyOnWriteBuffer* p : packets) total += p->size() + 4;
  if (cache_.size() < total) {
    KP_LOG(kLevelWarn, "SSO REPORT:mmap size(%d) is smaller than needed(%d). resize now!",
           static_cast<int>(cache_.size()), static_cast<int>(total));
    // Rounds up to a multiple of 512 that is strictly greater than the total: 1000 gives 1024, and
    // 512 gives 1024 as well. At least one zero byte therefore follows the last record after
    // growing.
    cache_.resize((total + kCacheGrain) / kCacheGrain * kCacheGrain);
    if (!cache_.is_open() || cache_.size() < total) {
      // With the file closed, later calls return at the first check and reporting goes on without
      // the cache.
      zvf_close_mmap_file(cache_);
      return;
    }
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(cache_.data());
  size_t offset = 0;
  for (const ZVCopyOnWriteBuffer* p : packets) {
    ZVCBuffer::uint32_to_bytes(static_cast<uint32_t>(p->size()), data + offset);
    if (p->size() != 0) std::memcpy(data + offset + 4, p->cdata(), p->size());
    offset += p->size() + 4;
  }
  // Clears what an earlier, longer queue left behind, so that delivered packets do not linger
  // after the last record. With no packets this zeroes the whole file.
  std::memset(data + offset, 0, cache_.size() - offset);
}

// Sends one packet at a time. A successful answer leads back here through onSendResultFor, which
// drains the queue packet by packet; after a failure the queue waits for the next call.
void ZVCKeyPointReportModule::sendCacheReport() {
  Lock lock(mutex_);
  ++fields_.cacheReportRequests;
  if (hold_sending_) return;
  const uint64_t now = zvf_gettickcount();
  if (send_busy_) {
    // The time-out is noticed only when this method is called again. For a request sent at tick
    // 10000, a call at 79999 still waits and one at 80000 gives it up.
    if (now - send_tick_ < kSendGiveUpMs) {
      KP_LOG(kLevelWarn, "SSO REPORT: sso req haven't response!");
      return;
    }
    KP_LOG(kLevelError, "SSO REPORT: send event timeout");
    // The abandoned packet goes first again; its late answer is stale.
    if (has_in_flight_) pending_.push_front(in_flight_);
    in_flight_.Clear();
    has_in_flight_ = false;
    send_busy_ = false;
    // If request 7 is abandoned, the id becomes 8 here and the resend below gets 9, so a late
    // answer carrying 7 no longer matches.
    ++request_id_;
  }
  if (pending_.empty()) return;
  // The packet stays in in_flight_ until its answer, so that a failure can put it back. The cache
  // needs no rewrite, since the in-flight packet is stored ahead of the pending ones and the order
  // is unchanged.
  in_flight_ = pending_.front();
  pending_.pop_front();
  has_in_flight_ = true;
  send_busy_ = true;
  send_tick_ = now;
  const uint64_t id = ++request_id_;
  if (!sender_) sender_ = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body = in_flight_;
  CKIVOHttpSendRecv::sendHttpsRequestWithStatus(
      sender_, body, ZVGlobalEnvConfig::curEnvKIVOEndReportUrl(),
      [this, id](int code, int status, ZVCopyOnWriteBuffer&, const std::map<std::string, std::string>&) {
        // A completed exchange can still be a refusal: 503 or 429 becomes a failure and the packet
        // is kept. Other statuses, such as 404, leave the code at 0, and the packet is removed as
        // finished.
        if (code == 0 && RetryableStatus(status)) {
          KP_LOG(kLevelWarn, "SSO REPORT: server answered %d", status);
          code = 1;
        }
        onSendResultFor(id, code);
      });
}

// Carries no request id, so the result is applied to whichever request is current at this moment.
void ZVCKeyPointReportModule::onSendResult(int32_t code, ZVCopyOnWriteBuffer response) {
  (void)response;  // the answer's body is not read
  uint64_t id = 0;
  {
    Lock lock(mutex_);
    id = request_id_;
  }
  onSendResultFor(id, code);
}

// Ends the current request. The inner block releases the lock before sendCacheReport locks again
// for the next packet.
void ZVCKeyPointReportModule::onSendResultFor(uint64_t requestId, int32_t code) {
  {
    Lock lock(mutex_);
    if (!send_busy_ || requestId != request_id_) {
      KP_LOG(kLevelInfo, "SSO REPORT: answer of an abandoned request ignored");
      return;
    }
    send_busy_ = false;
    send_tick_ = 0;
    if (code != 0) {
      // Going back to the front keeps the sending order. Returning without a new send avoids a
      // rapid loop of retries while the server cannot be reached.
      if (has_in_flight_) pending_.push_front(in_flight_);
      in_flight_.Clear();
      has_in_flight_ = false;
      // The report stays queued and goes again with the next send: an
      // unreachable report server costs the call nothing, so a warning.
      KP_LOG(kLevelWarn, "SSO REPORT: response timeout!");
      return;
    }
    in_flight_.Clear();
    has_in_flight_ = false;
    // Only now does the delivered packet leave the cache file; until this point a restart would
    // find it there.
    writeEventsToFile();
  }
  sendCacheReport();
}

// While held, sendCacheReport still counts the request but takes no packet. Releasing the hold
// sends nothing until the next call.
void ZVCKeyPointReportModule::holdSendingForTesting(bool hold) {
  Lock lock(mutex_);
  hold_sending_ = hold;
}

// Sets the number the next packet will carry. Starting at 0x7FFFFFFE lets a test see the following
// packet carry 0.
void ZVCKeyPointReportModule::setSsoSequenceForTesting(uint32_t next) {
  Lock lock(mutex_);
  sso_seq_ = next;
}

}  // namespace zvmorvik
