// The room core's lifecycle: construction and destruction of the loops and
// the channel, Init and Uninit, the room clean-up, the ways to reach the
// work loop and the input of the UDP channel.
#include "room/kivo_network_impl.h"
#include "transport/bbr_bandwidth_est.h"

#include <arpa/inet.h>
#include <string.h>

#include <utility>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/pb/zv_pb.h"
#include "base/time/zvc_time.h"
#include "net/ping/ping_tool.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "signaling/env/kivo_env.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/log_uploader.h"

// Builds the room core around three loops and a UDP channel, and brings its session up and down.
// Public calls hop to the work loop, where the session state is changed; tasks carry weak
// pointers, so a queued task does not keep the core alive. Init first runs a full Uninit and then
// posts InitInternal, which creates the signaling and the user list manager and hands over the
// cached token. Incoming protocol packets travel from the channel to the work loop and on into the
// signaling. CleanAllInfo is the shared reset, and it spares the streams during a role change.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Used when the constructor gets no factory. It receives weak pointers, so the signaling is not
// handed ownership of the loops, the channel or the core.
KIVONetwork::SignalingFactory DefaultSignalingFactory() {
  return [](std::weak_ptr<ZVCIOLooper> work, std::weak_ptr<ZVCIOLooper> network,
            std::weak_ptr<KIVOUDPChannel> channel,
            std::weak_ptr<KIvoSignalSink> sink) -> std::shared_ptr<KIvoSignaling> {
    return KIvoSignalingImpl::create(std::move(work), std::move(network), std::move(channel),
                                     std::move(sink));
  };
}

// The text of one resolved server: dotted IPv4 or IPv6 text.
std::string ServerAddressText(const JQ_Server& server) {
  char text[64] = {0};
  if (server.addr_family == AF_INET6) {
    // inet_ntop reads exactly 16 bytes for IPv6, so a field of another length is refused and
    // yields empty text, which the caller skips.
    if (server.IPv6.size() != 16) return std::string();
    if (!inet_ntop(AF_INET6, server.IPv6.data(), text, sizeof(text))) return std::string();
  } else {
    in_addr addr{};
    // The number goes in unchanged, so server.ip has to be in network byte order already. Families
    // other than AF_INET6 are handled as IPv4.
    addr.s_addr = server.ip;
    if (!inet_ntop(AF_INET, &addr, text, sizeof(text))) return std::string();
  }
  return text;
}

// Decodes the cached token; false when the bytes are not a token record.
bool DecodeToken(const ZVCopyOnWriteBuffer& bytes, JQ_NetworkResult* token) {
  // The buffer struct holds a 32-bit size, so a longer input is refused rather than cut short by
  // the cast below.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return false;
  std::vector<uint8_t> copy(bytes.cdata(), bytes.cdata() + bytes.size());
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  const bool ok = token->DecodeStruct(&buf);
  // The record holds the token key: leave no copy behind.
  explicit_bzero(copy.data(), copy.size());
  return ok;
}

}  // namespace

KIVONetworkImpl::KIVONetworkImpl(const KivoTerminalType& terminalType, const uint32_t& version,
                                 SignalingFactory factory)
    : terminal_type_(terminalType),
      sdk_version_(version),
      signaling_factory_(factory ? std::move(factory) : DefaultSignalingFactory()) {
  // The loops come first because the speed test and the channel are built on the network loop.
  // weak_from_this is still empty inside a constructor, so the channel gets its delegate later, in
  // Init.
  work_looper_ = std::make_shared<ZVCIOLooper>("KivoWorkThread", false);
  up_looper_ = std::make_shared<ZVCIOLooper>("KivoUpThread", false);
  net_looper_ = std::make_shared<ZVCIOLooper>("KivoNetThread", true);
  ping_tool_ = std::make_shared<PingTool>();
  bandwidth_est_ = std::make_shared<BbrBandwidthEst>();
  mix_template_mgr_ = std::make_shared<MixTemplateMgr>();
  work_looper_->Start();
  up_looper_->Start();
  net_looper_->Start();
  // The speed test opens its probe channel at once, so it is made once the
  // network loop runs.
  speed_test_ = std::make_shared<KIVOSpeedTest>(net_looper_);
  channel_ = std::make_shared<KIVOUDPChannel>(net_looper_, false);
  channel_->Start();
  KivoDataReportManager::getInstance()->start();
  ZVCLogUploader::instance()->tryUploadLog();
  transcoding_adapter_ = std::make_shared<LiveTranscodingAdapter>();
  KIVOEnv::prepareDNSInfoServer();
}

// Tears down directly rather than through RunOnWork: by now the weak pointers to the core have
// expired, so a posted body would find no object and be skipped. Speed test, signaling, channel
// and down streams go before the loops are stopped.
KIVONetworkImpl::~KIVONetworkImpl() {
  if (speed_test_) speed_test_->Stop();
  speed_test_.reset();
  signaling_.reset();
  if (channel_) CloseChannel();
  DropAllDownStreams();
  // On its own thread a loop's Stop returns at once; the others are joined.
  net_looper_->Stop();
  up_looper_->Stop();
  work_looper_->Stop();
  KivoDataReportManager::getInstance()->stop();
  // A core released with the host's listener still set gives it back.
  DropEncodedDataListener();
  // A running request loop gives up at once and lets the adapter go.
  if (transcoding_adapter_) transcoding_adapter_->resetInfo();
  transcoding_adapter_.reset();
  if (ping_tool_) ping_tool_->Stop();
}

// ---- reaching the work loop ----

void KIVONetworkImpl::RunOnWork(std::function<void(KIVONetworkImpl&)> body) {
  if (work_looper_->IsCurrentThread()) {
    body(*this);
    return;
  }
  PostOnWork(std::move(body));
}

// Always queues, even on the work loop, so the body runs after the current task. The lock holds
// the core for the length of the body; if the core is gone, or not owned by a shared_ptr, the body
// is dropped silently.
void KIVONetworkImpl::PostOnWork(std::function<void(KIVONetworkImpl&)> body) {
  work_looper_->PostTask(ZV_FROM_HERE, [weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

// Runs the body once after the delay; the final false marks the task as not repeating. The
// returned id can be used to cancel it before then.
int KIVONetworkImpl::DelayOnWork(int delayMs, std::function<void(KIVONetworkImpl&)> body) {
  return work_looper_->PostPeriodTask(
      ZV_FROM_HERE, delayMs,
      [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
      },
      false);
}

int KIVONetworkImpl::RepeatOnWork(int periodMs, std::function<void(KIVONetworkImpl&)> body) {
  return work_looper_->PostPeriodTask(
      ZV_FROM_HERE, periodMs,
      [weak = weak_from_this(), body = std::move(body)] {
        auto self = weak.lock();
        if (!self) {
          // Without the core nobody is left who knows the task id, so the task cancels itself
          // instead of firing on with nothing to do.
          if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
          return;
        }
        body(*self);
      },
      true);
}

// The delegate is locked at the moment of the call, on the work loop, so a listener that has been
// released since is skipped.
void KIVONetworkImpl::CallDelegate(std::function<void(Delegate&)> call) {
  RunOnWork([call = std::move(call)](KIVONetworkImpl& self) {
    if (auto delegate = self.LockDelegate()) call(*delegate);
  });
}

// ---- lifecycle ----

int KIVONetworkImpl::Init(std::weak_ptr<Delegate> delegate, const _KIVONetworkInitParam& param) {
  // Must come before the post below. Off the work loop both are queued in this order; on it,
  // Uninit runs at once and InitInternal afterwards, so the old session is gone in both cases.
  Uninit();
  ROOM_LOG(kLevelInfo, "KIVONetwork: Init");
  // First point in this code where the channel learns its delegate, as the core has to be owned by
  // a shared_ptr for this pointer to work.
  if (channel_) channel_->SetDelegate(weak_from_this());
  KIVOEnv::resolveAnycastDNS([weak = weak_from_this(), work = std::weak_ptr<ZVCIOLooper>(work_looper_)](
                                 const std::vector<JQ_Server>& servers, const std::string& host) {
    // Only posts: the resolver thread never holds the core (else the core
    // could end on it).
    if (servers.empty()) return;
    // The loop is held weakly as well, so an answer that arrives after the core has released it is
    // dropped.
    auto looper = work.lock();
    if (!looper) return;
    looper->PostTask(ZV_FROM_HERE, [weak, servers, host] {
      if (auto self = weak.lock()) self->OnAnycastResolved(servers, host);
    });
  });
  PostOnWork([delegate = std::move(delegate), param](KIVONetworkImpl& self) {
    self.InitInternal(delegate, param);
  });
  return 0;
}

void KIVONetworkImpl::OnAnycastResolved(const std::vector<JQ_Server>& servers,
                                        const std::string& host) {
  if (servers.empty()) return;
  RunOnWork([servers, host](KIVONetworkImpl& self) {
    auto delegate = self.LockDelegate();
    if (!delegate) return;
    std::string joined;
    // Joins the readable addresses with semicolons and skips those that do not convert, so three
    // servers with an unreadable second one give "first;third". If nothing converts, the stored
    // entry is left untouched.
    for (const JQ_Server& server : servers) {
      const std::string text = ServerAddressText(server);
      if (text.empty()) continue;
      if (!joined.empty()) joined += ";";
      joined += text;
    }
    if (joined.empty()) return;
    delegate->store(kAnycastStoreKey + host, joined);
    ROOM_LOG(kLevelInfo, "Resolved %s anycast DNS:%s", host.c_str(), joined.c_str());
  });
}

// Runs on the work loop after UninitInternal. Account, state and hooks are set before
// signaling->init, because that call may come back into the core at once.
void KIVONetworkImpl::InitInternal(std::weak_ptr<Delegate> delegate,
                                   const _KIVONetworkInitParam& param) {
  delegate_ = std::move(delegate);
  InitTranscodingAdapter(param.sdkAppId, param.userSig, param.userId);
  ZVCLogUploader::instance()->setSDKInfo(param.sdkAppId, param.userId);
  auto signaling = signaling_factory_(work_looper_, net_looper_, channel_,
                                      std::weak_ptr<KIvoSignalSink>(weak_from_this()));
  // The member and the local both hold the signaling, so it stays alive through this function even
  // if a callback clears the member.
  signaling_ = signaling;
  user_list_manager_ = std::make_shared<KIVOUserListManager>(
      std::weak_ptr<KIVOUserListManager::Delegate>(weak_from_this()), work_looper_, signaling);

  JQ_NetworkResult token;
  if (!param.token.empty()) {
    JQ_NetworkResult decoded;
    if (!DecodeToken(param.token, &decoded)) {
      // A cached token that does not decode is not fatal: the session goes on with an empty token.
      ROOM_LOG(kLevelWarn, "KIVONetwork: cached token of %u bytes does not decode",
               static_cast<unsigned>(param.token.size()));
    } else if (decoded.uint32_sdkappid == param.sdkAppId && decoded.str_identifier == param.userId) {
      token = std::move(decoded);
    } else {
      ROOM_LOG(kLevelWarn, "KIVONetwork: cached token belongs to another account, not used");
    }
  }

  MakeEncoderSinkHooks();
  // CleanAllInfo empties local_account_ and may clear user_sig_, so these are filled in again for
  // each Init.
  local_account_.userId = param.userId;
  user_sig_ = param.userSig;
  sdk_app_id_ = param.sdkAppId;
  ROOM_LOG(kLevelInfo, "KIVONetwork: init sdkappid:%u, usr:%s last token size %u", param.sdkAppId,
           param.userId.c_str(), static_cast<unsigned>(param.token.size()));
  state_ = Statu_Idle;

  // A custom factory may return null; the rest of the setup still completes.
  if (signaling) {
    JQ_SdkCommInfo comm;
    comm.uint32_comm_1 = terminal_type_;
    comm.uint32_comm_2 = sdk_version_;
    comm.uint32_comm_3 = 3;
    comm.uint32_comm_4 = 1;
    comm.uint32_comm_7 = 0;
    // No lock is held here: the signaling may call back into the sink.
    signaling->init(UserAccount{param.sdkAppId, param.userId, param.userSig}, comm, token,
                    std::weak_ptr<KIVOIMsgChannelDelegate>(weak_from_this()));
  }
  // Tokens hold a key; the decoded copy goes with this frame.
  explicit_bzero(token.str_token_key.data(), token.str_token_key.size());

  {
    // play_config_ is shared with the down streams and is guarded by their mutex, the same one
    // switchToHighPerformanceMode takes to change it.
    std::lock_guard<std::recursive_mutex> lock(down_stream_mutex_);
    play_config_.app_id = param.sdkAppId;
    play_config_.terminal_type = terminal_type_;
  }
  // A nonzero id means the collector is already running, and a second one would collect everything
  // twice.
  if (status_task_id_ == 0) {
    const int id = RepeatOnWork(kStatusCollectPeriodMs, [](KIVONetworkImpl& self) {
      self.CollectStatus();
    });
    status_task_id_ = id > 0 ? static_cast<uint32_t>(id) : 0;
  }
}

int KIVONetworkImpl::Uninit() {
  RunOnWork([](KIVONetworkImpl& self) { self.UninitInternal(); });
  return 0;
}

void KIVONetworkImpl::UninitInternal() {
  ROOM_LOG(kLevelInfo, "KIVONetwork: Unint");
  // Cleared before CleanAllInfo, which would otherwise keep the streams and the member list for a
  // role change that will not finish.
  role_change_pending_ = false;
  role_change_start_ms_ = 0;
  CleanAllInfo();
  // StopAllPeriodTask does not cover the status task, because it has to survive a plain room
  // clean-up; it ends here.
  if (status_task_id_ != 0) {
    work_looper_->CancelPeriodTask(static_cast<int>(status_task_id_));
    status_task_id_ = 0;
  }
  local_tiny_id_ = 0;
  local_user_id_text_.clear();
  DropEncoderSinkHooks();
  // Moved out first: uninit may call back into the sink.
  auto signaling = std::move(signaling_);
  signaling_.reset();
  if (signaling) signaling->uninit();
  signaling.reset();
  if (user_list_manager_) {
    user_list_manager_->clear();
    user_list_manager_->stop();
  }
  user_list_manager_.reset();
  ROOM_LOG(kLevelInfo, "KIVONetwork: Uninit statu[%d->%d] ", static_cast<int>(state_), 0);
  // CleanAllInfo may leave the state at Statu_RequestedTokon, so a full Uninit has to force it
  // back to idle.
  state_ = Statu_Idle;
}

// Resets the room but not the login. With keep_streams, the members, the streams, enter_count_ and
// user_sig_ survive, while network measurements, pending frames, timers and access servers are
// reset either way.
void KIVONetworkImpl::CleanAllInfo() {
  // A pending role change keeps the streams, unless a switch is pending too; then they belong to
  // the room being left and are dropped.
  const bool keep_streams = role_change_pending_ && !switch_pending_;
  status_report_interval_ = kDefaultStatusReportInterval;
  report_tick_count_ = 0;
  last_answer_ms_ = 0;
  current_rtt_ = 0;
  upstream_loss_ = 0;
  answer_age_grade_ = 1;
  up_loss_windows_.clear();
  room_num_ = 0;
  location_ = 0;
  ROOM_LOG(kLevelInfo, "KIVONetwork: CleanAllInfo, statu[%d]", static_cast<int>(state_));
  // Falls back no further than needed: a state below Statu_RequestedTokon becomes idle, and one at
  // or past it returns to Statu_RequestedTokon, so the token step need not be repeated.
  state_ = state_ < Statu_RequestedTokon ? Statu_Idle : Statu_RequestedTokon;
  if (!keep_streams) {
    std::lock_guard<std::recursive_mutex> lock(user_list_mutex_);
    members_.clear();
    self_account_ = _KIVOAccountInfo();
    own_state_fix_ms_ = 0;
  }
  if (user_list_manager_) user_list_manager_->resetSeq();
  user_list_pushed_ = false;
  local_account_ = LocalAccount();
  if (!keep_streams) {
    DropAllUpStreams();
  }
  if (!keep_streams) DropAllDownStreams();
  {
    // Taken in a scope of its own, so the frame mutex is released before the remaining clean-up
    // steps run.
    std::lock_guard<std::recursive_mutex> lock(pending_frame_mutex_);
    pending_frames_.clear();
  }
  ResetIntakeState();
  qos_.reset();
  last_pushed_big_fps_ = 0;
  StopAllPeriodTask();
  if (!keep_streams) {
    enter_count_ = 0;
    user_sig_.clear();
  }
  SetAccessServer(JQ_Server());
  SetReceiveAccessList({});
  access_server_kind_ = -1;
  enter_param_.isBgp = 0;
}

// Walks over pointers to the ids so that each one is cancelled and set back to 0; calling it again
// is then harmless.
void KIVONetworkImpl::StopAllPeriodTask() {
  for (uint32_t* id : {&heartbeat_task_id_, &change_ability_task_id_, &retry_task_id_,
                       &self_bit_state_task_id_, &video_full_list_task_id_}) {
    if (*id != 0) work_looper_->CancelPeriodTask(static_cast<int>(*id));
    *id = 0;
  }
  heartbeat_miss_count_ = 0;
}

std::vector<uint32_t> KIVONetworkImpl::periodTaskIds() const {
  // setPeriodTaskIdsForTesting uses the same order, so a list read here can be written back there.
  // A new task id has to go into both.
  return {heartbeat_task_id_, video_full_list_task_id_, change_ability_task_id_, retry_task_id_,
          self_bit_state_task_id_};
}

void KIVONetworkImpl::setPeriodTaskIdsForTesting(const std::vector<uint32_t>& ids,
                                                 uint32_t missCount) {
  uint32_t* slots[] = {&heartbeat_task_id_, &video_full_list_task_id_, &change_ability_task_id_,
                       &retry_task_id_, &self_bit_state_task_id_};
  // Stops at the end of the shorter side: a list of two ids changes the first two slots and leaves
  // the other three, and entries past the fifth are ignored.
  for (size_t i = 0; i < 5 && i < ids.size(); ++i) *slots[i] = ids[i];
  heartbeat_miss_count_ = missCount;
}

// ---- UDP channel (network loop) ----

namespace {
// Set while this thread closes the channel on purpose; the channel reports
// the close synchronously, on the closing thread.
thread_local bool t_closing_channel = false;
}  // namespace

void KIVONetworkImpl::CloseChannel() {
  // The flag covers just the Close call, so OnStatus can log a deliberate close as information and
  // other disconnects as errors. It is thread-local, so a disconnect reported on another thread
  // meanwhile still counts as an error.
  t_closing_channel = true;
  channel_->Close();
  t_closing_channel = false;
}

void KIVONetworkImpl::OnStatus(KIVOUDPChannel::Status status, KIVOUDPChannel::Error error) {
  if (status == KIVOUDPChannel::kStatusDisconnected) {
    ROOM_LOG(t_closing_channel ? kLevelInfo : kLevelError, "KIVONetwork: udp channel status UnConnect error:%d!!!",
             static_cast<int>(error));
  }
}

void KIVONetworkImpl::OnRecvPb(ZVCopyOnWriteBuffer buffer, const sockaddr_storage& from,
                               uint64_t recvMs) {
  // Hops to the work loop because signaling_ is set and cleared there. A packet that arrives after
  // Uninit finds it null and is dropped.
  PostOnWork([buffer = std::move(buffer), from, recvMs](KIVONetworkImpl& self) {
    // The local copy keeps the signaling alive for the whole call, even if handling the packet
    // leads to UninitInternal.
    if (auto signaling = self.signaling_) signaling->incomming(buffer, from, recvMs);
  });
}

void KIVONetworkImpl::OnRecv(ZVCopyOnWriteBuffer, const sockaddr_storage&, uint64_t) {
  const uint64_t now = zvf_gettickcount();
  const uint64_t last = unknown_log_ms_.load();
  // Unknown packets are dropped, and the warning is limited to one per interval so that a stream
  // of them cannot flood the log.
  if (now - last > kUnknownPacketLogIntervalMs) {
    unknown_log_ms_ = now;
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv unknown udp packet");
  }
}

// ---- texts ----

std::string KIVONetworkImpl::State2String(uint32_t state) {
  // The table order is the print order and does not follow the bit values. A bit that is not set
  // prints a dash, so 0x49 gives "-MuteA--AVbig--" and 0 gives eight dashes.
  static const struct {
    uint32_t bit;
    const char* name;
  } kParts[] = {{0x80, "PK"},  {0x40, "MuteA"}, {0x10, "MuteBig"}, {0x20, "MuteSub"},
                {0x08, "A"},   {0x01, "Vbig"},  {0x02, "Vsmall"},  {0x04, "Vsub"}};
  std::string text;
  for (const auto& part : kParts) text += (state & part.bit) ? part.name : "-";
  return text;
}

std::string KIVONetworkImpl::GetStrRoomId() const {
  // The text room id wins when both are present; the numeric id is used only if the text is empty.
  if (!enter_param_.strRoomId.empty()) return enter_param_.strRoomId;
  return std::to_string(enter_param_.roomId);
}

}  // namespace zvmorvik
