// Holding the room: the 500 ms heartbeat tick, its answer (RTT fan-out,
// upstream loss, loss windows, send statistics), the network grade and the
// overload switch to high-performance mode. Everything runs on the work loop.
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_time.h"
#include "net/ping/ping_tool.h"
#include "room/kivo_network_impl.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "transport/bbr_bandwidth_est.h"
#include "transport/kivo_down_stream.h"
#include "transport/qos/kivo_qos.h"
#include "transport/up_stream.h"

// Drives the periodic tick that keeps the room alive on the work loop. A tick grades the network,
// counts missing answers, gathers bitrates, packet counts and load into one request and hands it
// to the signaling. The answer comes back through onRequestHeartBeat, which clears the miss count,
// spreads the RTT and refreshes the loss and send statistics that the next grade reads. When
// answers stay away too long, the tick turns into a retry of the room entry instead of another
// request. Sustained overload seen on the tick switches the down streams to cheaper playback.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Shared id under which the helpers below and the events in this code file their room-wide values.
constexpr const char* kRoomLevelId = "18446744073709551615";
constexpr uint32_t kNoParam = 0xFFFFFFFFu;

// A type of 0 reads the bare key; other types are first combined with the key by MakeKey, so one
// key can hold a separate value for each stream type.
long long RoomInt(int key, int type = 0) {
  const int full = type == 0 ? key : ZVCStatusRecorder::MakeKey(key, type);
  return ZVCStatusRecorder::sharedInstance()->getIntValue(kRoomLevelId, full);
}

double RoomDouble(int key, int type) {
  return ZVCStatusRecorder::sharedInstance()->getDoubleValue(kRoomLevelId, ZVCStatusRecorder::MakeKey(key, type));
}

void SetRoomInt(int key, long long value) {
  ZVCStatusRecorder::sharedInstance()->setValue(kRoomLevelId, key, value);
}

}  // namespace

// Stops the old task first, so a second call replaces the running heartbeat instead of leaving two
// ticking. Value 12005 restarts at the best grade, 1, until the first tick computes a real one.
void KIVONetworkImpl::StartHeartBeat() {
  StopHeartBeat();
  SetRoomInt(12005, 1);
  const int id = RepeatOnWork(kHeartBeatPeriodMs, [](KIVONetworkImpl& self) { self.HeartBeatTick(); });
  // A task id of 0 means "no task" throughout this class, so a failed or negative id is stored as
  // 0 and StopHeartBeat will not try to cancel it.
  heartbeat_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
}

void KIVONetworkImpl::StopHeartBeat() {
  if (heartbeat_task_id_ != 0) work_looper_->CancelPeriodTask(static_cast<int>(heartbeat_task_id_));
  heartbeat_task_id_ = 0;
  heartbeat_miss_count_ = 0;
}

void KIVONetworkImpl::HeartBeatTick() {
  DoHeartBeat();
  KeepSenderSequenceBlocks();
  // The state is read after DoHeartBeat, so a change made there by the timeout path already counts
  // on this tick.
  if (state_ == Statu_InRoom) DoDataReport(false);
  CheckRequestVideoSeat();
  CheckRequestVideoTimeout();
}

// The grade is refreshed in every state, but misses are counted and a request is sent only while
// in the room.
void KIVONetworkImpl::DoHeartBeat() {
  CheckNetworkQuality();
  if (state_ != Statu_InRoom) return;

  const uint64_t now = zvf_gettickcount();
  // A tick with a fresh enough answer leaves the counter as it is; the reset comes from a good
  // answer in onRequestHeartBeat. The limit therefore counts stale ticks since the last good
  // answer.
  if (now > last_answer_ms_ + kHeartBeatFreshMs) ++heartbeat_miss_count_;
  if (heartbeat_miss_count_ >= heartbeat_miss_limit_) {
    morvik::monitor::OnlineLog(4, "KIVONetwork: HeartBeat timeout", "", 0, nullptr);
    ROOM_LOG(kLevelError, "KIVONetwork: HeartBeat timeout");
    ZVCEventRecorderProxy::addEventMsg(kRoomLevelId, 5005, kNoParam, kNoParam, "", 0);
    // Cleared before the retry so that the next stay in the room starts with its full allowance of
    // misses.
    heartbeat_miss_count_ = 0;
    if (auto delegate = LockDelegate()) delegate->onConnectionLost();
    // 6 lies outside the 1 to 5 that calcNetworkQuality returns, so readers of 12005 can tell a
    // lost connection from a merely bad network. The next CheckNetworkQuality overwrites it.
    SetRoomInt(12005, 6);
    ZVCKeyPointReportModule::getInstance()->setErrorCode(5005);
    if (enter_param_.reenterReason == 1) enter_param_.reenterReason = 4;
    StepToRetry(kHeartBeatRetryMs);
    if (ping_tool_) ping_tool_->SignalTimeOut();
    return;
  }

  // Video reports: big, small, sub.
  std::vector<JQ_VideoStatReport> video;
  // A type without an up stream is skipped, so the report list holds between zero and three
  // entries.
  for (int type : {2, 3, 7}) {
    auto up = UpStreamOf(type);
    if (!up) continue;
    JQ_VideoStatReport report;
    report.uint32_stream_type = static_cast<uint32_t>(type);
    report.msg_video_enc_stat.uint32_venc_1 = static_cast<uint32_t>(RoomDouble(4001, type));
    report.msg_video_enc_stat.uint32_venc_2 = up->GetVideoInputBitrate();
    report.msg_video_enc_stat.uint32_venc_3 = RoomInt(4005, type) == 2 ? 1 : 2;
    // The getter fills a total as well, but the report carries just the three separate parts.
    uint32_t total = 0;
    up->GetVideoSendBitrate(&total, &report.msg_video_send_stat.uint32_vsend_1,
                            &report.msg_video_send_stat.uint32_vsend_2, &report.msg_video_send_stat.uint32_vsend_3);
    video.push_back(report);
  }
  // Audio report.
  JQ_AudioStatReport audio;
  if (auto up = UpStreamOf(1)) {
    audio.msg_audio_enc_stat.uint32_aenc_1 = up->GetAudioInputBitrate();
    audio.msg_audio_enc_stat.uint32_aenc_2 = static_cast<uint32_t>(RoomInt(14015));
    uint32_t total = 0;
    up->GetAudioSendBitrate(&total, &audio.msg_audio_send_stat.uint32_asend_1,
                            &audio.msg_audio_send_stat.uint32_asend_2, &audio.msg_audio_send_stat.uint32_asend_3);
  }
  // Network report: channel rates and the remote streams' packet counts.
  JQ_NetStatReport net;
  if (channel_) {
    net.uint32_net_1 = static_cast<uint32_t>(channel_->getSendRate(1, false));
    net.uint32_net_5 = static_cast<uint32_t>(channel_->getRecvRate(1, false));
  }
  // The map is copied under the mutex and walked after release, so the calls into the streams do
  // not run with the mutex held. The copied stream pointers keep the streams alive even if the map
  // drops them meanwhile.
  std::map<_StreamAccount, _DownStreamInfo> streams;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    streams = down_streams_;
  }
  int too_full = 0;
  for (const auto& [account, info] : streams) {
    if (!info.stream) continue;
    int received = 0;
    int expected = 0;
    if (account.streamType == KivoStreamTypeAudio) {
      info.stream->GetAudioPkgRecvInfo(received, expected);
    } else {
      info.stream->GetVideoPkgRecvInfo(received, expected);
    }
    // Counts are summed over the remote streams: two streams with 90 of 100 and 45 of 50 packets
    // report 135 received and 150 expected.
    net.uint32_net_4 += static_cast<uint32_t>(received);
    net.uint32_net_3 += static_cast<uint32_t>(expected);
    if (info.stream->VideoJitterBufferCacheTooMuch()) ++too_full;
  }
  JQ_BandwidthEst bandwidth;
  if (bandwidth_est_) bandwidth.uint32_bandwidth_est = bandwidth_est_->getDownloadBandwidthEst();
  JQ_SystemLoadReport load;
  load.uint32_system_load = static_cast<uint32_t>(RoomInt(11002));

  // Overload watch.
  if (!high_performance_done_) {
    // One sign is enough: a stream with an overfull jitter buffer, or either load value above its
    // limit. The limits are exclusive, so 84 and 66 do not count yet while 85 or 67 do.
    const bool overload = too_full > 0 || RoomInt(11002) > 84 || RoomInt(11007) > 66;
    if (overload) {
      // Overloaded ticks must follow each other, since one calm tick resets the count. If
      // switching is not allowed, the count stays at or above the limit and the switch is tried
      // again on each further overloaded tick.
      if (++overload_count_ >= kOverloadTicks) switchToHighPerformanceMode();
    } else {
      overload_count_ = 0;
    }
  }

  if (signaling_) signaling_->requestHeartBeat(video, audio, net, bandwidth, load);

  const auto network_type = static_cast<uint32_t>(RoomInt(11006));
  // A type of 0 is not treated as a change. The new type is stored before the request, so the same
  // type does not trigger another one on the next tick.
  if (network_type != 0 && network_type != last_network_type_) {
    last_network_type_ = network_type;
    RequestChangeAbility();
  }
}

// Takes the answer in two stages: RTT and liveness first, then loss and statistics if the packet
// counts make sense. Null, failed or out-of-room answers return before last_answer_ms_ is touched,
// so they do not postpone the heartbeat timeout.
void KIVONetworkImpl::onRequestHeartBeat(int32_t code, const std::string&, uint32_t rtt,
                                         const JQ_HeartBeatRes* res) {
  if (res == nullptr) {
    ROOM_LOG(kLevelError, "KIVONetwork: onRequestHeartBeat error para null");
    return;
  }
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: onRequestHeartBeat error %d", code);
    return;
  }
  if (state_ != Statu_InRoom) {
    // After a leave (idle) this is the late answer to the last heartbeat
    // sent in the room: no error.
    ROOM_LOG(state_ == Statu_Idle ? kLevelInfo : kLevelError, "KIVONetwork: onRequestHeartBeat, but statu[%d] error!!!",
             static_cast<int>(state_));
    return;
  }
  last_answer_ms_ = zvf_gettickcount();
  heartbeat_miss_count_ = 0;

  // RTT to every stream; the engine's call takes every jitter-buffer mutex,
  // so it runs only once the down-stream mutex is released.
  for (int type : {1, 2, 3, 7}) {
    if (auto up = UpStreamOf(type)) up->UpdateRTT(rtt);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    for (auto& [account, info] : down_streams_) {
      if (info.stream) info.stream->UpdateRTT(rtt);
    }
  }
  // A hook that is set replaces the engine call; the two never both run.
  if (engine_rtt_hook_) {
    engine_rtt_hook_(static_cast<int>(rtt));
  } else {
    audio::AudioEngine::GetInstance()->SetRTTAndUpdateNetEQ(static_cast<int>(rtt));
  }
  SetRoomInt(12002, rtt);
  ZVCKeyPointReportModule::getInstance()->setLocalQuality(40017, rtt, KivoStreamTypeNone);
  current_rtt_ = rtt;

  const uint32_t expected = res->uint32_expect_pkg;
  const uint32_t received = res->uint32_real_pkg;
  // Zero expected packets would divide by zero, and more received than expected would give a
  // negative ratio that cannot be cast to unsigned. Such an answer has already refreshed RTT and
  // liveness, but loss, statistics and QoS keep their earlier values.
  if (expected == 0 || received > expected) return;
  // The fraction is cut off, not rounded: 75 received of 100 expected gives 25.
  const auto loss = static_cast<uint32_t>((1.0f - static_cast<float>(received) / static_cast<float>(expected)) *
                                          100.0f);
  status_module_.setIntStatus(12003, loss);
  ZVCKeyPointReportModule::getInstance()->setLocalQuality(40019, loss, KivoStreamTypeNone);
  // One timestamp serves both the QoS call and the stored statistics, so the two can be matched.
  const uint64_t tick = zvf_gettickcount();

  QosBitrateStatis statis;
  if (auto up = UpStreamOf(1)) {
    uint32_t total = 0;
    up->GetAudioSendBitrate(&total, &statis.audio_send_bitrate, &statis.audio_fec_bitrate, &statis.audio_arq_bitrate);
    statis.audio_encode_bitrate = up->GetAudioInputBitrate();
    const JQ_AudioStat& stat = res->msg_audio_stat;
    uint32_t lost = 0;
    // Subtracting here would wrap around to a huge unsigned loss, so inconsistent counts are
    // logged and entered as zero lost.
    if (stat.uint32_recv_pkg > stat.uint32_need_pkg) {
      ROOM_LOG(kLevelError, "KIVONetwork: invalid AudioStatInfo, audioPkgRecv = %u audioPkgNeed = %u",
               stat.uint32_recv_pkg, stat.uint32_need_pkg);
    } else {
      lost = stat.uint32_need_pkg - stat.uint32_recv_pkg;
    }
    maxLossRatioInReportPeriod(lost, stat.uint32_need_pkg, stat.uint32_audio_stat_5, KivoStreamTypeAudio);
    // The call above creates the entry if needed, so this lookup finds it. The lost, expected and
    // final-loss values published are those of the worst sample in the window, while the FEC and
    // ARQ counts come straight from this answer.
    const _UpLossData& window = up_loss_windows_[KivoStreamTypeAudio];
    status_module_.setIntStatus(14010, window.lost);
    status_module_.setIntStatus(14009, window.expected);
    status_module_.setIntStatus(14011, window.finalLoss);
    status_module_.setIntStatus(14012, stat.uint32_fec_pkg);
    status_module_.setIntStatus(14013, stat.uint32_arq_pkg);
  }
  uint32_t video_final_loss = 0;
  for (const JQ_VideoStat& stat : res->rpt_video_stat) {
    uint32_t lost = 0;
    if (stat.real > stat.expect) {
      ROOM_LOG(kLevelError,
               "KIVONetwork: invalid VideoStatInfo, streamType = %u videoPkgNeed = %u videoPkgRecv = %u", stat.type,
               stat.expect, stat.real);
    } else {
      lost = stat.expect - stat.real;
    }
    const auto type = static_cast<KivoStreamType>(stat.type);
    maxLossRatioInReportPeriod(lost, stat.expect, stat.final_loss, type);
    const _UpLossData& window = up_loss_windows_[type];
    const int key2 = static_cast<int>(stat.type);
    status_module_.setIntStatus(13010, key2, window.lost);
    status_module_.setIntStatus(13009, key2, window.expected);
    status_module_.setIntStatus(13011, key2, window.finalLoss);
    status_module_.setIntStatus(13012, key2, stat.fec);
    status_module_.setIntStatus(13013, key2, stat.arq);
    status_module_.setDoubleStatus(13014, key2, static_cast<double>(stat.fps));
    // Only the final loss of type 2 is passed on to QoS; the other types just get their status
    // values.
    if (stat.type == 2) video_final_loss = stat.final_loss;
  }
  // Sums types 2 and 7 into one video total. Type 3 is reported in the heartbeat but does not
  // enter these sums.
  for (int type : {2, 7}) {
    auto up = UpStreamOf(type);
    if (!up) continue;
    uint32_t total = 0, media = 0, fec = 0, arq = 0;
    up->GetVideoSendBitrate(&total, &media, &fec, &arq);
    statis.video_send_bitrate += media;
    statis.video_fec_bitrate += fec;
    statis.video_arq_bitrate += arq;
    const auto info = up_stream_infos_.find(type);
    // The stream's own measured input bitrate is used only when RPS is on both locally and for
    // this stream on the server side; otherwise the recorded value is scaled, so 500 becomes
    // 512000.
    const bool rps_on = support_rps_ != 0 && info != up_stream_infos_.end() && info->second.serverRpsSwitch != 0;
    statis.video_encode_bitrate += rps_on ? up->GetVideoInputBitrate()
                                          : static_cast<uint32_t>(RoomInt(4002, type) * 1024);
  }
  statis.video_fps = static_cast<uint32_t>(RoomDouble(4001, 2));
  if (channel_) {
    statis.channel_send_bitrate = static_cast<uint32_t>(channel_->getSendRate(1, true));
    statis.signaling_send_bitrate = static_cast<uint32_t>(channel_->getSendRate(2, false));
  }
  // Both bandwidth figures reach QoS before the statistics call. The unsigned counts are capped at
  // INT_MAX because a larger value would turn negative in the signed parameters.
  if (auto qos = qos_) {
    qos->OnReceivedREMBBitrate(res->msg_bandwidth_est.uint32_bandwidth_est);
    qos->OnReceivedDownloadAbility(res->msg_ability_res.uint32_download_ability);
    qos->onReceiveStatisData(static_cast<int>(loss), static_cast<int>(std::min<uint32_t>(video_final_loss, INT_MAX)),
                             static_cast<int64_t>(rtt), static_cast<int>(std::min<uint32_t>(expected, INT_MAX)),
                             static_cast<int64_t>(tick), statis);
  }
  // Kept even without a QoS object. upstream_loss_ is what calcNetworkQuality reads on the next
  // tick.
  qos_statis_ = statis;
  qos_statis_tick_ = tick;
  upstream_loss_ = loss;
}

// Keeps the worst loss sample per stream type within a time window, so a short burst still shows
// after better answers follow. Ratios of 5, 12 and 8 percent in one window leave the counts of the
// 12 percent sample stored.
void KIVONetworkImpl::maxLossRatioInReportPeriod(uint32_t lost, uint32_t expected, uint32_t finalLoss,
                                                 KivoStreamType type) {
  // Rounds to the nearest percent: 3 lost of 40 is 7.5, plus 0.5 gives 8. Nothing expected counts
  // as no loss.
  const uint32_t ratio =
      expected == 0
          ? 0
          : static_cast<uint32_t>(static_cast<double>(static_cast<float>(lost) * 100.0f / static_cast<float>(expected)) +
                                  0.5);
  const uint64_t now = zvf_gettickcount();
  auto it = up_loss_windows_.find(type);
  if (it == up_loss_windows_.end()) {
    up_loss_windows_[type] = _UpLossData{lost, expected, finalLoss, ratio, now};
    return;
  }
  _UpLossData& entry = it->second;
  // An expired window is replaced outright, even by a smaller loss, so an old peak does not last
  // forever.
  if (now > entry.windowStart + kLossWindowMs) {
    entry = _UpLossData{lost, expected, finalLoss, ratio, now};
  } else if (ratio > entry.lossRatio) {
    // windowStart is left alone, so a new peak does not prolong the window. An equal ratio keeps
    // the earlier sample.
    entry.lost = lost;
    entry.expected = expected;
    entry.finalLoss = finalLoss;
    entry.lossRatio = ratio;
  }
}

// Returns 1 for best to 5 for worst. Thresholds are tested from the worst grade down, so the worst
// of loss, RTT and answer age decides: 25 percent loss with an RTT of 120 and a fresh answer gives
// 3.
uint32_t KIVONetworkImpl::calcNetworkQuality() {
  const uint64_t now = zvf_gettickcount();
  // Age in half-second steps, with 100 ms added: an answer 450 ms old gives 1, one 900 ms old
  // gives 2, and one 2400 ms old gives 5. Below 400 ms the result is 0, which the next line lifts
  // to 1.
  const uint64_t steps = (now + 100 - last_answer_ms_) / 500;
  answer_age_grade_ = steps < 1 ? 1 : (steps > 5 ? 5 : static_cast<uint32_t>(steps));
  const uint32_t loss = upstream_loss_;
  const uint32_t rtt = current_rtt_;
  if (loss > 50 || answer_age_grade_ == 5 || rtt > 500) return 5;
  if (loss > 30 || answer_age_grade_ == 4 || rtt > 350) return 4;
  if (loss > 20 || answer_age_grade_ == 3 || rtt > 200) return 3;
  if (loss > 10) return 2;
  if (rtt > 100 || answer_age_grade_ == 2) return 2;
  return 1;
}

void KIVONetworkImpl::CheckNetworkQuality() {
  const uint32_t grade = calcNetworkQuality();
  SetRoomInt(12005, grade);
  if (ping_tool_) ping_tool_->UpdateNetworkQuality(grade);
}

void KIVONetworkImpl::setHeartBeatTimeoutSec(uint32_t seconds) {
  RunOnWork([seconds](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: setHeartBeatTimeoutSec:%u", seconds);
    // Converts seconds into missed ticks, so 4 seconds at the 500 ms period allow 8. Values
    // outside 2 to 9 are logged but leave the limit unchanged.
    if (seconds >= 2 && seconds <= 9) self.heartbeat_miss_limit_ = seconds * 1000 / kHeartBeatPeriodMs;
  });
}

void KIVONetworkImpl::SetAllowSwitchToHighPerformanceMode(bool allow) {
  RunOnWork([allow](KIVONetworkImpl& self) {
    self.allow_switch_high_perf_ = allow;
    ROOM_LOG(kLevelInfo, "KIVONetwork: allow_switch_to_high_performanceMode_ %d", allow ? 1 : 0);
  });
}

// Does nothing while the switch is forbidden, and leaves high_performance_done_ unset so that a
// later tick can try again. Otherwise it turns RPS off if it was on, and gives the live down
// streams a new playback config.
void KIVONetworkImpl::switchToHighPerformanceMode() {
  if (!allow_switch_high_perf_) return;
  if (support_rps_ == 1) {
    support_rps_ = 0;
    morvik::monitor::OnlineLog(2, "KIVONetwork: LowPerformance, support rps 1->0", "", 0, nullptr);
    RequestChangeAbility();
    ZVCEventRecorderProxy::addEventMsg(kRoomLevelId, 4010, 1, kNoParam,
                                       ZVCStatusRecorder::sharedInstance()->getStrValue(kRoomLevelId, 10003), 0);
  }
  std::vector<std::shared_ptr<KIVODownStream>> live;
  _KIVOCommonPlayConfigParam config;
  {
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    // Changed inside the stored config and under the mutex, so the copy taken next carries the new
    // factor, 0 for performance mode 1 and 3 otherwise.
    play_config_.switch_factor_by_cpu = enter_param_.performanceMode == 1 ? 0 : 3;
    config = play_config_;
    for (auto& [account, info] : down_streams_) {
      if (info.stream) live.push_back(info.stream);
    }
  }
  // Called on the collected pointers after the mutex is released, so the streams do their work
  // without blocking other users of the map.
  for (auto& stream : live) stream->SetCommonPlayConfig(config, false);
  // Ends the overload watch in DoHeartBeat, which makes the switch happen once.
  high_performance_done_ = true;
}

bool KIVONetworkImpl::tryDownStreamMutexForTesting() {
  bool taken = false;
  // The probe needs its own thread: the mutex is recursive, so try_lock on a thread that already
  // owns it would succeed and hide that it is held. The join makes the result ready to read.
  std::thread probe([&] {
    if (down_stream_mutex_.try_lock()) {
      taken = true;
      down_stream_mutex_.unlock();
    }
  });
  probe.join();
  return taken;
}

}  // namespace zvmorvik
