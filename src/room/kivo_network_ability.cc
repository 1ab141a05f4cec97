// What the local client can send (its ability, 0x2007) and which of its
// streams are live (its state bits, 0x2015), both announced after a short
// delay so that a burst of changes sends one message; the speed test and
// the server's ping push. Everything runs on "KivoWorkThread" except
// StartSpeedTest/StopSpeedTest (caller's thread) and onSpeedTestProgress
// (the speed test's worker), which touch only the speed-test members.
#include <limits>
#include <mutex>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "net/ping/ping_tool.h"
#include "room/kivo_network_impl.h"
#include "telemetry/online_log.h"
#include "transport/up_stream.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {
constexpr uint32_t kOpusCodec = 3;
constexpr uint32_t kAudioIntervalMs = 20;
// Stands in when the configured audio bitrate is 0; it equals 50 * 1024.
constexpr uint32_t kDefaultAudioBits = 51200;
constexpr uint32_t kVideoEncoder = 3;
constexpr uint32_t kQosType = 300;
constexpr uint32_t kAnchorRole = 20;
}  // namespace

// Builds the announcement from the members as they are at the time of the call and changes none of
// them, so it should be called right before sending.
JQ_AbilityOption KIVONetworkImpl::MakeAbility() {
  JQ_AbilityOption option;
  const _KIVOAudioEncodeConfigParam& audio = audio_encode_config_;
  const uint32_t bits = audio.bitrate.value != 0 ? audio.bitrate.value : kDefaultAudioBits;
  JQ_AudioLimit limit;
  limit.codec = kOpusCodec;
  limit.sample = audio.sample_rate.value;
  limit.interval = kAudioIntervalMs;
  limit.bits = bits;
  limit.channel = audio.channels.value;
  // In-band FEC adds delay: off in low-latency mode.
  limit.inbandfec = enter_param_.enableLowLatencyMode == 0 ? 1 : 0;
  option.rpt_audio_limit.push_back(limit);

  JQ_VideoLimit& video = option.msg_video_limit;
  video.rps = support_rps_;
  video.enc = kVideoEncoder;
  video.supportAdjustRes = adjust_res_support_;
  video.supportVideoCodec = supported_video_codecs_;
  // Depends only on whether a current codec is set: 0 gives 1, any other value gives 2.
  video.expectVideoCodec = current_video_codec_ != 0 ? 2 : 1;

  JQ_SpeciParam& speci = option.msg_speci_param;
  speci.msg_speci_aud_param.codec = kOpusCodec;
  speci.msg_speci_aud_param.sample = limit.sample;
  speci.msg_speci_aud_param.interval = kAudioIntervalMs;
  speci.msg_speci_aud_param.bits = bits;
  speci.msg_speci_aud_param.channel = limit.channel;
  // Shifts the control mode down by one, so mode 1 is announced as scene 0.
  speci.scene = qos_control_mode_ - 1;
  speci.qos_type = kQosType;

  const bool has_big = UpStreamOf(KivoStreamTypeBigVideo) != nullptr;
  for (const auto& [type, info] : up_stream_infos_) {  // ascending stream type
    // An entry lacking frame rate, width or height is not yet configured and is left out.
    if (info.fps == 0 || info.width == 0 || info.height == 0) continue;
    bool live = true;
    if (type == KivoStreamTypeSubVideo) live = UpStreamOf(KivoStreamTypeSubVideo) != nullptr;
    if (type == KivoStreamTypeSmallVideo) live = UpStreamOf(KivoStreamTypeSmallVideo) != nullptr;
    // A big entry with secondFlag set is announced even without a big up stream; has_big is then
    // false, so its bits become the 32-bit maximum.
    if (type == KivoStreamTypeBigVideo) live = has_big || info.secondFlag != 0;
    if (!live) continue;
    JQ_SpeciVidParam entry;
    entry.type = static_cast<uint32_t>(type);
    // Without a big up stream every entry announces "no limit".
    entry.bits = has_big ? info.bitrate * 1024 : std::numeric_limits<uint32_t>::max();
    entry.fps = info.fps;
    entry.w = info.width;
    entry.h = info.height;
    // Converts with 1024 as the bitrate does, so 200 becomes 204800. Unlike bits, the minimum
    // keeps its real value when there is no big up stream.
    entry.minBits = info.minBitrate * 1024;
    speci.rpt_speci_vid_param.push_back(entry);
  }
  return option;
}

// Each call cancels the waiting task and starts the delay again, so only the last call of a burst
// sends. An id of 0 means that no task is waiting.
void KIVONetworkImpl::RequestChangeAbility() {
  if (change_ability_task_id_ != 0) work_looper_->CancelPeriodTask(static_cast<int>(change_ability_task_id_));
  change_ability_task_id_ = 0;
  const int id = DelayOnWork(kChangeAbilityDelayMs, [](KIVONetworkImpl& self) {
    // Cleared first, because this task has now fired and a later request must not cancel by its
    // old id.
    self.change_ability_task_id_ = 0;
    auto signaling = self.signaling_;
    // Outside a room nothing is sent; the flag records that an announcement is still owed.
    if (!signaling || self.state_ != Statu_InRoom) {
      self.change_ability_cached_ = true;
      return;
    }
    JQ_ChangeAbilityReq request;
    // Built now rather than when the task was scheduled, so changes made during the delay are
    // included.
    request.msg_ability = self.MakeAbility();
    request.uint32_change_ability_2 = self.last_network_type_;
    signaling->requestChangeAbility(request);
    const std::string text = request.msg_ability.toString();
    morvik::monitor::OnlineLog(2, "KIVONetwork: RequestChangeAbility", text.c_str(), 0, nullptr);
  });
  // A non-positive id means no task was scheduled; storing 0 keeps a negative value from turning
  // into a large unsigned id.
  change_ability_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
}

// A failure is only logged here: no retry is started and no state changes.
void KIVONetworkImpl::onRequestChangeAbility(int32_t code, const std::string&, const JQ_ChangeAbilityRes*) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: onRequestChangeAbility ret:%d", code);
}

// Delays and replaces its task as RequestChangeAbility does. The two off flags are captured from
// the latest call, while the mute bits and up streams are read when the task runs. For a role
// other than 20 it returns before the cancel, so a task already waiting stays.
void KIVONetworkImpl::setSelfBitState(uint32_t videoOff, uint32_t subVideoOff) {
  if (enter_param_.role != kAnchorRole) return;
  if (self_bit_state_task_id_ != 0) work_looper_->CancelPeriodTask(static_cast<int>(self_bit_state_task_id_));
  self_bit_state_task_id_ = 0;
  if (local_tiny_id_.load() == 0) return;
  const int id = DelayOnWork(kSelfStateDelayMs, [videoOff, subVideoOff](KIVONetworkImpl& self) {
    self.self_bit_state_task_id_ = 0;
    // Starts from the mute bits and adds live streams. With no mute bits and audio and big video
    // up, the result is 0x09; a nonzero videoOff reduces it to 0x08. That flag also hides the
    // small stream, while sub video has its own.
    uint32_t bits = self.muted_bits_;
    if (self.UpStreamOf(KivoStreamTypeAudio)) bits |= 0x08;
    if (self.UpStreamOf(KivoStreamTypeBigVideo) && videoOff == 0) bits |= 0x01;
    if (self.UpStreamOf(KivoStreamTypeSmallVideo) && videoOff == 0) bits |= 0x02;
    if (self.UpStreamOf(KivoStreamTypeSubVideo) && subVideoOff == 0) bits |= 0x04;
    auto signaling = self.signaling_;
    if (!signaling) return;
    const uint64_t tinyId = self.local_tiny_id_.load();
    ROOM_LOG(kLevelInfo, "KIVONetwork: setSelfBitState %llu %X %s", static_cast<unsigned long long>(tinyId), bits,
             State2String(bits).c_str());
    JQ_AccountInfo own;
    own.uint64_tinyid = tinyId;
    own.uint32_stream_bits = bits;
    signaling->requestSetVideoReceive({own}, 2, 500);
  });
  self_bit_state_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
}

// ---- ping push and speed test ----

void KIVONetworkImpl::onReceivePingPush(const uint32_t&, const JQ_S2CPushPingReq*) {
  if (ping_tool_) ping_tool_->ReceiveServerPush();
}

void KIVONetworkImpl::StartSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                                     std::weak_ptr<Delegate> delegate) {
  KIVOSpeedTestParam param;
  param.sdkAppId = sdkAppId;
  param.userId = userId;
  param.userSig = userSig;
  param.terminalType = terminal_type_;
  // Tested before the listener is stored, so without a speed test object the call changes nothing.
  if (!speed_test_) return;
  {
    std::lock_guard<std::mutex> lock(speed_test_mutex_);
    speed_test_listener_ = std::move(delegate);
  }
  // The listener is already in place and the callback is set before Start, so even the first
  // progress report finds its receiver.
  speed_test_->SetCallback(std::weak_ptr<IKIVOSpeedTestCallback>(shared_from_this()));
  speed_test_->Start(param);
}

// Leaves the listener registered, so progress already posted to the work loop can still be
// delivered after this returns.
void KIVONetworkImpl::StopSpeedTest() {
  if (speed_test_) speed_test_->Stop();
}

void KIVONetworkImpl::onSpeedTestProgress(const _KIVOSpeedInfo& info, uint32_t finished, uint32_t total) {
  // Arrives on the speed test's worker; every listener call is made on the
  // work loop, like the other delegate calls.
  PostOnWork([info, finished, total](KIVONetworkImpl& self) {
    std::shared_ptr<Delegate> listener;
    {
      // The lock covers only the promotion to a shared pointer. The listener is called after it is
      // released, so it may start another speed test from the callback without deadlocking on this
      // mutex.
      std::lock_guard<std::mutex> lock(self.speed_test_mutex_);
      listener = self.speed_test_listener_.lock();
    }
    if (listener) listener->onSpeedTest(info, finished, total);
  });
}

}  // namespace zvmorvik
