// Cloud mix, the room core's side: the layout check, template expansion
// through MixTemplateMgr, and the two routes a concrete layout takes — the
// room's own signaling (server mix, 0x2025/0x2027) when the enter answer
// enabled it, else the live-transcoding service through
// LiveTranscodingAdapter. Everything here runs on "KivoWorkThread"; the
// adapter's results arrive on its worker and reach the delegate on the
// work loop.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/zvc_log.h"
#include "room/kivo_network_impl.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

// Takes a mix configuration on the work loop, rejects one whose rectangles leave the output
// picture, and hands it on either as a concrete layout or to the template manager, whose expanded
// layouts rejoin at the same route choice. On the signaling route, m_stopMcuMixReq remembers the
// session that a later stop must name, and m_mixPending remembers that a mix has to be sent again
// after an enter. m_mixConfig keeps what the application asked for, not the expanded result, so a
// resend walks the whole path again. Results from signaling are folded into a few codes before
// they go to the delegate.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// This code and the timeout below are what the delegate sees. A timeout passes through unchanged,
// and other signaling failures are folded into this one with the original number kept in the text.
constexpr int32_t kMixError = -3324;
constexpr int32_t kMixTimeout = -3322;
constexpr int32_t kLayoutKeyPointError = -4004;
constexpr const char* kNoRunningMix = "stopLiveMixTranscoding error, should call startMixTranscoding before";

std::string BracketedCode(int32_t code, const std::string& message) {
  return "[" + std::to_string(code) + "] " + message;
}

}  // namespace

// ---- taking a configuration ----

void KIVONetworkImpl::setMixTranscodingConfig(const KIVOTranscodingConfigInternal* config) {
  // The configuration is copied so that the caller's record may go away
  // (or be m_mixConfig itself) before the work loop takes it.
  std::shared_ptr<const KIVOTranscodingConfigInternal> copy;
  if (config) copy = std::make_shared<const KIVOTranscodingConfigInternal>(*config);
  RunOnWork([copy](KIVONetworkImpl& self) {
    // The check comes before m_mixConfig is written, so a rejected layout leaves the stored
    // configuration and a running mix as they were. The caller learns of the rejection through
    // onTranscodingUpdated, since the method itself has returned by the time the task reports.
    if (copy && (copy->mode == 1 || copy->mode == 3)) {
      std::string err;
      if (!self.checkMixTranscodingConfig(err, copy.get())) {
        self.onTranscodingUpdated(kMixError, err);
        ZVCKeyPointReportModule::getInstance()->setErrorCode(kLayoutKeyPointError);
        ROOM_LOG(kLevelInfo, "KIVONetwork::setMixTranscodingConfig false,m_mcuMix:%d,errInfo:%s",
                 self.m_mcuMix ? 1 : 0, err.c_str());
        return;
      }
    }
    if (copy) {
      self.m_mixConfig = *copy;
      // Below 2 the layout is already concrete and goes straight to the route choice. From 2
      // upward the template manager gets it together with the local account and all members, whose
      // states are not masked here by what is actually received.
      if (copy->mode < 2) {
        self.setMixTranscodingConfigInternal(copy.get());
      } else {
        self.mix_template_mgr_->SetMixTranscodingConfig(*copy, self.MixSelfAccount(), self.MixMemberAccounts(false));
      }
      return;
    }
    // A null configuration means stop. The stored configuration is reset first, then the running
    // mix is stopped, and the template manager gets an empty configuration with no accounts, so
    // that it drops the template it was expanding.
    self.m_mixConfig = KIVOTranscodingConfigInternal();
    self.setMixTranscodingConfigInternal(nullptr);
    self.mix_template_mgr_->SetMixTranscodingConfig(KIVOTranscodingConfigInternal(), _KIVOAccountInfo(), {});
  });
}

// Fills errInfo and returns false at the first user whose rectangle does not fit, so later users
// in the list are not looked at. A null configuration passes, and errInfo is emptied at the start
// so that no text from an earlier check remains.
bool KIVONetworkImpl::checkMixTranscodingConfig(std::string& errInfo, const KIVOTranscodingConfigInternal* config) {
  errInfo.clear();
  if (!config) return true;
  const auto out_w = static_cast<uint32_t>(config->videoWidth);
  const auto out_h = static_cast<uint32_t>(config->videoHeight);
  for (const KIVOMixUserInternal& user : config->mixUsers) {
    // A user who brings only audio has no place in the picture, so the rectangle is ignored
    // whatever it holds.
    if (user.pureAudio) continue;
    // Negative values must be caught before the casts below: as uint32_t, -1 becomes 4294967295,
    // and adding a width to it would wrap round to a small number that passes.
    bool bad = user.x < 0 || user.y < 0 || user.width < 0 || user.height < 0;
    if (!bad) {
      const auto x = static_cast<uint32_t>(user.x);
      const auto y = static_cast<uint32_t>(user.y);
      const auto w = static_cast<uint32_t>(user.width);
      const auto h = static_cast<uint32_t>(user.height);
      // Touching the edge is allowed. With an output width of 640, x 320 and width 320 give 640
      // and pass, while width 321 gives 641 and fails. The sums cannot wrap, because two
      // non-negative int32_t values add up to at most 4294967294.
      bad = x > out_w || h + y > out_h || w + x > out_w || y > out_h;
    }
    if (bad) {
      errInfo = "checkMixTranscodingConfig layout param error, mix user:" + user.userId + " rect(" +
                std::to_string(user.x) + "," + std::to_string(user.y) + "," + std::to_string(user.width) + "," +
                std::to_string(user.height) + "), out video resolution(" + std::to_string(config->videoWidth) +
                "*" + std::to_string(config->videoHeight) + ")";
      return false;
    }
  }
  return true;
}

// Takes a concrete layout directly to the route choice, without the rectangle check and without
// storing it. m_mixConfig therefore still holds the template, which ResendPendingMix needs in
// order to expand it anew.
void KIVONetworkImpl::onMixTranscodingConfigUpdate(const KIVOTranscodingConfigInternal* config) {
  setMixTranscodingConfigInternal(config);
}

void KIVONetworkImpl::setMixTranscodingConfigInternal(const KIVOTranscodingConfigInternal* config) {
  // Once the signaling route is enabled the adapter is not used at all, for starts or stops.
  if (m_mcuMix) {
    const bool stop = config == nullptr;
    // The task may run after the caller's pointer has gone, so the configuration travels by value
    // and the null case travels separately as the stop flag.
    KIVOTranscodingConfigInternal copy = config ? *config : KIVOTranscodingConfigInternal();
    RunOnWork([stop, copy](KIVONetworkImpl& self) { self.SendMcuMix(stop, copy); });
    return;
  }
  if (!transcoding_adapter_) return;
  // The adapter gets a weak reference, so it does not keep this object alive. It is set again
  // before each request, which makes the call independent of whether InitTranscodingAdapter has
  // run.
  transcoding_adapter_->setLiveTranscodingDelegate(std::weak_ptr<REvuzTrancodingDelegate>(weak_from_this()));
  if (config) {
    transcoding_adapter_->setLiveMixTranscoding(*config);
  } else {
    transcoding_adapter_->stopLiveMixTranscoding();
  }
}

// ---- the signaling route ----

void KIVONetworkImpl::ReportNoRunningMix() {
  onCancelTranscoding(kMixError, kNoRunningMix);
  ROOM_LOG(kLevelInfo, "KIVONetwork: stop mcu mix error! no output streamid");
}

// Sends a start or a stop over signaling, or only notes the wish when the room is not entered. A
// mix counts as running while m_stopMcuMixReq holds a session id, which is from the moment a start
// is sent, not from its answer.
void KIVONetworkImpl::SendMcuMix(bool stop, const KIVOTranscodingConfigInternal& config) {
  const bool running = !m_stopMcuMixReq.uint64_session_id.empty();
  if (!signaling_ || enter_count_ == 0) {
    // Only the flag is kept here, since setMixTranscodingConfig has already stored the
    // configuration in m_mixConfig. ResendPendingMix reads both after the enter.
    if (!stop && !config.mixUsers.empty()) {
      m_mixPending = true;  // sent after the enter
    } else if (!config.streamId.empty()) {
      m_mixPending = false;
    } else if (!running) {
      ReportNoRunningMix();
    }
    return;
  }
  if (stop) {
    if (!running) {
      ReportNoRunningMix();
      return;
    }
    // The session id stays until the stop is answered.
    m_stopMcuMixReq.uint64_request_time = GetMCURequestTime();
    signaling_->requestStopMCUMix(m_stopMcuMixReq);
    morvik::monitor::OnlineLog(2, "stopMcuMix", m_stopMcuMixReq.toString().c_str(), 0, nullptr);
    m_mixPending = false;
    return;
  }

  const std::string room_id = GetStrRoomId();
  const std::string& self_id = localUserId();
  JQ_StartMcuMixReq req;
  std::string output_kind;
  int local_entries = 0;
  int sub_entry = -1;
  for (const KIVOMixUserInternal& user : config.mixUsers) {
    JQ_InputStreamParam input;
    // An entry without a room id belongs to the local user's own room. Naming another room is how
    // users from elsewhere come into the mix.
    input.str_roomid = user.roomId.empty() ? room_id : user.roomId;
    input.str_userid = user.userId;
    input.stream_type = user.streamType == 2 ? 1 : 0;
    input.image_width = static_cast<uint32_t>(user.width);
    input.image_height = static_cast<uint32_t>(user.height);
    input.location_x = static_cast<uint32_t>(user.x);
    input.location_y = static_cast<uint32_t>(user.y);
    input.image_zorder = static_cast<uint32_t>(user.zOrder);
    // An explicit inputType of 3 or 2 decides alone. Otherwise pureAudio does: a user with
    // inputType 0 and pureAudio set is sent as 4, and one without it as 0.
    if (user.inputType == 3) {
      input.input_type = 4;
    } else if (user.inputType == 2) {
      input.input_type = 5;
    } else {
      input.input_type = user.pureAudio ? 4 : 0;
    }
    if (user.userId == self_id) {
      // The kind of the local stream matters only when no output stream id is given, because it
      // then chooses the session that carries the mix.
      if (config.streamId.empty()) {
        // "main" wins when the local user is listed with both streams.
        if (user.streamType != 2) {
          output_kind = "main";
        } else if (output_kind.empty()) {
          output_kind = "aux";
        }
      }
      ++local_entries;
      // The entry is pushed further down, so the current size is the index it will get: for the
      // second user in the list it is 1.
      if (input.stream_type == 1 && user.inputType == 0) sub_entry = static_cast<int>(req.rpt_input_stream.size());
    }
    req.rpt_input_stream.push_back(input);
  }
  // The local camera and screen together: the screen entry is marked.
  if (local_entries == 2 && sub_entry >= 0) req.rpt_input_stream[static_cast<size_t>(sub_entry)].input_type = 5;

  JQ_OutputStreamParam& out = req.msg_output_stream;
  out.output_stream_id = config.streamId;
  // The type is 1 only for an output id that is neither of the local user's published streams. An
  // empty id, or the main or aux stream's own id, gives 0, meaning that the mix goes out in place
  // of a local stream.
  out.output_stream_type =
      (!config.streamId.empty() && config.streamId != main_stream_id_ && config.streamId != sub_stream_id_) ? 1 : 0;
  out.output_stream_width = static_cast<uint32_t>(config.videoWidth);
  out.output_stream_height = static_cast<uint32_t>(config.videoHeight);
  out.output_stream_framerate = static_cast<uint32_t>(config.videoFramerate);
  out.output_stream_bitrate_kbps = static_cast<uint32_t>(config.videoBitrate);
  out.output_stream_gop = static_cast<uint32_t>(config.videoGOP);
  out.output_stream_background_color = static_cast<uint32_t>(config.backgroundColor);
  out.output_stream_background_image = config.backgroundImage;
  out.output_stream_audio_samplerate = static_cast<uint32_t>(config.audioSampleRate);
  out.output_stream_audio_bitrate_kbps = static_cast<uint32_t>(config.audioBitrate);
  out.output_stream_audio_channels = static_cast<uint32_t>(config.audioChannels);
  out.output_stream_extra_info.clear();
  out.uint32_output_ext14 = 2;
  out.uint32_output_ext15 = 0;

  // A separate output uses its stream id as the session. Otherwise the session is that of the
  // local stream being replaced: with an empty streamId and the local user listed only with
  // streamType 2, output_kind is "aux" and the aux session is taken. If the local user is not
  // listed at all, the main session is used.
  if (out.output_stream_type == 1) {
    req.output_session_id = config.streamId;
  } else if (config.streamId == sub_stream_id_ && !config.streamId.empty()) {
    req.output_session_id = GetMCUSessionId(KivoStreamTypeSubVideo);
  } else if (output_kind == "aux") {
    req.output_session_id = GetMCUSessionId(KivoStreamTypeSubVideo);
  } else {
    req.output_session_id = GetMCUSessionId(KivoStreamTypeBigVideo);
  }

  // The old session must be stopped before its id is overwritten below, or no later stop could
  // name it. A new layout for the same session needs no stop and goes out as another start.
  if (running && m_stopMcuMixReq.uint64_session_id != req.output_session_id) {
    m_stopMcuMixReq.uint64_request_time = GetMCURequestTime();
    signaling_->requestStopMCUMix(m_stopMcuMixReq);
    morvik::monitor::OnlineLog(2, "stopMcuMix auto", m_stopMcuMixReq.toString().c_str(), 0, nullptr);
    m_stopMcuMixReq.uint64_session_id.clear();
  }
  req.uint64_request_time = GetMCURequestTime();
  signaling_->requestStartMCUMix(req);
  morvik::monitor::OnlineLog(2, "startMcuMix", req.toString().c_str(), 0, nullptr);
  // Recorded at sending, so that a stop requested before the answer arrives already knows which
  // session to end.
  m_stopMcuMixReq.uint64_session_id = req.output_session_id;
  m_stopMcuMixReq.output_stream_type = out.output_stream_type;
  // Stays set while the mix is wanted, even though the start has gone out, so that a later enter
  // sends it again. SendMcuMix clears it when it sends a stop.
  m_mixPending = true;
}

// Passes success and timeout on as they are. Code 5 with text "busy" becomes kMixError with "[5]
// busy", and the delegate finally reads "start: [5] busy".
void KIVONetworkImpl::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  ROOM_LOG(kLevelInfo, "mcu onRequestStartMCUMix ret:%d, msg:%s", code, msg.c_str());
  if (code == 0 || code == kMixTimeout) {
    onTranscodingUpdated(code, msg);
  } else {
    onTranscodingUpdated(kMixError, BracketedCode(code, msg));
  }
}

void KIVONetworkImpl::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  ROOM_LOG(kLevelInfo, "mcu onRequestStopMCUMix ret:%d, msg:%s", code, msg.c_str());
  if (code == kMixTimeout) {
    onCancelTranscoding(kMixTimeout, msg);
  } else if (code == 0) {
    // Cleared only on success. After a timeout or a refusal the id remains, so that another stop
    // can still be sent for the session.
    m_stopMcuMixReq.uint64_session_id.clear();
    onCancelTranscoding(0, msg);
  } else {
    onCancelTranscoding(kMixError, BracketedCode(code, msg));
  }
}

// ---- results ----

void KIVONetworkImpl::onTranscodingUpdated(int code, const std::string& message) {
  const std::string text = "start: " + message;
  CallDelegate([code, text](Delegate& delegate) { delegate.onTranscodingUpdated(code, text); });
}

void KIVONetworkImpl::onCancelTranscoding(int code, const std::string& message) {
  const std::string text = "cancel: " + message;
  CallDelegate([code, text](Delegate& delegate) { delegate.onCancelTranscoding(code, text); });
}

// ---- templates ----

void KIVONetworkImpl::getSelfStreamState(_KIVOAccountInfo& info) {
  // Each local stream that exists sets its own bit, so audio with big video gives 0x9 and all
  // three give 0xd. The small video has no bit here.
  uint32_t state = 0;
  if (UpStreamOf(KivoStreamTypeAudio)) state |= 0x8;
  if (UpStreamOf(KivoStreamTypeBigVideo)) state |= 0x1;
  if (UpStreamOf(KivoStreamTypeSubVideo)) state |= 0x4;
  info.state = state;
}

_KIVOAccountInfo KIVONetworkImpl::MixSelfAccount() {
  _KIVOAccountInfo self;
  self.tinyId = local_tiny_id_.load();
  self.strTinyId = local_user_id_text_;
  self.userId = localUserId();
  getSelfStreamState(self);
  return self;
}

// Copies the member list under its lock, so the caller can work on the result without holding it.
// With receivedOnly, a stream bit survives only if GetVideoReceive also reports it, which keeps
// streams that are not being received out of the expanded template.
std::vector<_KIVOAccountInfo> KIVONetworkImpl::MixMemberAccounts(bool receivedOnly) {
  std::vector<_KIVOAccountInfo> out;
  std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
  out.reserve(members_.size());
  for (const _UserInfo& member : members_) {
    _KIVOAccountInfo account = member;
    if (receivedOnly) account.state &= GetVideoReceive(member.tinyId, member.state, member.recvBits).uint32_stream_bits;
    out.push_back(account);
  }
  return out;
}

void KIVONetworkImpl::updateTranscodingConfig() {
  // A concrete layout does not depend on who is sending, so stream changes matter only to the
  // template modes. UpdateMixLocalStreamState follows the same rule.
  if (m_mixConfig.mode < 2) return;
  mix_template_mgr_->UpdateRemoteStreamState(MixMemberAccounts(true));
}

void KIVONetworkImpl::UpdateMixLocalStreamState() {
  if (m_mixConfig.mode < 2) return;
  mix_template_mgr_->UpdateLocalStreamState(MixSelfAccount());
}

void KIVONetworkImpl::UninitMixTemplates() { mix_template_mgr_->UnInit(); }

// ---- the adapter and the room's life ----

void KIVONetworkImpl::InitTranscodingAdapter(uint32_t sdkAppId, const std::string& userSig,
                                             const std::string& userId) {
  if (!transcoding_adapter_) return;
  transcoding_adapter_->setLiveTranscodingDelegate(std::weak_ptr<REvuzTrancodingDelegate>(weak_from_this()));
  transcoding_adapter_->updateUserInfo(static_cast<long>(sdkAppId), userSig, userId);
}

// Must run once the room id and the local user id are known, since the template manager and the
// adapter both take them from here.
void KIVONetworkImpl::InitMixForRoom() {
  const std::string room_id = GetStrRoomId();
  mix_template_mgr_->Init(room_id, localUserId(), std::weak_ptr<MixTemplateMgr::Delegate>(weak_from_this()));
  if (transcoding_adapter_) transcoding_adapter_->updateEnterRoomInfo(room_id, enter_param_.privateMapKey);
}

void KIVONetworkImpl::ResendPendingMix() {
  // Only role 20 may send a mix. For another role the flag stays set, so a later call under role
  // 20 can still resend.
  if (!m_mixPending || enter_param_.role != 20) return;
  // A fresh session: no automatic stop precedes the start.
  m_stopMcuMixReq.uint64_session_id.clear();
  const KIVOTranscodingConfigInternal config = m_mixConfig;
  // Goes through the public entry, so the layout is checked again for modes 1 and 3 and a template
  // is expanded against the present members.
  setMixTranscodingConfig(&config);
}

void KIVONetworkImpl::ResetTranscodingAdapter() {
  if (transcoding_adapter_) transcoding_adapter_->resetInfo();
}

void KIVONetworkImpl::UpdateTranscodingInputMainStreamId(const std::string& streamId) {
  if (transcoding_adapter_) transcoding_adapter_->updateInputMainStreamId(streamId);
}

}  // namespace zvmorvik
