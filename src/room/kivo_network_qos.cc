// QoS on the room core's side: the facade made at every successful enter
// and its targets, the video-quality setting that picks the strategy, the
// Observer slots that apply each decision to the up streams, report it and
// record it as status values, and the server's QoS pushes (0x2100).
// Everything runs on the work loop; the strategies call the Observer slots
// from within the facade's calls there.
#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status_recorder.h"
#include "room/kivo_network_impl.h"
#include "signaling/records/jq_qos_records.h"
#include "telemetry/online_log.h"
#include "transport/qos/kivo_qos.h"
#include "transport/qos/qos_convert.h"
#include "transport/up_stream.h"

// Feeds the QoS facade with bitrate, frame rate and size taken from the encode configuration, and
// carries its decisions back to the delegate, the up streams and the status values. Decisions come
// from the local strategy or from a server push, and both pass through the same Observer slots, so
// the limits and the recording are the same for each. server_qos_flag_ and qos_control_mode_
// choose the source and are kept even while no facade exists, so that the next MakeQos picks them
// up. Rates are configured in kbps and converted with a factor of 1024 where the facade wants bps.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr const char* kRoomLevelId = "18446744073709551615";
// Size of the facade when big video has no encode configuration.
constexpr uint32_t kDefaultQosWidth = 368;
constexpr uint32_t kDefaultQosHeight = 640;

// kbps to bps without wrapping.
uint32_t KbpsToBps(uint32_t kbps) { return ClampToU32(static_cast<double>(kbps) * 1024.0); }

}  // namespace

void KIVONetworkImpl::MakeQos() {
  // Server control overrides the chosen quality with strategy 100. SetVideoQuality makes the same
  // choice for a facade that already exists, so the two must stay in step.
  const uint32_t scene = server_qos_flag_ != 0 ? 100u : qos_control_mode_;
  // The facade is owned by this object, so it gets only a weak reference back; a strong one would
  // keep both alive for ever.
  const std::weak_ptr<Observer> observer = weak_from_this();
  auto big = up_stream_infos_.find(KivoStreamTypeBigVideo);
  if (big != up_stream_infos_.end()) {
    qos_ = std::make_shared<KIVOQos>(observer, scene, big->second.width, big->second.height);
    qos_->setTargetFps(static_cast<int>(big->second.fps));
    qos_->setTargetBitrate(KbpsToBps(big->second.bitrate));
  } else {
    qos_ = std::make_shared<KIVOQos>(observer, scene, kDefaultQosWidth, kDefaultQosHeight);
  }
  // The lock covers only the reading of the count and is released before the facade is called,
  // since its strategies may call the Observer slots from inside that call.
  size_t members = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
    members = members_.size();
  }
  qos_->onMemberSizeChanged(static_cast<int>(std::min<size_t>(members, INT_MAX)));
  qos_->setID(kRoomLevelId);
  qos_->setPureAudio(pure_audio_);
  qos_->setAudioEncBitrate(audio_encode_config_.min_bitrate.value, audio_encode_config_.bitrate.value);
  ApplyQosSetting();
}

// Brings the facade's targets in line with the present streams. It does nothing before the facade
// is made, as MakeQos calls it at its end.
void KIVONetworkImpl::ApplyQosSetting() {
  if (!qos_) return;
  auto entry = [this](int type) -> const _UpStreamInfo* {
    auto it = up_stream_infos_.find(type);
    return it == up_stream_infos_.end() ? nullptr : &it->second;
  };
  const _UpStreamInfo* e2 = entry(KivoStreamTypeBigVideo);
  const _UpStreamInfo* e3 = entry(KivoStreamTypeSmallVideo);
  const _UpStreamInfo* e7 = entry(KivoStreamTypeSubVideo);
  // A stream counts only when it has both an encode configuration and a live up stream. One that
  // is configured but not being sent must not claim bitrate.
  const bool big = e2 != nullptr && UpStreamOf(KivoStreamTypeBigVideo) != nullptr;
  const bool small = e3 != nullptr && UpStreamOf(KivoStreamTypeSmallVideo) != nullptr;
  const bool sub = e7 != nullptr && UpStreamOf(KivoStreamTypeSubVideo) != nullptr;

  const double b2 = big ? static_cast<double>(e2->bitrate) * 1024.0 : 0.0;
  const double b7 = sub ? static_cast<double>(e7->bitrate) * 1024.0 : 0.0;
  // The target is the sum of big and sub video, taken in double so that it is clamped and does not
  // wrap. With 1200 and 800 kbps it is 2000 * 1024 = 2048000 bps. The small stream is left out and
  // gets its own setting below.
  qos_->setTargetBitrate(ClampToU32(b2 + b7));
  // Frame rate and size need only the configuration, so they are set even while the big stream is
  // not up.
  if (e2 != nullptr) {
    qos_->setTargetFps(static_cast<int>(e2->fps));
    qos_->setTargetResolution(e2->width, e2->height);
  } else {
    qos_->setTargetFps(15);
    qos_->setTargetResolution(640, 368);
  }
  // These shares are in kbps, unlike the target above, and 0 marks a stream that is not being
  // sent.
  std::map<KivoStreamType, int> streams;
  streams[KivoStreamTypeBigVideo] = big ? static_cast<int>(std::min<uint32_t>(e2->bitrate, INT_MAX)) : 0;
  streams[KivoStreamTypeSubVideo] = sub ? static_cast<int>(std::min<uint32_t>(e7->bitrate, INT_MAX)) : 0;
  qos_->setStreamMap(streams);
  if (small) {
    qos_->setSmallStreamBitrate(KbpsToBps(e3->bitrate), e3->width, e3->height);
  } else {
    // Zeros overwrite the figures of a small stream that has ended, which would otherwise stay in
    // the facade.
    qos_->setSmallStreamBitrate(0, 0, 0);
  }
}

void KIVONetworkImpl::SetVideoQuality(int controlMode, KivoVideoQuality quality) {
  RunOnWork([controlMode, quality](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: SetVideoQuality QosControl:%d, quality:%d", controlMode,
             static_cast<int>(quality));
    const auto control = static_cast<uint32_t>(controlMode);
    // Repeating the current setting ends here, so it causes no new strategy, no report and no
    // ability request.
    if (quality == self.qos_control_mode_ && control == self.server_qos_flag_) return;
    self.qos_control_mode_ = quality;
    self.server_qos_flag_ = control;
    self.EnableRps(KivoStreamTypeBigVideo);
    // Before the first enter there is no facade; the two fields saved above are enough, as MakeQos
    // reads them.
    if (self.qos_) {
      self.qos_->selectQosStragy(control != 0 ? 100 : static_cast<int>(quality));
      // The targets are given again after the strategy is chosen, so that it works from the
      // present streams.
      self.ApplyQosSetting();
    }
    self.reportQosMode();
    self.RequestChangeAbility();
  });
}

void KIVONetworkImpl::reportQosMode() {
  const uint32_t scene = enter_param_.appScene;
  if (scene >= 2) return;
  // Adding 100 marks server control while keeping the chosen quality readable: a stored mode of 2
  // is reported as 102.
  const uint32_t mode = server_qos_flag_ != 0 ? qos_control_mode_ + 100 : qos_control_mode_;
  ZVCStatusRecorder::sharedInstance()->setValue(kRoomLevelId, 15001, static_cast<long long>(mode));
  ZVCEventRecorderProxy::addEventMsg(kRoomLevelId, 6001, mode, scene, "", 0);
}

void KIVONetworkImpl::OnVideoQosChanged(const VideoQosPara& para) {
  VideoQosPara copy = para;
  if (auto delegate = LockDelegate()) {
    auto it = up_stream_infos_.find(copy.stream_type);
    if (it != up_stream_infos_.end()) {
      const _UpStreamInfo& info = it->second;
      copy.width = info.width;
      copy.height = info.height;
      // The decision's frame rate is meant for big video. The other streams keep the frame rate
      // they were configured with.
      if (copy.stream_type != KivoStreamTypeBigVideo) {
        copy.fps = static_cast<int32_t>(info.fps);
        copy.rps_nearest_mode = 0;
      }
      // Below the configured minimum the encoder runs at the minimum without
      // FEC, and what the decision allowed above it goes to retransmissions.
      const uint32_t min = info.minBitrate;
      // The budget is video plus FEC plus retransmission, in bps. With a minimum of 500, a
      // decision of 400 kbps, FEC 50 and no ARQ gives 150 * 400 * 1024 / 100 = 614400. The minimum
      // takes 512000 of it, and 102400 is left for ARQ.
      if (min != 0 && copy.bitrate < min) {
        const float budget = (static_cast<float>(copy.fec) + 100.0f) * static_cast<float>(copy.bitrate) * 1024.0f / 100.0f +
                             static_cast<float>(copy.arq_max_bitrate);
        const uint32_t x = ClampToU32(static_cast<double>(budget));
        const uint32_t floor = KbpsToBps(min);
        copy.bitrate = min;
        copy.fec = 0;
        // Taking the larger value first keeps the unsigned subtraction from wrapping; a budget
        // below the minimum leaves 0.
        copy.arq_max_bitrate = std::max(x, floor) - floor;
      }
    }
    delegate->onVideoQosChanged(copy);
  }
  if (enter_param_.performanceMode == 1) {
    // FEC costs encode time: trade it for retransmissions.
    const float arq = static_cast<float>(copy.fec) / 100.0f * static_cast<float>(copy.bitrate) * 1024.0f +
                      static_cast<float>(copy.arq_max_bitrate);
    // The FEC share becomes bits for ARQ: FEC 20 at 500 kbps adds 0.2 * 500 * 1024 = 102400 bps.
    // This comes after the delegate call, so it affects only the up stream and the status values.
    copy.arq_max_bitrate = ClampToU32(static_cast<double>(arq));
    copy.fec = 0;
  }
  const int type = copy.stream_type;
  if (type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo || type == KivoStreamTypeSubVideo) {
    if (auto up = UpStreamOf(type)) {
      up->SetVideoRedundancyRatio(static_cast<int>(std::min<uint32_t>(copy.fec, INT_MAX)));
      up->EnableARQ(true, true);
      // The first argument is the audio limit and the second the video limit. This slot leaves the
      // audio side at 0, and OnAudioQosChanged does the reverse.
      up->SetARQMaxBitrate(0, copy.arq_max_bitrate, upstream_loss_);
    }
  }
  setVideoQoSStatus(copy);
}

void KIVONetworkImpl::setVideoQoSStatus(const VideoQosPara& para) {
  const int type = para.stream_type;
  _UpStreamInfo& info = up_stream_infos_[type];
  const uint32_t last_bitrate = info.qosValues[0];
  // Compares with the bitrate of the previous decision for this stream: equal gives 0, lower 2,
  // higher 1. Going from 500 to 400 therefore records 2.
  const uint32_t trend = para.bitrate == last_bitrate ? 0 : (para.bitrate < last_bitrate ? 2 : 1);
  status_module_.setIntStatus(15002, type, para.bitrate);
  status_module_.setIntStatus(15009, type, trend);
  status_module_.setIntStatus(15005, type, para.fec);
  // This is the FEC of the previous decision, so it has to be read before qosValues is overwritten
  // at the end.
  status_module_.setIntStatus(15010, type, info.qosValues[1]);
  status_module_.setIntStatus(15003, type, para.fps);
  // Width and height share one value, with the width above the low 16 bits: 640 by 368 gives 640 *
  // 65536 + 368 = 41943408.
  status_module_.setIntStatus(15004, type,
                              static_cast<long long>(para.height) + static_cast<long long>(para.width) * 65536);
  status_module_.setIntStatus(15006, type, para.rps_nearest_mode);
  info.qosValues[0] = para.bitrate;
  info.qosValues[1] = para.fec;
}

void KIVONetworkImpl::OnAudioQosChanged(const AudioQosPara& para) {
  if (auto delegate = LockDelegate()) delegate->onAudioQosChanged(para);
  if (auto up = UpStreamOf(KivoStreamTypeAudio)) {
    // Capped before the cast, because a uint32_t above INT_MAX does not fit in an int.
    up->SetAudioRedundancyRatio(static_cast<int>(std::min<uint32_t>(para.fec, INT_MAX)));
    up->EnableARQ(true, true);
    up->SetARQMaxBitrate(para.arq_max_bitrate, 0, upstream_loss_);
  }
}

void KIVONetworkImpl::OnIdrFpsChanged(int fps) {
  if (auto delegate = LockDelegate()) delegate->onIdrFpsChanged(fps);
}

void KIVONetworkImpl::onReceiveQosPush(int32_t code, const std::string&, const JQ_SelectAbilityReq* req) {
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv qos push:%d", code);
    return;
  }
  if (req == nullptr) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv qos push para null");
    return;
  }
  const uint32_t state = state_;
  // A push is of use only once the enter has moved past requesting the token, so an earlier one is
  // logged and dropped.
  if (state <= Statu_RequestingTokon) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv qos push, but statu[%d] error!!!", static_cast<int>(state));
    return;
  }
  const JQ_AudioControl& audio = req->msg_audio_control;
  // Audio values are applied only when the push really carries them and the server is in control.
  // They go through the same slot as a local decision.
  if (audio.uint32_audio_target_bitrate != 0 && audio.uint32_actrl_3 != 0 && server_qos_flag_ == 1) {
    OnAudioQosChanged(AudioQosPara{audio.uint32_actrl_3, audio.uint32_audio_target_bitrate, audio.uint32_audio_fec,
                                   audio.uint32_actrl_5, audio.uint32_actrl_6});
    status_module_.setIntStatus(15007, audio.uint32_audio_target_bitrate);
    status_module_.setIntStatus(15008, audio.uint32_audio_fec);
  }
  for (const JQ_VideoControl& video : req->rpt_video_control) {
    const int type = static_cast<int>(std::min<uint32_t>(video.stream_type, INT_MAX));
    auto it = up_stream_infos_.find(type);
    // A type without an encode configuration is skipped on its own, and the remaining entries of
    // the push are still handled.
    if (it == up_stream_infos_.end()) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: recv qos push type[%d], but have not set video encode info ???", type);
      continue;
    }
    if (video.uint32_rps != it->second.serverRpsSwitch) {
      const std::string line = "KIVONetwork: rps change from " + std::to_string(it->second.serverRpsSwitch) + " to " +
                               std::to_string(video.uint32_rps) + " by server";
      morvik::monitor::OnlineLog(2, line.c_str(), "", 0, nullptr);
    }
    // The RPS switch is taken over even when the server does not control the rates; the check on
    // server_qos_flag_ below guards only the decision itself.
    it->second.serverRpsSwitch = video.uint32_rps;
    EnableRps(type);
    if (server_qos_flag_ != 1) continue;
    VideoQosPara para;
    para.fps = static_cast<int32_t>(std::min<uint32_t>(video.fps, INT_MAX));
    // The push carries bps and the decision kbps, so 1024000 becomes 1000.
    para.bitrate = video.bitrate >> 10;
    para.fec = video.fec;
    para.arq_max_bitrate = video.arq_max_bitrate;
    para.rps_nearest_mode = video.rps_nearest_mode;
    // The product is taken in 32 bits and wraps for very high rates, as the
    // server computes it.
    const uint32_t gross = (video.fec + 100u) * video.bitrate;
    // Total with FEC, in kbps; the last factor is 1 / 1024. For 1024000 bps and FEC 20, gross is
    // 122880000, a hundredth of it is 1228800, and the result is 1200.
    para.total_bitrate = ClampToU32(static_cast<double>(gross) / 100.0 * 0.0009765625);
    para.stream_type = type;
    para.width = video.width;
    para.height = video.height;
    para.video_gop = 0;
    para.enable_hevc_enc = video.enable_hevc_enc;
    // Pushes are logged only when the big stream's frame rate changes, so that repeated ones do
    // not fill the log.
    if (type == KivoStreamTypeBigVideo && video.fps != last_pushed_big_fps_) {
      last_pushed_big_fps_ = video.fps;
      ROOM_LOG(kLevelInfo, "KIVONetwork: onReceiveQosPush, %s", para.toString().c_str());
    }
    OnVideoQosChanged(para);
  }
}

}  // namespace zvmorvik
