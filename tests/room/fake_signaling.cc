/*
 * Stands in for the signaling engine in room tests: requests are noted instead of sent, and the
 * test plays the server by posting answers to the sink on the work loop. A request may leave up to
 * three traces: its name and thread, a text with its arguments, and a stored copy of its data.
 * Fakes made by one factory share a log and a mutex, so the log shows the order of calls across
 * instances. That mutex also guards the stored fields, and Record and Detail lock it themselves,
 * so they must be called with it released.
 */
#include "room/fake_signaling.h"

#include "base/time/zvc_time.h"

#include <pthread.h>

#include <utility>

#include "base/loop/io_looper.h"

namespace kivo::test {

using namespace zvmorvik;

namespace {

// "<app id>,<business id>,<url>,<stream>,<1 when a request time is set>".
std::string CdnText(const JQ_PublishCDNParam& p) {
  // The request time is reduced to 1 or 0, so a test can match the whole text without knowing the
  // time. App 1, business 2, url u and stream main with a time set give "1,2,u,main,1".
  return std::to_string(p.uint32_appid) + "," + std::to_string(p.uint32_bizid) + "," + p.str_url + "," +
         p.str_stream_type + "," + (p.uint64_request_time != 0 ? "1" : "0");
}

}  // namespace

// The buffer is zeroed first, so the result is an empty string if the lookup writes nothing.
std::string CurrentThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Loop and sink are held weakly, so the fake does not keep either alive. The log and the mutex are
// shared with the other fakes of the same factory.
FakeSignaling::FakeSignaling(int number, std::weak_ptr<ZVCIOLooper> work,
                             std::weak_ptr<KIvoSignalSink> sink,
                             std::shared_ptr<std::vector<Call>> log, std::shared_ptr<std::mutex> mutex)
    : number_(number),
      work_(std::move(work)),
      sink_(std::move(sink)),
      log_(std::move(log)),
      mutex_(std::move(mutex)) {}

// Puts the destruction into the shared log, which outlives this object, so a test can see when the
// fake was released relative to other calls.
FakeSignaling::~FakeSignaling() { Record("~"); }

// The fake's own list gets the plain name, the shared log the name with the instance number, such
// as "2:enterroom". It locks the non-recursive mutex, so a caller still holding it would deadlock.
// The constant 0 lets request methods return the result directly.
int FakeSignaling::Record(const char* name) {
  Call call{name, CurrentThreadName()};
  std::lock_guard<std::mutex> lock(*mutex_);
  calls_.push_back(call);
  log_->push_back({std::to_string(number_) + ":" + name, call.thread});
  return 0;
}

// Posts an answer to the work loop and does nothing if the loop is gone. The task captures the
// weak sink and not this object, so it can still run after the fake is destroyed. The sink is
// locked when the task runs: it stays alive during the answer, and the answer is dropped if it has
// expired.
void FakeSignaling::Deliver(std::function<void(KIvoSignalSink&)> deliver) {
  auto work = work_.lock();
  if (!work) return;
  work->PostTask(ZV_FROM_HERE, [sink = sink_, deliver = std::move(deliver)] {
    if (auto locked = sink.lock()) deliver(*locked);
  });
}

// Returns a copy made under the lock, so the caller can iterate while the work loop goes on
// recording. The other getters work the same way.
std::vector<FakeSignaling::Call> FakeSignaling::calls() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return calls_;
}

UserAccount FakeSignaling::account() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return account_;
}

JQ_SdkCommInfo FakeSignaling::commInfo() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return comm_;
}

JQ_NetworkResult FakeSignaling::cachedToken() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return token_;
}

std::vector<FakeSignaling::Incoming> FakeSignaling::incoming() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return incoming_;
}

EnterRoomPara FakeSignaling::lastEnter() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return enter_;
}

void FakeSignaling::setEnterResult(int result) {
  std::lock_guard<std::mutex> lock(*mutex_);
  enter_result_ = result;
}

// The callback stays set and runs on each later enterroom until it is replaced; an empty function
// turns it off.
void FakeSignaling::setOnEnter(std::function<void(KIvoSignalSink&)> onEnter) {
  std::lock_guard<std::mutex> lock(*mutex_);
  on_enter_ = std::move(onEnter);
}

// The message channel delegate is ignored. The arguments are stored before the call is recorded,
// so a test that sees "init" in the log also finds them.
int FakeSignaling::init(const UserAccount& account, const JQ_SdkCommInfo& commInfo,
                        const JQ_NetworkResult& cachedToken, std::weak_ptr<KIVOIMsgChannelDelegate>) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    account_ = account;
    comm_ = commInfo;
    token_ = cachedToken;
  }
  return Record("init");
}

int FakeSignaling::uninit() { return Record("uninit"); }
int FakeSignaling::forceTokenInvalid() { return Record("forceTokenInvalid"); }

// The callback is copied out and run without the lock, because it may lead back into methods of
// this fake. It runs on the caller's thread before enterroom returns, so its answers reach the
// sink ahead of the result.
int FakeSignaling::enterroom(const EnterRoomPara& para) {
  std::function<void(KIvoSignalSink&)> on_enter;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    enter_ = para;
    on_enter = on_enter_;
    // Read before the callback runs, so a setEnterResult made inside it affects only the next
    // enter.
    result = enter_result_;
  }
  Record("enterroom");
  if (on_enter) {
    if (auto sink = sink_.lock()) on_enter(*sink);
  }
  return result;
}

int FakeSignaling::requestVideoSeat(uint32_t value) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    seat_requests_.push_back(value);
  }
  return Record("requestVideoSeat");
}
// Only the latest flag is kept; the list of video infos is dropped.
int FakeSignaling::requestVideoData(uint32_t assist, const std::vector<JQ_RecVideoInfo>&) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    video_data_flag_ = assist;
  }
  return Record("requestVideoData");
}
int FakeSignaling::requestChangeAbility(const JQ_ChangeAbilityReq& req) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    // The tick count is stored with the request so that tests can check the spacing between
    // requests.
    ability_requests_.emplace_back(req, zvf_gettickcount());
  }
  return Record("requestChangeAbility");
}
int FakeSignaling::requestIFrame(const std::vector<JQ_VideoFastUpdateMsg>& msgs) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    // One entry per call, so a test can tell one batch of two messages from two calls with one
    // each.
    key_frame_requests_.push_back(msgs);
  }
  return Record("requestIFrame");
}
int FakeSignaling::requestSendRPSAck(const std::vector<JQ_RPSReportMsg>& reports) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    rps_ack_requests_.push_back(reports);
  }
  return Record("requestSendRPSAck");
}
std::vector<std::pair<JQ_ChangeAbilityReq, uint64_t>> FakeSignaling::abilityRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return ability_requests_;
}
std::vector<uint32_t> FakeSignaling::seatRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return seat_requests_;
}
std::vector<std::vector<JQ_VideoFastUpdateMsg>> FakeSignaling::keyFrameRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return key_frame_requests_;
}
std::vector<std::vector<JQ_RPSReportMsg>> FakeSignaling::rpsAckRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return rps_ack_requests_;
}
// Stream type 1 of id 7 with sequences 3 and 4 gives "requestARQ(7:1:3,4;)". An empty list gives
// "requestARQ()".
int FakeSignaling::requestARQ(const std::vector<JQ_RegetDataInfo>& infos) {
  std::string text = "requestARQ(";
  for (const auto& info : infos) {
    text += std::to_string(info.uint64_tinyid) + ":" + std::to_string(info.uint32_stream_type) + ":";
    for (size_t i = 0; i < info.rpt_uint32_seq.size(); ++i) {
      text += (i ? "," : "") + std::to_string(info.rpt_uint32_seq[i]);
    }
    text += ";";
  }
  // The text is stored before the name, so once the call shows up in calls() its details are there
  // too.
  Detail(text + ")");
  return Record("requestARQ");
}
int FakeSignaling::requestHeartBeat(const std::vector<JQ_VideoStatReport>&, const JQ_AudioStatReport&,
                                    const JQ_NetStatReport&, const JQ_BandwidthEst&,
                                    const JQ_SystemLoadReport&) {
  return Record("requestHeartBeat");
}
int FakeSignaling::requestStatusReport(const JQ_StatusReport&) {
  return Record("requestStatusReport");
}
// Returns the value the test has configured, not the 0 from Record. The flags print as 1 or 0, as
// in "requestSendCustomCmdMsg(3,hi,1,0)".
uint32_t FakeSignaling::requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                                bool ordered) {
  Detail("requestSendCustomCmdMsg(" + std::to_string(cmdId) + "," + data + "," + std::to_string(reliable) + "," +
         std::to_string(ordered) + ")");
  Record("requestSendCustomCmdMsg");
  return custom_cmd_msg_result_.load();
}
// Here each packet is followed by a comma, the last one too: sequence 9 with id 7, type 1 and
// packet 3 of result 0 gives "reponseARQPush(9,7:1:3/0,;)".
int FakeSignaling::reponseARQPush(uint32_t seq, const std::vector<JQ_RegetDataResult>& results) {
  std::string text = "reponseARQPush(" + std::to_string(seq) + ",";
  for (const auto& r : results) {
    text += std::to_string(r.uint64_tinyid) + ":" + std::to_string(r.uint32_stream_type) + ":";
    for (const auto& p : r.rpt_pkg_result) {
      text += std::to_string(p.uint32_seq) + "/" + std::to_string(p.uint32_pkg_result) + ",";
    }
    text += ";";
  }
  Detail(text + ")");
  return Record("reponseARQPush");
}
int FakeSignaling::requestQuitRoom(int tries, int intervalMs, JQ_QuitRoomReason reason) {
  Detail("requestQuitRoom(" + std::to_string(tries) + "," + std::to_string(intervalMs) + "," +
         std::to_string(reason) + ")");
  return Record("requestQuitRoom");
}
int FakeSignaling::requestCloseVideo() { return Record("requestCloseVideo"); }
// Replaces the stored list, so only the latest request can be read back. The two int arguments are
// not kept.
int FakeSignaling::requestSetVideoReceive(const std::vector<JQ_AccountInfo>& accounts, int, int) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    set_video_receive_.clear();
    for (const JQ_AccountInfo& a : accounts) set_video_receive_.emplace_back(a.uint64_tinyid, a.uint32_stream_bits);
  }
  return Record("requestSetVideoReceive");
}
int FakeSignaling::requestSetVideoReceive(const JQ_AccountInfo& account, int, int) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    // Leaves exactly one entry, so lastSetVideoReceive reads both overloads in the same form.
    set_video_receive_.assign(1, {account.uint64_tinyid, account.uint32_stream_bits});
  }
  return Record("requestSetVideoReceive");
}
int FakeSignaling::requestConnectOtherRoom(const JQ_ConnRoomReq& req) {
  Detail("requestConnectOtherRoom(" + req.str_roomid + "," + req.str_userid + "," + req.str_conn_ext + ")");
  return Record("requestConnectOtherRoom");
}
int FakeSignaling::requestDisconnectOtherRoom() { return Record("requestDisconnectOtherRoom"); }
// Only notes the request; the server's answer has to come from the test through Deliver.
int FakeSignaling::requestChangeRole(uint32_t role) {
  Detail("requestChangeRole(" + std::to_string(role) + ")");
  return Record("requestChangeRole");
}
int FakeSignaling::requestSendCustomJsonCMD(const std::string& json, const std::string& text) {
  Detail("requestSendCustomJsonCMD(" + json + "," + text + ")");
  return Record("requestSendCustomJsonCMD");
}

int FakeSignaling::incomming(ZVCopyOnWriteBuffer packet, const sockaddr_storage& from,
                             uint64_t recvMs) {
  Incoming in;
  in.data = packet.cdata();
  in.size = packet.size();
  in.from = from;
  in.recvMs = recvMs;
  // Taken on the calling thread, so a test can check which loop handed the packet over.
  in.thread = CurrentThreadName();
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    incoming_.push_back(in);
  }
  return Record("incomming");
}

// The text holds role, flag and port, for example "requestQueryConfig(21,flag 0,port 80)".
int FakeSignaling::requestQueryConfig(JQ_Server server, uint32_t role) {
  Detail("requestQueryConfig(" + std::to_string(role) + ",flag " + std::to_string(server.flag) + ",port " +
         std::to_string(server.port) + ")");
  return Record("requestQueryConfig");
}
int FakeSignaling::requestStartPublishCDN(const JQ_PublishCDNParam& param) {
  Detail("requestStartPublishCDN(" + CdnText(param) + ")");
  return Record("requestStartPublishCDN");
}
int FakeSignaling::requestStopPublishCDN(const JQ_PublishCDNParam& param) {
  Detail("requestStopPublishCDN(" + CdnText(param) + ")");
  return Record("requestStopPublishCDN");
}
std::vector<JQ_StartMcuMixReq> FakeSignaling::startMixRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return start_mix_;
}
std::vector<JQ_StopMcuMixReq> FakeSignaling::stopMixRequests() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return stop_mix_;
}
int FakeSignaling::requestStartMCUMix(const JQ_StartMcuMixReq& req) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    start_mix_.push_back(req);
  }
  return Record("requestStartMCUMix");
}
int FakeSignaling::requestStopMCUMix(const JQ_StopMcuMixReq& req) {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    stop_mix_.push_back(req);
  }
  return Record("requestStopMCUMix");
}
// The request time is printed in full here, unlike in the CDN texts, so an exact match needs the
// actual value.
int FakeSignaling::requestStartPublishing(const JQ_StartPublishingReq& req) {
  Detail("requestStartPublishing(" + std::to_string(req.uint64_request_time) + "," + req.str_session_id + "," +
         req.str_stream_id + "," + std::to_string(req.stream_type) + ")");
  return Record("requestStartPublishing");
}
int FakeSignaling::requestStopPublishing(const JQ_StopPublishingReq& req) {
  Detail("requestStopPublishing(" + std::to_string(req.uint64_request_time) + "," + req.str_session_id + ")");
  return Record("requestStopPublishing");
}
int FakeSignaling::requestWholeSyncUserList(const uint32_t&) {
  return Record("requestWholeSyncUserList");
}
int FakeSignaling::prepareDNSInfoIp() { return Record("prepareDNSInfoIp"); }
int FakeSignaling::notifyQuitRoom() { return Record("notifyQuitRoom"); }

FakeSignalingFactory::FakeSignalingFactory()
    : state_(std::make_shared<State>()),
      log_(std::make_shared<std::vector<FakeSignaling::Call>>()),
      log_mutex_(std::make_shared<std::mutex>()) {}

// The returned function captures the shared state, log and mutex by value, so it works even after
// the factory object is gone. The second loop and the UDP channel are not used.
KIVONetwork::SignalingFactory FakeSignalingFactory::factory() {
  return [state = state_, log = log_, mutex = log_mutex_](
             std::weak_ptr<ZVCIOLooper> work, std::weak_ptr<ZVCIOLooper>,
             std::weak_ptr<KIVOUDPChannel>,
             std::weak_ptr<KIvoSignalSink> sink) -> std::shared_ptr<KIvoSignaling> {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Numbers start at 1. Entries of destroyed fakes stay in the list, so a number is not used
    // twice.
    auto fake = std::make_shared<FakeSignaling>(static_cast<int>(state->made.size()) + 1,
                                                std::move(work), std::move(sink), log, mutex);
    // The list holds weak references, so the caller alone decides how long the fake lives and "~"
    // appears when it lets go.
    state->made.push_back(fake);
    return fake;
  };
}

// Counts the fakes made so far, including those already destroyed.
int FakeSignalingFactory::madeCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->made.size());
}

// Null when no fake has been made yet and also when the newest one has been destroyed; it does not
// fall back to an older one.
std::shared_ptr<FakeSignaling> FakeSignalingFactory::last() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->made.empty() ? nullptr : state_->made.back().lock();
}

std::vector<std::string> FakeSignalingFactory::log() const {
  std::lock_guard<std::mutex> lock(*log_mutex_);
  std::vector<std::string> out;
  for (const auto& call : *log_) out.push_back(call.name);
  return out;
}

// Joins name and thread, as in "1:init@KivoWorkThread", to check order and thread in one
// comparison.
std::vector<std::string> FakeSignalingFactory::logWithThreads() const {
  std::lock_guard<std::mutex> lock(*log_mutex_);
  std::vector<std::string> out;
  for (const auto& call : *log_) out.push_back(call.name + "@" + call.thread);
  return out;
}

}  // namespace kivo::test

namespace kivo::test {

std::vector<std::pair<uint64_t, uint32_t>> FakeSignaling::lastSetVideoReceive() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return set_video_receive_;
}

uint32_t FakeSignaling::lastVideoDataFlag() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return video_data_flag_;
}

}  // namespace kivo::test

namespace kivo::test {

// Locks the mutex itself, so the text must be built and any lock released before the call.
void FakeSignaling::Detail(std::string text) {
  std::lock_guard<std::mutex> lock(*mutex_);
  details_.push_back(std::move(text));
}

std::vector<std::string> FakeSignaling::details() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return details_;
}

}  // namespace kivo::test
