// The enter road: information servers, channels and keys, the access query
// and its answers, enter-room over the access list, and the classification
// of received datagrams.
#include "signaling/engine/kivo_signaling_impl.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "signaling/crypto/ecdh_key.h"
#include "signaling/env/kivo_env.h"
#include "signaling/msgchannel/io_looper_msg_channel_runner.h"
#include "signaling/protocol/kivo_protocol_env.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "telemetry/key_point_report.h"

// Runs an enter attempt from the first query to the chosen access server. After create and init,
// enterroom clears the last attempt, collects information servers, opens two encrypted channels
// and sets their key from a cached token or a fresh agreement. The first good access answer fills
// acc_servers_, and requestEnterRoom then walks that list until a server accepts. Delayed work
// goes through postTask, which holds the engine weakly, and carries the value of attempt_ so that
// leftovers of an older attempt drop out. Received datagrams are posted to the work loop and
// sorted there by source address.
#define ENGINE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Delay of the single server found by name that a batch over the default list may ask as well.
constexpr int64_t kPhaseOneDelayMs = 500;
// Multiplied by the position in info_servers_, so the entry at index 3 is asked after 900 ms.
constexpr int64_t kStaggerMs = 300;
// A cached token must still be valid for two hours when the attempt starts, or a new key is agreed
// instead.
constexpr uint64_t kTokenMarginSeconds = 7200;
// Goes with a freshly agreed key only; a token brings its own length in uint32_encrypt_param.
constexpr uint32_t kAgreedTagLength = 8;
// Equals the length of the MD5 digest that GetECDHShareKey writes.
constexpr uint32_t kAgreedKeyLength = 16;
// Time for the information servers' name to resolve before an attempt that
// asked nobody ends.
constexpr int64_t kNothingAskedGiveUpMs = 6000;
// An enter with no usable information server address and no name: a bad
// configuration, like a bad key.
constexpr int32_t kNoInfoServer = -3301;

// Unsigned milliseconds between two stamps, as text: 1500 and 1200 give 300. Only the later stamp
// is tested for 0; an unset earlier one would yield the whole later value.
std::string Diff(uint64_t later, uint64_t earlier) {
  // A missing later stamp prints as the all-ones value.
  const uint64_t value = later == 0 ? UINT64_MAX : later - earlier;
  return std::to_string(value);
}

// True if either family is filled in; an IPv4 address of 0 counts as none.
bool HasAddress(const JQ_Server& s) { return s.ip != 0 || !s.IPv6.empty(); }

}  // namespace

// With start and enter_call at 1000, access at 1240 and enter at 1400, this prints getip 240,
// enterroom 160 and all 400. The token part shows the all-ones value if no token answer came in
// this attempt.
std::string KIvoSignalingImpl::Statis::toString() const {
  return "signal statis:(token:" + Diff(token, start) + " getip:" + Diff(access, enter_call) +
         " enterroom:" + Diff(enter, access) + " all:" + Diff(enter, start) + ")";
}

std::shared_ptr<KIvoSignaling> KIvoSignaling::create(std::weak_ptr<ZVCIOLooper> work,
                                                     std::weak_ptr<ZVCIOLooper> network,
                                                     std::weak_ptr<KIVOUDPChannel> media,
                                                     std::weak_ptr<KIvoSignalSink> sink) {
  return KIvoSignalingImpl::create(std::move(work), std::move(network), std::move(media), std::move(sink));
}

// Wraps the work looper in a runner, because the engine itself knows only the runner interface;
// the overload below takes any other runner.
std::shared_ptr<KIvoSignalingImpl> KIvoSignalingImpl::create(std::weak_ptr<ZVCIOLooper> work,
                                                             std::weak_ptr<ZVCIOLooper> network,
                                                             std::weak_ptr<KIVOUDPChannel> media,
                                                             std::weak_ptr<KIvoSignalSink> sink) {
  return create(std::make_shared<IOLooperMsgChannelRunner>(std::move(work)), std::move(network),
                std::move(media), std::move(sink));
}

// The engine has to be made here: weak_self_ can be set only once a shared_ptr owns the object,
// and postTask, init and openInfoChannels depend on it. With weak_self_ unset, posted tasks would
// do nothing and init would throw std::bad_weak_ptr.
std::shared_ptr<KIvoSignalingImpl> KIvoSignalingImpl::create(
    std::shared_ptr<KIVOMsgChannelRunner> work, std::weak_ptr<ZVCIOLooper> network,
    std::weak_ptr<KIVOUDPChannel> media, std::weak_ptr<KIvoSignalSink> sink) {
  std::shared_ptr<KIvoSignalingImpl> engine(
      new KIvoSignalingImpl(std::move(work), std::move(network), std::move(media), std::move(sink)));
  engine->weak_self_ = engine;
  return engine;
}

// The two task lists are created here and shared with process_ in init, so clearing them in
// enterroom also empties what the protocol side sees.
KIvoSignalingImpl::KIvoSignalingImpl(std::shared_ptr<KIVOMsgChannelRunner> work,
                                     std::weak_ptr<ZVCIOLooper> network,
                                     std::weak_ptr<KIVOUDPChannel> media,
                                     std::weak_ptr<KIvoSignalSink> sink)
    : runner_(std::move(work)),
      net_looper_(std::move(network)),
      media_(std::move(media)),
      sink_(std::move(sink)),
      pending_(std::make_shared<SendTaskList>()),
      serial_(std::make_shared<SendTaskList>()) {}

// By now no shared_ptr is left, so tasks still waiting in the runner fail to lock weak_self_ and
// do nothing.
KIvoSignalingImpl::~KIvoSignalingImpl() {
  uninit();
  pending_->clear();
  serial_->clear();
}

// Captures the engine weakly: a waiting task does not keep it alive, while a running one holds it
// until the task returns. A delay of 0 or less uses the plain queue. Tasks that belong to one
// attempt must compare attempt_ themselves.
void KIvoSignalingImpl::postTask(int64_t delayMs, std::function<void(KIvoSignalingImpl&)> task) {
  std::weak_ptr<KIvoSignalingImpl> weak = weak_self_;
  auto run = [weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  };
  if (delayMs <= 0) {
    runner_->PostTask(std::move(run));
  } else {
    runner_->PostDelayedTask(delayMs, std::move(run));
  }
}

// Must run before enterroom and the requests. The cached token is only stored here; whether it is
// still usable is decided in enterroom.
int KIvoSignalingImpl::init(const UserAccount& account, const JQ_SdkCommInfo& commInfo,
                            const JQ_NetworkResult& cachedToken,
                            std::weak_ptr<KIVOIMsgChannelDelegate> msgDelegate) {
  // process_ gets the engine as a weak sink, since the engine owns process_ and a strong pointer
  // back would keep both alive for good.
  process_ = std::make_shared<KIVOProtocolProcess>(
      std::weak_ptr<KIvoSingalProxySink>(std::static_pointer_cast<KIvoSingalProxySink>(
          std::shared_ptr<KIvoSignalingImpl>(weak_self_))),
      pending_, serial_, runner_);
  process_->init(account, commInfo);
  process_->setMsgChannelDelegate(std::move(msgDelegate));
  token_ = cachedToken;
  return 0;
}

// Closes the channels before letting go of them, so they stop even if something else still holds a
// reference. A second call finds null pointers and does nothing, which the destructor relies on.
int KIvoSignalingImpl::uninit() {
  if (ch4_) ch4_->Close();
  if (ch6_) ch6_->Close();
  ch4_.reset();
  ch6_.reset();
  return 0;
}

// Works once: the next enterroom takes the key agreement road and clears the flag there.
int KIvoSignalingImpl::forceTokenInvalid() {
  force_token_invalid_ = 1;
  return 0;
}

// Only leaves a mark. The next access answer turns it into -3341, unless the enter reason is 3;
// requestQuitRoom clears it.
int KIvoSignalingImpl::notifyQuitRoom() {
  quit_requested_ = 1;
  return 0;
}

// Replaces both channels for the new attempt, closing the old ones first. Encryption is switched
// on without a key, so setInfoKey has to follow before the queries go out.
void KIvoSignalingImpl::openInfoChannels() {
  for (std::shared_ptr<KIVOUDPChannel>* channel : {&ch4_, &ch6_}) {
    if (*channel) (*channel)->Close();
    *channel = std::make_shared<KIVOUDPChannel>(net_looper_, false);
    (*channel)->Start();
    (*channel)->SetDelegate(
        std::static_pointer_cast<KIVOUDPChannel::Delegate>(std::shared_ptr<KIvoSignalingImpl>(weak_self_)));
    (*channel)->SetEncrypt(true);
  }
}

// Both channels share one key and tag length. Null channels are skipped, so a token that arrives
// after uninit does no harm here.
void KIvoSignalingImpl::setInfoKey(const ZVCopyOnWriteBuffer& key, uint32_t tagLength) {
  if (ch4_) ch4_->SetEncryptParam(key, tagLength);
  if (ch6_) ch6_->SetEncryptParam(key, tagLength);
}

// Returns -1 before init, 2 when the cached token is used and 1 when a new key is agreed. A failed
// agreement also returns 1; the sink learns of it through onRequestACCIP before this call returns.
int KIvoSignalingImpl::enterroom(const EnterRoomPara& para) {
  if (!process_) {
    ENGINE_LOG(kLevelError, "Signal: enterroom before init");
    return -1;
  }
  const uint64_t now_ms = runner_->NowMs();
  // Raised before anything is scheduled, so tasks and name lookups of the previous attempt no
  // longer match and those of this one do.
  ++attempt_;
  pending_->clear();
  serial_->clear();
  // GetECDHShareKey appends to this buffer; a leftover key would make it 66 bytes long and fail
  // the check for 33 below. On the token road it stays empty.
  own_key_.Clear();
  current_acc_ = JQ_Server();
  acc_index_ = 0;
  // An empty list means that no access answer has been accepted yet; batches, delayed queries and
  // late answers all test it.
  acc_servers_.clear();
  info_servers_.clear();
  process_->clear();
  abandoned_ = false;
  queries_sent_ = 0;
  statis_ = Statis();
  statis_.start = now_ms;
  statis_.enter_call = now_ms;

  // Stored before any query is built, because requestACCIP and the reenter checks read para_.
  para_ = para;
  prepareDefaultInfoIp(para_.servers);
  prepareDNSInfoIp();
  openInfoChannels();
  process_->setTinyId(token_.uint64_tinyid);
  // Lets one access result through to the sink for this attempt; whoever reports first sets it to
  // 1.
  answered_ = 0;

  const std::string first_access_ip = signaling_env::firstAccessIP();
  // The stamp is in milliseconds and the expiry in seconds. At 5000000 ms the limit is 5000 + 7200
  // = 12200: an expiry of 12199 counts as expired, 12200 does not.
  const bool expired = token_.uint64_expire_time < now_ms / 1000 + kTokenMarginSeconds;
  // The token must also be complete, have a tag length from 8 to 16, and name the same access
  // address as firstAccessIP gives now. If one condition fails, a new key is agreed.
  if (!expired && force_token_invalid_ == 0 && token_.uint64_tinyid != 0 &&
      !token_.str_token_key.empty() && !token_.str_token.empty() && token_.uint32_encrypt_param >= 8 &&
      token_.uint32_encrypt_param <= 16 &&
      token_.str_access_ip == first_access_ip) {
    process_->setToken(token_);
    // Claimed before the key reaches the channels, in the same order as in onRequestToken.
    claimRoomKeySeq();
    setInfoKey(ZVCopyOnWriteBuffer(token_.str_token_key.data(), token_.str_token_key.size()),
               token_.uint32_encrypt_param);
    batchRequestAccIP(1);
    checkSomethingAsked();
    return 2;
  }

  ENGINE_LOG(kLevelInfo, "Signal: enterroom, Token is expired, expired:%d, ForceTokenInvalid:%d",
             expired ? 1 : 0, force_token_invalid_);
  force_token_invalid_ = 0;
  ZVCopyOnWriteBuffer key;
  const int rc = GetECDHShareKey(ZVGlobalEnvConfig::curEnvKIVOAccessPublicKey(), key, own_key_);
  // The sizes are checked as well as the code: 16 bytes of session key, and 33 for the compressed
  // point, one prefix byte plus 32 bytes of x.
  if (rc != 0 || key.size() != kAgreedKeyLength || own_key_.size() != 33) {
    // Without a key the query would carry the user signature in clear:
    // the attempt fails before anything is sent.
    ENGINE_LOG(kLevelError, "Signal: enterroom, key agreement failed:%d", rc);
    own_key_.Clear();
    // State 2 makes batchRequestAccIP skip these entries.
    for (MyRequestServer& entry : info_servers_) entry.state = 2;
    statis_.access = runner_->NowMs();
    if (answered_ == 0) {
      answered_ = 1;
      if (auto sink = lockSink()) {
        // If the code was 0 but a size was wrong, kECDHComputeFailed is reported, so the sink does
        // not read the failure as success.
        sink->onRequestACCIP(rc != 0 ? rc : kECDHComputeFailed, "key agreement failed", nullptr,
                             JQ_Server(), &token_);
      }
    }
    return 1;
  }
  setInfoKey(key, kAgreedTagLength);
  batchRequestAccIP(1);
  checkSomethingAsked();
  return 1;
}

// Covers the cases in which no query goes out and so no time-out of a query would end the attempt.
// Called after the first batch.
void KIvoSignalingImpl::checkSomethingAsked() {
  const uint64_t attempt = attempt_;
  if (info_servers_.empty() && KIVOEnv::getSignalHostName().empty()) {
    // No usable address and no name to look one up: no query can ever be
    // sent, so no time-out would ever end the attempt. It fails now, after
    // the caller has taken its result.
    ENGINE_LOG(kLevelError, "Signal: enterroom, no usable information server address");
    postTask(0, [attempt](KIvoSignalingImpl& self) {
      if (self.attempt_ == attempt) self.accessTotalFailure(kNoInfoServer, "no usable information server address",
                                                            nullptr, JQ_Server());
    });
    return;
  }
  // Addresses found by name come later, or never (the lookup fails without
  // a word): when still nothing was asked, the attempt ends as a time-out.
  postTask(kNothingAskedGiveUpMs, [attempt](KIvoSignalingImpl& self) {
    // A newer attempt, a sent query, a reported result or a known access server each mean that
    // this guard is no longer needed.
    if (self.attempt_ != attempt || self.queries_sent_ != 0 || self.answered_ != 0 ||
        !self.acc_servers_.empty()) {
      return;
    }
    ENGINE_LOG(kLevelError, "Signal: enterroom, no information server was asked");
    ZVCKeyPointReportModule::getInstance()->setErrorCode(-3307);
    // Called directly, because onRequestACCIP would treat -3307 as one server's time-out and go on
    // waiting while other entries are left.
    self.accessTotalFailure(-3307, "Request Timeout", nullptr, JQ_Server());
  });
}

// Servers given by the caller replace the built-in list rather than add to it. Duplicates are
// skipped, and the order kept here later decides how long each entry waits in a batch.
void KIvoSignalingImpl::prepareDefaultInfoIp(const std::vector<JQ_Server>& servers) {
  const std::vector<JQ_Server> list = servers.empty() ? KIVOEnv::getSignalDefaultIp() : servers;
  for (const JQ_Server& server : list) {
    const bool known = std::any_of(info_servers_.begin(), info_servers_.end(),
                                   [&](const MyRequestServer& e) { return e.server == server; });
    if (!known) {
      MyRequestServer entry;
      entry.server = server;
      // Source 1 marks entries from this list, 2 those found by name; batches pick entries by this
      // number.
      entry.source = 1;
      info_servers_.push_back(entry);
    }
  }
  for (const MyRequestServer& entry : info_servers_) {
    ENGINE_LOG(kLevelInfo, "Anycast %s", entry.server.toString().c_str());
  }
}

// Uses addresses from an earlier lookup at once and starts a new lookup in any case. The result is
// 0 whatever happens, since the lookup ends after this returns.
int KIvoSignalingImpl::prepareDNSInfoIp() {
  const std::vector<JQ_Server> cached = KIVOEnv::getDNSInfoServer();
  if (!cached.empty()) {
    bool any_ipv4 = false;
    for (const JQ_Server& server : cached) {
      // Noted before the duplicate test, so an IPv4 address already in the list counts too.
      if (server.addr_family == AF_INET) any_ipv4 = true;
      const bool known = std::any_of(info_servers_.begin(), info_servers_.end(),
                                     [&](const MyRequestServer& e) { return e.server == server; });
      if (known) continue;
      MyRequestServer entry;
      entry.server = server;
      entry.source = 2;
      info_servers_.push_back(entry);
      ENGINE_LOG(kLevelInfo, "Signal: prepareInfoServerIP byHost: %s ahead", server.toString().c_str());
    }
    // Addresses by name are asked straight away only when none is IPv4. Otherwise they stay in
    // reserve for the one early query or the fallback in onRequestACCIP.
    if (!any_ipv4) batchRequestAccIP(2);
  }

  // The resolution thread owns copies of what it needs and touches no engine
  // state: it posts its result to the work loop.
  std::shared_ptr<KIVOMsgChannelRunner> runner = runner_;
  std::weak_ptr<KIvoSignalingImpl> weak = weak_self_;
  const std::string host = KIVOEnv::getSignalHostName();
  const uint64_t attempt = attempt_;
  // Detached, so a slow lookup blocks neither the attempt nor the engine's destruction. It holds
  // the runner strongly and the engine weakly.
  std::thread([runner, weak, host, attempt] {
    std::vector<JQ_Server> resolved;
    KIVOEnv::resolveHostname(host, 0, SOCK_DGRAM, &resolved);
    if (resolved.empty()) {
      ENGINE_LOG(kLevelWarn, "Signal: getHostByName error");
      return;
    }
    if (!runner->IsAlive()) return;
    runner->PostTask([weak, resolved, attempt] {
      auto self = weak.lock();
      // Drops the result if the engine is gone or another enterroom has started meanwhile.
      if (!self || self->attempt_ != attempt) return;
      bool any_ipv4 = false;
      int ipv4_count = 0;
      for (const JQ_Server& server : resolved) {
        if (server.addr_family == AF_INET) {
          any_ipv4 = true;
          // Takes at most two IPv4 addresses, counting known ones, and does not limit IPv6: five
          // IPv4 and two IPv6 addresses leave the first two IPv4 and both IPv6.
          if (++ipv4_count > 2) continue;
        }
        ENGINE_LOG(kLevelInfo, "Signal: prepareInfoServerIP byHost: %s", server.toString().c_str());
        const bool known = std::any_of(self->info_servers_.begin(), self->info_servers_.end(),
                                       [&](const MyRequestServer& e) { return e.server == server; });
        if (known) continue;
        MyRequestServer entry;
        entry.server = server;
        entry.source = 2;
        self->info_servers_.push_back(entry);
      }
      if (!any_ipv4) self->batchRequestAccIP(2);
    });
  }).detach();
  return 0;
}

// Asks the servers of one source, spread over time and ports. Take three default servers at
// indexes 0 to 2, one by name at index 3, a default count of 3 and two ports. A batch for source 1
// asks the named one after 500 ms on the first port with 2 retries. The defaults follow at 0, 300
// and 600 ms on the second, first and second port, with 5, 5 and 2 retries.
void KIvoSignalingImpl::batchRequestAccIP(uint32_t source) {
  if (!acc_servers_.empty()) return;
  const std::vector<uint32_t>& ports = KIVOEnv::getSignalPorts();
  if (ports.empty()) return;
  // A negative count is raised to 0 first, as the cast would make it a huge number.
  const size_t default_count = static_cast<size_t>(std::max(0, KIVOEnv::getDefaultIpCount()));
  size_t counter = 0;
  const uint64_t attempt = attempt_;
  auto ask_later = [this, attempt](int64_t delay, JQ_Server server, uint32_t retries) {
    postTask(delay, [attempt, server, retries](KIvoSignalingImpl& self) {
      // Tested again when the delay is over, because another server may have answered in between.
      if (self.attempt_ != attempt || !self.acc_servers_.empty()) return;
      self.requestACCIP(server, KIVOEnv::getSignalPorts(), retries);
    });
  };

  bool phase_one = false;
  if (source == 1 && info_servers_.size() > default_count) {
    for (MyRequestServer& entry : info_servers_) {
      if (entry.source != 2 || entry.server.type != 0 || entry.state == 2) continue;
      JQ_Server server = entry.server;
      server.port = ports[counter++ % ports.size()];
      ask_later(kPhaseOneDelayMs, server, 2);
      // Keeps a later batch for source 2 from asking this server a second time.
      entry.requested = 1;
      phase_one = true;
      break;
    }
  }

  size_t taken = 0;
  for (size_t i = 0; i < info_servers_.size(); ++i) {
    MyRequestServer& entry = info_servers_[i];
    if (entry.source != source || entry.server.type != 0 || entry.state == 2) continue;
    if (source == 2 && entry.requested != 0) continue;
    uint32_t retries = 5;
    if (source == 1) {
      ++taken;
      // Only the default server whose turn equals the default count gets the shorter retry count,
      // and only if a named server was scheduled above.
      if (taken == default_count && phase_one) retries = 2;
    }
    JQ_Server server = entry.server;
    server.port = ports[counter++ % ports.size()];
    // Only the entry at the very front is asked at once. The index counts skipped entries too, so
    // in a fallback batch the named servers at indexes 4 and 5 wait 1200 and 1500 ms.
    if (i == 0) {
      requestACCIP(server, ports, retries);
    } else {
      ask_later(static_cast<int64_t>(i) * kStaggerMs, server, retries);
    }
  }
}

int KIvoSignalingImpl::requestACCIP(const JQ_Server& server, const std::vector<uint32_t>& ports,
                                    uint32_t retries) {
  if (!process_) return -1;
  auto* report = ZVCKeyPointReportModule::getInstance();
  // Key point 30005 is marked for a first enter only, 34002 for re-enters as well.
  if (para_.uint32_reenter == 0) report->tagKeyPointStart(30005, -1);
  report->tagKeyPointStart(34002, -1);
  // Read by checkSomethingAsked: once this is above 0, the time-out of the query is left to end
  // the attempt.
  ++queries_sent_;
  return process_->requestACCIPandSign(para_, server, own_key_, ports, retries);
}

// Takes over the token and moves the channels to its key. On an error the old token and key stay,
// but the sink is told all the same, possibly with a null result.
void KIvoSignalingImpl::onRequestToken(int32_t code, const std::string& msg,
                                       std::shared_ptr<JQ_NetworkResult> result) {
  statis_.token = runner_->NowMs();
  auto adopt = [code, msg, result](KIvoSignalingImpl& self) {
    if (code == 0 && result) {
      // Queries sent after this pass an empty public key, as they do on the cached token road.
      self.own_key_.Clear();
      // The same key reported again keeps counting its window; a new key
      // starts a record of its own before anything is sealed under it.
      const bool same_key = self.token_.str_token_key == result->str_token_key &&
                            self.token_.uint64_tinyid == result->uint64_tinyid;
      self.token_ = *result;
      if (!same_key) self.room_key_used_ = false;
      self.claimRoomKeySeq();
      self.setInfoKey(ZVCopyOnWriteBuffer(result->str_token_key.data(), result->str_token_key.size()),
                      result->uint32_encrypt_param);
    }
    if (auto sink = self.lockSink()) sink->onRequestToken(code, msg, result.get());
  };
  // On the work thread the token is taken over before this returns; from another thread it is
  // posted. The lambda holds the result by shared_ptr, so it outlives the caller.
  if (runner_->IsCurrentThread()) {
    adopt(*this);
  } else {
    postTask(0, adopt);
  }
}

// Records the outcome of the access query, 1 for a good answer and 0 for total failure, and skips
// re-enters.
void KIvoSignalingImpl::addEvent5002(unsigned param) {
  if (para_.uint32_reenter != 0) return;
  ZVCEventRecorder::getInstance()->addEventMsg("18446744073709551615", static_cast<ZVEEventID>(5002),
                                               param, ZVCEventRecorder::kNoParam, "",
                                               KivoStreamTypeNone);
}

// Ends the access phase. The states are set to 2 so that existing entries are not asked again, and
// answered_ keeps a second failure from reaching the sink.
void KIvoSignalingImpl::accessTotalFailure(int32_t code, const std::string& msg,
                                           const JQ_GroupVideoQueryAccessBodyRes* body,
                                           const JQ_Server& from) {
  // A time-out stays a time-out (which the room retries): an unsealed error
  // a query saw went to the sink as a note only.
  for (MyRequestServer& entry : info_servers_) entry.state = 2;
  statis_.access = runner_->NowMs();
  ENGINE_LOG(kLevelError, "Signal: onRequestACCIP Error");
  addEvent5002(0);
  if (answered_ == 0) {
    answered_ = 1;
    if (auto sink = lockSink()) sink->onRequestACCIP(code, msg, body, from, &token_);
  }
}

// Judges one answer or time-out in a fixed order: a wish to quit comes first, then failure, then
// success. Only the first good answer fills the access list and leads on to requestEnterRoom.
void KIvoSignalingImpl::onRequestACCIP(int32_t code, const std::string& msg,
                                       const JQ_GroupVideoQueryAccessBodyRes* body,
                                       const JQ_Server& from) {
  // The port is ignored because queries to one server go out on changing ports. The entry is null
  // if the address is not in the list.
  auto entry_it = std::find_if(info_servers_.begin(), info_servers_.end(),
                               [&](const MyRequestServer& e) { return compareWithoutPort(e.server, from); });
  MyRequestServer* entry = entry_it == info_servers_.end() ? nullptr : &*entry_it;

  // Enter reason 3 overrules the mark of notifyQuitRoom, but not abandoned_.
  const bool quit = quit_requested_ != 0 && para_.uint32_enter_reason != 3;
  if (quit || abandoned_) {
    if (quit) quit_requested_ = 0;
    if (answered_ == 0) {
      answered_ = 1;
      if (auto sink = lockSink()) {
        sink->onRequestACCIP(-3341, "request quit room when entering room", nullptr, from, nullptr);
      }
    }
    return;
  }

  if (code != 0 || body == nullptr || body->rpt_access_server.empty()) {
    if (entry != nullptr) entry->state = 2;
    // Another server has already delivered the access list, so this failure no longer matters.
    if (!acc_servers_.empty()) return;
    const bool any_left = std::any_of(info_servers_.begin(), info_servers_.end(),
                                      [](const MyRequestServer& e) { return e.state != 2; });
    // With three servers, the first two time-outs return here and the third, with none left, ends
    // the attempt. A code other than -3307 ends it at once, even if others are still being asked.
    if (any_left && code == -3307) {
      // The fallback starts when the last default server has failed. The source test keeps
      // time-outs of named servers from starting it again.
      if (isFailedOnRequestAccIPByDefaultIP() && entry != nullptr && entry->source == 1) {
        ENGINE_LOG(kLevelWarn, "Signal: onRequestACCIP default IP Faild, Request by Host IP");
        batchRequestAccIP(2);
        ZVCKeyPointReportModule::getInstance()->setErrorCode(-4005);
      }
      return;
    }
    accessTotalFailure(code, msg, body, from);
    return;
  }

  if (entry != nullptr) entry->state = 1;
  addEvent5002(1);
  // Later good answers only mark their entry and record the event; the list from the first one
  // stays.
  if (!acc_servers_.empty()) return;
  statis_.access = runner_->NowMs();
  // An entry with both families becomes two, IPv6 first, so two such servers give four candidates.
  // Each then has one address to compare with the sender of a datagram.
  for (const JQ_Server& server : body->rpt_access_server) {
    if (!server.IPv6.empty()) {
      JQ_Server v6;
      v6.IPv6 = server.IPv6;
      v6.port = server.port;
      v6.type = server.type;
      v6.addr_family = AF_INET6;
      acc_servers_.push_back(v6);
    }
    if (server.ip != 0) {
      JQ_Server v4;
      v4.ip = server.ip;
      v4.port = server.port;
      v4.type = server.type;
      v4.addr_family = AF_INET;
      acc_servers_.push_back(v4);
    }
  }
  ENGINE_LOG(kLevelInfo, "Signal: onRequestACCIP SUCC, size:%d, ACC ip(%d), %s",
             static_cast<int>(body->rpt_access_server.size()), static_cast<int>(acc_servers_.size()),
             acc_servers_.empty() ? "" : acc_servers_.front().toString().c_str());
  process_->setAccessPointType(body->uint32_access_point_type);
  const uint64_t attempt = attempt_;
  // Checks attempt_ when it runs, so a new enterroom made in the meantime is not followed by a
  // request from the old list.
  postTask(0, [attempt](KIvoSignalingImpl& self) {
    if (self.attempt_ != attempt) return;
    auto* report = ZVCKeyPointReportModule::getInstance();
    report->tagKeyPointStart(30006, -1);
    report->tagKeyPointStart(34003, -1);
    self.requestEnterRoom();
  });
  if (answered_ == 0) {
    answered_ = 1;
    if (auto sink = lockSink()) sink->onRequestACCIP(0, msg, body, from, &token_);
  }
}

void KIvoSignalingImpl::onAdvisoryACCIPError(int32_t, const std::string&, const JQ_Server&) {
  // The query it names keeps being asked; its time-out reports the code
  // (handleTimeout), so one forged datagram cannot end the attempt.
}

// Independent of the enter attempt: neither a quit mark nor answered_ holds this answer back.
void KIvoSignalingImpl::onRequestQueryConfig(int32_t code, const std::string& msg,
                                             const JQ_GroupVideoQueryConfigBodyRes* body,
                                             const JQ_Server&) {
  if (auto sink = lockSink()) sink->onRequestQueryConfig(code, msg, body);
}

// Asks the next usable access server. The index moves on before the request, so each call goes
// further down the list: with types 0, 1, 0 the first call asks the first entry, the second call
// the third, and the next returns -1.
int KIvoSignalingImpl::requestEnterRoom() {
  if (!process_) return -1;
  while (acc_index_ < acc_servers_.size()) {
    const JQ_Server server = acc_servers_[acc_index_++];
    if (server.type != 0) continue;
    process_->requestEnterRoom(para_, server);
    return 0;
  }
  return -1;
}

// The first success settles the access server. Code -3308 moves on to the next candidate, and the
// sink hears of it only when none is left; other errors go to the sink directly.
void KIvoSignalingImpl::onRequestEnterRoom(int32_t code, const std::string& msg,
                                           const JQ_CreateRoomAndInRes* result, const JQ_Server& from) {
  // The sender must be one of the access servers; anything else is dropped before it can change
  // the attempt.
  if (std::find(acc_servers_.begin(), acc_servers_.end(), from) == acc_servers_.end()) {
    ENGINE_LOG(kLevelWarn, "Signal: EnterRoom answer from %s dropped", from.toString().c_str());
    return;
  }
  // An empty current_acc_ shows that no server has accepted yet; enterroom resets it.
  if (code == 0 && result != nullptr && current_acc_.port == 0 && !HasAddress(current_acc_)) {
    current_acc_ = from;
    statis_.enter = runner_->NowMs();
    ENGINE_LOG(kLevelInfo, "Signal: EnterRoom Succ, target ACC IP: %s, %s", from.toString().c_str(),
               statis_.toString().c_str());
    if (auto sink = lockSink()) sink->onRequestEnterRoom(0, msg, result, from);
    return;
  }
  if (code == -3308 && requestEnterRoom() == 0) return;
  statis_.enter = runner_->NowMs();
  ENGINE_LOG(kLevelError, "Signal: EnterRoom Error, %s", statis_.toString().c_str());
  if (auto sink = lockSink()) sink->onRequestEnterRoom(code, msg, result, from);
}

// Family and type must agree first, so an IPv4 entry does not match an IPv6 one whose unused
// fields happen to be equal.
bool KIvoSignalingImpl::compareWithoutPort(const JQ_Server& a, const JQ_Server& b) {
  if (a.addr_family != b.addr_family || a.type != b.type) return false;
  if (a.addr_family == AF_INET) return a.ip == b.ip;
  return a.IPv6 == b.IPv6;
}

// Gives 2 for an access server, 1 for an information server and 0 for an unknown sender. Access
// servers are tested first, so an address in both lists counts as one.
int KIvoSignalingImpl::fromServer(const JQ_Server& server) const {
  if (std::find(acc_servers_.begin(), acc_servers_.end(), server) != acc_servers_.end()) return 2;
  const bool info = std::any_of(info_servers_.begin(), info_servers_.end(),
                                [&](const MyRequestServer& e) { return compareWithoutPort(e.server, server); });
  if (!info) return 0;
  const std::vector<uint32_t>& ports = KIVOEnv::getSignalPorts();
  // The address was compared without its port, so the port is checked here against the signal
  // ports and the one requestQueryConfig uses.
  if (server.port == kConfigPort || std::find(ports.begin(), ports.end(), server.port) != ports.end()) {
    return 1;
  }
  return 0;
}

// Looks at source 1 only; entries found by name do not count. Without any default entry it is
// true.
bool KIvoSignalingImpl::isFailedOnRequestAccIPByDefaultIP() const {
  return std::all_of(info_servers_.begin(), info_servers_.end(),
                     [](const MyRequestServer& e) { return e.source != 1 || e.state == 2; });
}

// Also true for an empty list.
bool KIvoSignalingImpl::isFailedOnRequestAccIPByAllIp() const {
  return std::all_of(info_servers_.begin(), info_servers_.end(),
                     [](const MyRequestServer& e) { return e.state == 2; });
}

// Moves the datagram to the work loop, where the server lists are used. The sender's address is
// copied, since the reference may not last that long, and recvMs keeps the time of arrival despite
// the wait.
void KIvoSignalingImpl::OnRecvPb(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from,
                                 uint64_t recvMs) {
  postTask(0, [packet = std::move(packet), from, recvMs](KIvoSignalingImpl& self) {
    self.incomming(packet, from, recvMs);
  });
}

// Sorts the datagram by sender and hands it to the matching entry of process_. The result is 0
// whether it was handled or dropped.
int KIvoSignalingImpl::incomming(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from,
                                 uint64_t recvMs) {
  if (!process_) return 0;
  JQ_Server server;
  server.from(reinterpret_cast<const sockaddr*>(&from), 0);
  switch (fromServer(server)) {
    case 2:
      process_->incommingFromACC(packet, server, recvMs);
      break;
    case 1:
      process_->incommingFromSignal(packet, server, recvMs);
      break;
    default:
      break;  // unknown sources are dropped without a log
  }
  return 0;
}

}  // namespace zvmorvik
