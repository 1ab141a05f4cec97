// Status collection (every 1000 ms) and the periodic status report that
// rides on the heartbeat tick. Everything runs on the work loop.
#include <map>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status_recorder.h"
#include "room/kivo_network_impl.h"
#include "telemetry/data_report_manager.h"
#include "transport/kivo_down_stream.h"
#include "transport/up_stream.h"

// Gathers traffic counters into the status module and recorder, and tells the service which
// streams flow locally and from each remote user. The report is counted in heartbeat ticks, and
// the service's answer to it can change that interval. Stream types are reduced to one mask per
// user; the local mask travels under kRoomLevelId. Shared lists are copied or reduced to masks
// under their mutexes, and the slower work follows once these are released.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// The decimal text of the largest uint64_t, used as the key for values that belong to no single
// remote user.
constexpr const char* kRoomLevelId = "18446744073709551615";
constexpr uint32_t kAudioMutedBit = 0x40;

// Folds a stream type into the report mask; a user with types 2 and 1 gets 1 | 8 = 9. Unknown
// types add nothing.
uint32_t MaskBitOf(int type) {
  switch (type) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 7:
      return 4;
    case 1:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

void KIVONetworkImpl::CollectStatus() {
  auto* recorder = ZVCStatusRecorder::sharedInstance();
  if (channel_) {
    uint32_t send = 0, recv = 0;
    uint64_t sent_bytes = 0, recv_bytes = 0;
    channel_->FlushStatistics(send, recv, sent_bytes, recv_bytes);
    status_module_.setIntStatus(12001, send);
    status_module_.setIntStatus(12004, static_cast<long long>(sent_bytes));
    recorder->setValue(kRoomLevelId, 16001, static_cast<long long>(recv));
    recorder->setValue(kRoomLevelId, 16004, static_cast<long long>(recv_bytes));
    const uint64_t audio_bytes = channel_->getAllSendAudioBytes();
    status_module_.setIntStatus(12006, static_cast<long long>(audio_bytes));
    // Whatever was sent and is not audio: 1000 bytes in all with 200 of audio gives 800.
    status_module_.setIntStatus(12007, static_cast<long long>(channel_->getAllSendBytes() - audio_bytes));
  }
  for (int type : {1, 2, 3, 7}) {
    if (auto up = UpStreamOf(type)) up->FreshStatisticInfo();
  }
  // Both lists are copied, each under its own mutex, so the two locks are never nested here and
  // the stream calls below run without either.
  std::map<_StreamAccount, _DownStreamInfo> streams;
  std::vector<_UserInfo> users;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    streams = down_streams_;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
    users = members_;
  }
  for (const _UserInfo& user : users) {
    int expected_sum = 0, received_sum = 0;
    uint64_t audio_bytes = 0, video_bytes = 0;
    for (int type : {1, 2, 3, 7}) {
      auto it = streams.find(_StreamAccount{user.tinyId, static_cast<uint16_t>(type)});
      if (it == streams.end() || !it->second.stream) continue;
      KIVODownStream& stream = *it->second.stream;
      stream.FreshStatisticInfo();
      int received = 0, expected = 0;
      if (type == 1) {
        stream.GetAudioPkgRecvInfo(received, expected);
        audio_bytes += stream.GetTotalRecvBytes();
      } else {
        stream.GetVideoPkgRecvInfo(received, expected);
        video_bytes += stream.GetTotalRecvBytes();
      }
      expected_sum += expected;
      received_sum += received;
    }
    // Loss is summed over all of the user's streams, in whole percent, cut and not rounded: 3
    // expected and 2 received gives 33. It stays 0 when nothing was expected, which also avoids
    // dividing by zero.
    int loss = 0;
    if (expected_sum >= 1) {
      loss = static_cast<int>(static_cast<float>(expected_sum - received_sum) * 100.0f /
                              static_cast<float>(expected_sum));
      if (expected_sum < received_sum) {
        ROOM_LOG(kLevelError, "DataReport Error: downLoss(totalNeedPkgs=%d, totalRecvPkgs=%d)", expected_sum,
                 received_sum);
      }
    }
    // Users without a text id are recorded under the decimal form of tinyId.
    const std::string id = user.strTinyId.empty() ? std::to_string(user.tinyId) : user.strTinyId;
    recorder->setValue(id.c_str(), 16006, static_cast<long long>(audio_bytes));
    recorder->setValue(id.c_str(), 16005, static_cast<long long>(video_bytes));
    recorder->setValue(id.c_str(), 16002, static_cast<long long>(loss));
  }
}

void KIVONetworkImpl::DoDataReport(bool force) {
  ++report_tick_count_;
  // Counts ticks up to the interval. A forced report goes out early but does not reset the count,
  // so the regular one keeps its time.
  if (report_tick_count_ < status_report_interval_ && !force) return;

  uint32_t local_mask = 0;
  for (int type : {2, 3, 7, 1}) {
    if (UpStreamOf(type)) local_mask |= MaskBitOf(type);
  }
  std::map<std::string, uint32_t> remote;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    const bool crowded = down_streams_.size() >= 17;
    for (const auto& [account, info] : down_streams_) {
      // The entry is created before the checks below, so a user whose streams are all skipped is
      // still reported, with mask 0.
      uint32_t& mask = remote[std::to_string(account.tinyId)];
      if (!info.stream) continue;
      // From 17 down streams on, muted audio is left out of the masks; with 16 it is still
      // included.
      if (account.streamType == 1 && crowded && (info.state & kAudioMutedBit) != 0) continue;
      mask |= MaskBitOf(account.streamType);
    }
  }
  auto* manager = KivoDataReportManager::getInstance();
  const uint32_t room_number = enter_param_.roomId;
  const std::string room_text = GetStrRoomId();
  const std::string user_id = local_account_.userId;
  const uint64_t tiny_id = local_tiny_id_.load();
  if (signaling_) {
    std::map<std::string, uint32_t> masks = remote;
    // The local mask goes into a copy, because remote is walked again below and must hold remote
    // users only.
    masks[kRoomLevelId] = local_mask;
    signaling_->requestStatusReport(
        manager->collectUpStreamStatusReport(masks, room_number, room_text, user_id, tiny_id));
  }
  std::map<std::string, uint32_t> batch;
  auto flush = [&] {
    size_t down_streams = 0;
    const JQ_StatusReport report =
        manager->collectDownStreamStatusReport(batch, room_number, room_text, user_id, tiny_id, &down_streams);
    // A batch in which the manager counted no down stream is not sent, but it is still cleared for
    // the next users.
    if (down_streams > 0 && signaling_) signaling_->requestStatusReport(report);
    batch.clear();
  };
  size_t taken = 0;
  for (const auto& [key, mask] : remote) {
    // The cap counts users, not streams. The map is ordered by id text, so "10" comes before "9"
    // and the users beyond the cap are the last in that order.
    if (taken++ >= kMaxDownReportUsers) break;
    batch[key] = mask;
    if (batch.size() == kDownReportBatch) flush();
  }
  // Sends the remainder that did not fill a whole batch.
  if (!batch.empty()) flush();
  if (report_tick_count_ >= status_report_interval_) report_tick_count_ = 0;
}

void KIVONetworkImpl::onRequestStatusReport(int32_t code, const std::string&, const JQ_StatusReportRes* res) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: onRequestStatusReport ret:%d", code);
  uint32_t seconds = 0;
  if (res == nullptr || !res->get_report_interval(seconds)) return;
  // Widened before multiplying, so a large number of seconds cannot overflow 32 bits. The interval
  // is kept in ticks of 500 ms: 2 seconds become 4 ticks. An answer of 0 seconds keeps the current
  // interval.
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  if (ms >= 500 && ms / 500 != status_report_interval_) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: status report interval %llu ticks", static_cast<unsigned long long>(ms / 500));
    status_report_interval_ = ms / 500;
  }
}

void KIVONetworkImpl::CheckIfCollectUpStreamsStatus() {
  bool any = false;
  for (int type : {1, 2, 3, 7}) any = any || UpStreamOf(type) != nullptr;
  // Acts only when the presence of up streams changes, so the id is set once when the first stream
  // appears and cleared once when the last has gone.
  if (any && collect_up_status_ == 0) {
    collect_up_status_ = 1;
    status_module_.setID(kRoomLevelId);
  } else if (!any && collect_up_status_ != 0) {
    collect_up_status_ = 0;
    status_module_.clearID();
  }
}

void KIVONetworkImpl::onRequestSendMonitorInfo(int32_t code, const std::string&) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: request monitor info ret:%d", code);
}

}  // namespace zvmorvik
