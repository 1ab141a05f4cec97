// Everything that steers the local encoders: the encode configurations (and
// their announcement through the ability request), the RPS decision for big
// video, key-frame requests and RPS acknowledgements in both directions,
// and custom SEI messages handed to the video up streams.
// Threads: the configuration operations and the relay run on
// "KivoWorkThread" (posted there when called elsewhere; the remote streams'
// reports come from their receive loops); signaling answers and pushes
// arrive there and call the encoders' sinks directly. sendSEIMessage and
// SetSEIPayloadType run on the caller's thread.
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "room/kivo_encode_config_param.h"
#include "room/kivo_network_impl.h"
#include "room/kivo_network_records.h"
#include "transport/kivo_sei_message.h"
#include "transport/qos/kivo_qos.h"
#include "transport/up_stream.h"

// Keeps the wanted encode settings per stream type in up_stream_infos_ and, on a change, feeds
// them to the RPS decision, the QoS module and the ability request, in that order. Pushes from the
// server go the other way: they are filtered by room and by the local tiny id, then passed to an
// encoder sink found through a cached weak handle. Reports from remote streams name the stream by
// a text key, which is decoded on the work loop before a request is sent. SEI payloads bypass all
// of this and go straight to the up streams.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr uint32_t kAudienceRole = 21;
constexpr uint32_t kCodecModeNoRps = 1;
constexpr uint32_t kQosModeServerOnly = 3;

// Decides whether a repeated configuration can be dropped. A new encode setting that should
// trigger the QoS and ability steps on its own has to be compared here too.
bool SameEncodeConfig(const KIVONetworkImpl::_UpStreamInfo& info, const _KIVOEncodeConfigParam& c) {
  return info.bitrate == c.bitrate && info.fps == c.fps && info.width == c.width && info.height == c.height &&
         info.codecMode == c.codecMode && info.minBitrate == c.minBitrate && info.enableAdjustRes == c.enableAdjustRes;
}
}  // namespace

// ---- configuration ----

void KIVONetworkImpl::FlushVideoEncodeConfig(KivoStreamType type, const _KIVOEncodeConfigParam& param) {
  // The parameters are captured by value, because the task may run after the caller's object is
  // gone.
  RunOnWork([type, param](KIVONetworkImpl& self) {
    auto it = self.up_stream_infos_.find(static_cast<int>(type));
    // The comparison needs an existing entry, so the first configuration of a stream type goes
    // through even when it equals an entry's defaults.
    if (it != self.up_stream_infos_.end() && SameEncodeConfig(it->second, param)) return;
    ROOM_LOG(kLevelInfo,
             "KIVONetwork: set video encode config:stream:%d-%s br:%u minBr:%u fps:%u width:%u height:%u,codecMode:%u, "
             "enableAdjustRes:%d",
             static_cast<int>(type), StreamTypeName(type), param.bitrate, param.minBitrate, param.fps, param.width,
             param.height, param.codecMode, param.enableAdjustRes ? 1 : 0);
    // A new entry starts from its defaults; the QoS values and the server's
    // RPS switch of an existing one stay.
    _UpStreamInfo& info = self.up_stream_infos_[static_cast<int>(type)];
    info.bitrate = param.bitrate;
    info.fps = param.fps;
    info.width = param.width;
    info.height = param.height;
    info.codecMode = param.codecMode;
    info.minBitrate = param.minBitrate;
    info.enableAdjustRes = param.enableAdjustRes;
    info.secondFlag = param.setByAPI ? 1 : 0;
    // A minimum above the target bitrate is stored as 0. For example, bitrate 500 with minBitrate
    // 800 stores 500 and 0, while the log line above still shows 800.
    if (info.minBitrate > info.bitrate) info.minBitrate = 0;
    // Must come after the values are stored: EnableRps looks the entry up by type, reads its
    // codecMode and gives up with a warning when there is no entry.
    self.EnableRps(static_cast<int>(type));
    self.ApplyQosSetting();
    // Big video is left out of these two status values here.
    if (type == KivoStreamTypeSmallVideo || type == KivoStreamTypeSubVideo) {
      self.status_module_.setIntStatus(15003, type, info.fps);
      // Packs the size into one number, width above the low 16 bits and height in them: 640x360
      // gives 640 * 65536 + 360 = 41943400. The cast comes before the shift so that a large width
      // is not cut off at 32 bits. The height must stay below 65536 or it would run into the
      // width.
      self.status_module_.setIntStatus(15004, type, (static_cast<long long>(info.width) << 16) | info.height);
    }
    // Comes last, so the request is made with the new values already stored.
    self.RequestChangeAbility();
  });
}

// There is no comparison with the stored codecs, so a repeated call asks for the ability change
// again.
void KIVONetworkImpl::FlushC2SVideoCodecConfig(uint32_t supportedCodecs, uint32_t currentCodec) {
  RunOnWork([supportedCodecs, currentCodec](KIVONetworkImpl& self) {
    self.supported_video_codecs_ = supportedCodecs;
    self.current_video_codec_ = currentCodec;
    self.RequestChangeAbility();
  });
}

// The configuration is stored even when there is no QoS module yet. In that case the bitrate range
// is not passed on from here.
void KIVONetworkImpl::SetAudioEncodeConfig(const _KIVOAudioEncodeConfigParam& param) {
  RunOnWork([param](KIVONetworkImpl& self) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: set audio encode config:br_min:%u br_max:%u", param.min_bitrate.value,
             param.bitrate.value);
    self.audio_encode_config_ = param;
    self.RequestChangeAbility();
    if (self.qos_) self.qos_->setAudioEncBitrate(param.min_bitrate.value, param.bitrate.value);
  });
}

// Works out whether big video may use RPS and tells the encoder side and QoS. All three conditions
// must hold: a codec mode other than 1, the server's switch on, and either a server QoS flag or a
// control mode other than 3. With codecMode 0, switch 1 and flag 0, mode 3 gives off and mode 1
// gives on.
void KIVONetworkImpl::EnableRps(int type) {
  auto it = up_stream_infos_.find(type);
  if (it == up_stream_infos_.end()) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: EnableRps recv qos push type[%d], but have not set video encode info ???",
             type);
    return;
  }
  // A missing entry is reported for any type, but the decision itself concerns big video alone.
  if (type != KivoStreamTypeBigVideo) return;
  const _UpStreamInfo& info = it->second;
  const bool on = info.codecMode != kCodecModeNoRps && info.serverRpsSwitch != 0 &&
                  (server_qos_flag_ != 0 || qos_control_mode_ != kQosModeServerOnly);
  // The delegate and QoS are told on each pass for big video, whether or not the result differs
  // from the last one.
  if (auto delegate = LockDelegate()) {
    ZVVideoConfig config;
    config.stream_type = KivoStreamTypeBigVideo;
    config.enable_rps = on ? 1 : 0;
    delegate->onVideoConfigChanged(config);
  }
  if (qos_) qos_->onRpsChanged(on);
  rps_enabled_ = on;
}

// ---- the local encoders' RPS-control sinks ----

std::shared_ptr<IVideoRPSCtrl> KIVONetworkImpl::LockRpsCtrl(std::weak_ptr<void>* holder, KivoStreamType type) {
  // The holder is a weak reference, so caching the sink does not keep an encoder alive after its
  // owner drops it. As long as it can be locked, the registry is not asked.
  std::shared_ptr<void> sink = holder->lock();
  if (!sink) {
    // The handle is empty or its encoder went away: ask the registry again.
    std::weak_ptr<SinkManager::ISink> handle;
    long extra = 0;
    if (ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_RPS_CTRL, kLocalSinkUserId, type, handle, extra)) {
      // Two steps can fail here: the registry handle may have expired, or it may yield no sink.
      // Either way sink stays null and the holder is emptied, so the next call asks again.
      if (auto h = handle.lock()) sink = h->get();
    }
    *holder = sink;
  }
  if (!sink) return nullptr;
  // Shares ownership with the untyped pointer while exposing the typed interface, so the encoder
  // lives as long as the caller keeps the result. The cast from void is unchecked and relies on
  // the sink having been registered as an IVideoRPSCtrl pointer.
  return std::shared_ptr<IVideoRPSCtrl>(sink, static_cast<IVideoRPSCtrl*>(sink.get()));
}

std::shared_ptr<IVideoRPSCtrl> KIVONetworkImpl::RpsCtrlSink(KivoStreamType type) {
  // Every type but sub video uses the big-video holder, so pass big or sub here. Another type
  // would be looked up under its own type but cached in the big-video slot.
  return LockRpsCtrl(type == KivoStreamTypeSubVideo ? &sub_rps_sink_ : &big_rps_sink_, type);
}

// ---- requests from the server for the local encoders ----

void KIVONetworkImpl::onReceiveIFramePush(int32_t code, const std::string&,
                                          const std::vector<JQ_VideoFastUpdateMsg>* msgs) {
  // An error code is logged but does not stop the handling. A null list or a room number of 0
  // does.
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: recv Req IFrame push error:%d", code);
  if (!msgs) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv Req IFrame push nullptr");
    return;
  }
  // FullExit sets the room number to 0, so a push that arrives after leaving is dropped here.
  if (room_num_ == 0) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv Req IFrame, room id == 0, exiting room");
    return;
  }
  // Both sinks are resolved once and held for the loop, so an encoder cannot be destroyed between
  // two messages. Either may be null, which is checked before use.
  auto big = RpsCtrlSink(KivoStreamTypeBigVideo);
  auto sub = RpsCtrlSink(KivoStreamTypeSubVideo);
  const uint64_t self_id = local_tiny_id_.load();
  for (const JQ_VideoFastUpdateMsg& msg : *msgs) {
    // A message for another member is skipped on its own, and the rest of the list is still
    // handled.
    if (msg.uint64_tinyid != self_id) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: recv request I frame, but tinyid[%llu] != self tinyid[%llu]",
               static_cast<unsigned long long>(msg.uint64_tinyid), static_cast<unsigned long long>(self_id));
      continue;
    }
    // Small video has no encoder of its own to steer.
    if (msg.uint32_stream_type == KivoStreamTypeBigVideo && big) big->OnRequestIFrame();
    if (msg.uint32_stream_type == KivoStreamTypeSubVideo && sub) sub->OnRequestIFrame();
  }
}

void KIVONetworkImpl::onReceiveRPSACKPush(int32_t code, const std::string&, const std::vector<JQ_RPSReportMsg>* reports) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: recv RPS ack push error:%d", code);
  if (!reports) {
    ROOM_LOG(kLevelError, "KIVONetwork: recv RPS ack push nullptr");
    return;
  }
  if (room_num_ == 0) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv RPS ack push, room id == 0, exiting room");
    return;
  }
  // Big video is looked up once for the whole list, sub video when a report names it.
  auto big = RpsCtrlSink(KivoStreamTypeBigVideo);
  const uint64_t self_id = local_tiny_id_.load();
  for (const JQ_RPSReportMsg& report : *reports) {
    if (report.uint64_tinyid != self_id) {
      ROOM_LOG(kLevelWarn, "KIVONetwork: recv RPS ack push, but tinyid[%llu] != self tinyid[%llu]",
               static_cast<unsigned long long>(report.uint64_tinyid), static_cast<unsigned long long>(self_id));
      continue;
    }
    // uint32_rps_1/_2 are the gop and frame index; the count (_3) is not used.
    std::shared_ptr<IVideoRPSCtrl> sink;
    if (report.uint32_stream_type == KivoStreamTypeBigVideo) sink = big;
    if (report.uint32_stream_type == KivoStreamTypeSubVideo) sink = RpsCtrlSink(KivoStreamTypeSubVideo);
    // The tick count is the time of handling on this machine, not a time sent by the remote side.
    if (sink) sink->OnRpsReport(report.uint32_rps_1, report.uint32_rps_2, report.rps_u16, zvf_gettickcount());
  }
}

void KIVONetworkImpl::onRequestIFrame(int32_t code, const std::string&, const std::vector<JQ_VideoFastUpdateMsg>&) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: request I frame ret:%d", code);
}

void KIVONetworkImpl::onRequestSendRpsAck(int32_t code, const std::string&, const std::vector<JQ_RPSReportMsg>&) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: request rps ack ret:%d", code);
}

// ---- requests for remote streams ----

void KIVONetworkImpl::RequestKeyFrame(uint64_t tinyId, KivoStreamType type) {
  // Runs for the host as well as for the streams' own reports. Without signaling the request is
  // dropped and not repeated later.
  RunOnWork([tinyId, type](KIVONetworkImpl& self) {
    auto signaling = self.signaling_;
    if (!signaling) return;
    JQ_VideoFastUpdateMsg msg;
    msg.uint64_tinyid = tinyId;
    msg.uint32_stream_type = static_cast<uint32_t>(type);
    signaling->requestIFrame({msg});
  });
}

void KIVONetworkImpl::OnSendVideoKeyFrameRequest(std::string streamKey) {
  // The key is moved into the task, which then owns the text after the calling receive loop has
  // gone on.
  PostOnWork([key = std::move(streamKey)](KIVONetworkImpl& self) {
    uint64_t tiny_id = 0;
    int type = 0;
    // A key that does not decode is dropped without a request.
    if (!DecodeStreamKey(key, &tiny_id, &type)) return;
    self.RequestKeyFrame(tiny_id, static_cast<KivoStreamType>(type));
  });
}

void KIVONetworkImpl::OnSendRPSAckInfo(std::string streamKey, uint32_t gopIndex, uint32_t frameIndex, uint32_t count,
                                       uint16_t bitmap) {
  PostOnWork([key = std::move(streamKey), gopIndex, frameIndex, count, bitmap](KIVONetworkImpl& self) {
    auto signaling = self.signaling_;
    uint64_t tiny_id = 0;
    int type = 0;
    if (!signaling || !DecodeStreamKey(key, &tiny_id, &type)) return;
    JQ_RPSReportMsg report;
    report.uint64_tinyid = tiny_id;
    report.uint32_stream_type = static_cast<uint32_t>(type);
    // The same field order is read back in onReceiveRPSACKPush, so both sides must change
    // together.
    report.uint32_rps_1 = gopIndex;
    report.uint32_rps_2 = frameIndex;
    report.uint32_rps_3 = count;
    report.rps_u16 = bitmap;
    signaling->requestSendRPSAck({report});
  });
}

// ---- custom SEI messages ----

int KIVONetworkImpl::sendSEIMessage(const ZVCopyOnWriteBuffer& payload, int repeatCount) {
  // This runs on the caller's thread, so the role comes from an atomic and not from enter_param_,
  // which belongs to the work loop.
  if (intake_role_.load(std::memory_order_relaxed) == kAudienceRole) return 0;
  // Stream types without an up stream are skipped. The result is 0 in every case, so it does not
  // tell whether a message was handed over.
  for (int type : {KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
    if (auto up = UpStreamOf(type)) up->sendSEIMessage(payload, repeatCount);
  }
  return 0;
}

void KIVONetworkImpl::SetSEIPayloadType(int type) {
  // Takes effect before the call returns, as nothing is posted to the work loop.
  SEI_MSG_PAYLOAD_ID = type;
  ROOM_LOG(kLevelInfo, "KIVONetwork: Custom SEI payload type[%d]", type);
}

}  // namespace zvmorvik
