// FakeSignaling: a signaling object for room-session tests. It records every
// call it gets (with the calling thread's name), keeps what init and
// incomming were given, and lets a test deliver answers and pushes to the
// room core's sink on the work loop. FakeSignalingFactory makes one fake per
// Init and logs the calls of all of them (destruction included as "~"), so
// a test sees each fresh object and where it ended; it holds them weakly.
// Threads: the calls arrive on the work loop; the records are guarded by one
// mutex and may be read from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "room/kivo_network.h"
#include "signaling/interface/kivo_signaling.h"

namespace kivo::test {

// The name of the calling thread as the kernel keeps it.
std::string CurrentThreadName();

class FakeSignaling : public zvmorvik::KIvoSignaling {
 public:
  struct Call {
    std::string name;
    std::string thread;
  };
  struct Incoming {
    const uint8_t* data = nullptr;  // storage of the buffer handed in
    size_t size = 0;
    sockaddr_storage from{};
    uint64_t recvMs = 0;
    std::string thread;
  };

  // `log` collects the calls of every fake of one factory, in order; each
  // entry is prefixed with this fake's number ("1:init").
  FakeSignaling(int number, std::weak_ptr<zvmorvik::ZVCIOLooper> work,
                std::weak_ptr<zvmorvik::KIvoSignalSink> sink,
                std::shared_ptr<std::vector<Call>> log, std::shared_ptr<std::mutex> mutex);
  ~FakeSignaling() override;

  // Runs `deliver` with the sink on the work loop (nothing when either is gone).
  void Deliver(std::function<void(zvmorvik::KIvoSignalSink&)> deliver);

  std::vector<Call> calls() const;
  zvmorvik::UserAccount account() const;
  zvmorvik::JQ_SdkCommInfo commInfo() const;
  zvmorvik::JQ_NetworkResult cachedToken() const;
  std::vector<Incoming> incoming() const;
  int number() const { return number_; }

  int init(const zvmorvik::UserAccount& account, const zvmorvik::JQ_SdkCommInfo& commInfo,
           const zvmorvik::JQ_NetworkResult& cachedToken,
           std::weak_ptr<zvmorvik::KIVOIMsgChannelDelegate> msgDelegate) override;
  int uninit() override;
  int forceTokenInvalid() override;
  int enterroom(const zvmorvik::EnterRoomPara& para) override;
  int requestVideoSeat(uint32_t value) override;
  int requestVideoData(uint32_t assist, const std::vector<zvmorvik::JQ_RecVideoInfo>& infos) override;
  int requestChangeAbility(const zvmorvik::JQ_ChangeAbilityReq& req) override;
  int requestIFrame(const std::vector<zvmorvik::JQ_VideoFastUpdateMsg>& msgs) override;
  int requestSendRPSAck(const std::vector<zvmorvik::JQ_RPSReportMsg>& reports) override;
  int requestARQ(const std::vector<zvmorvik::JQ_RegetDataInfo>& infos) override;
  int requestHeartBeat(const std::vector<zvmorvik::JQ_VideoStatReport>& video,
                       const zvmorvik::JQ_AudioStatReport& audio, const zvmorvik::JQ_NetStatReport& net,
                       const zvmorvik::JQ_BandwidthEst& bandwidth,
                       const zvmorvik::JQ_SystemLoadReport& load) override;
  int requestStatusReport(const zvmorvik::JQ_StatusReport& report) override;
  uint32_t requestSendCustomCmdMsg(uint32_t cmdId, const std::string& data, bool reliable,
                                   bool ordered) override;
  int reponseARQPush(uint32_t seq, const std::vector<zvmorvik::JQ_RegetDataResult>& results) override;
  int requestQuitRoom(int retries, int intervalMs, zvmorvik::JQ_QuitRoomReason reason) override;
  int requestCloseVideo() override;
  int requestSetVideoReceive(const std::vector<zvmorvik::JQ_AccountInfo>& accounts, int retries,
                             int intervalMs) override;
  int requestSetVideoReceive(const zvmorvik::JQ_AccountInfo& account, int retries,
                             int intervalMs) override;
  int requestConnectOtherRoom(const zvmorvik::JQ_ConnRoomReq& req) override;
  int requestDisconnectOtherRoom() override;
  int requestChangeRole(uint32_t role) override;
  int requestSendCustomJsonCMD(const std::string& json, const std::string& text) override;
  int incomming(zvmorvik::ZVCopyOnWriteBuffer packet, const sockaddr_storage& from,
                uint64_t recvMs) override;
  int requestQueryConfig(zvmorvik::JQ_Server server, uint32_t value) override;
  int requestStartPublishCDN(const zvmorvik::JQ_PublishCDNParam& param) override;
  int requestStopPublishCDN(const zvmorvik::JQ_PublishCDNParam& param) override;
  int requestStartMCUMix(const zvmorvik::JQ_StartMcuMixReq& req) override;
  int requestStopMCUMix(const zvmorvik::JQ_StopMcuMixReq& req) override;
  int requestStartPublishing(const zvmorvik::JQ_StartPublishingReq& req) override;
  int requestStopPublishing(const zvmorvik::JQ_StopPublishingReq& req) override;
  int requestWholeSyncUserList(const uint32_t& seq) override;
  int prepareDNSInfoIp() override;
  int notifyQuitRoom() override;

  // Return value of enterroom (2: cached token reused).
  void setEnterResult(int result);
  // Return value of requestSendCustomCmdMsg (0: refused).
  void setCustomCmdMsgResult(uint32_t result) { custom_cmd_msg_result_ = result; }
  // Called inside enterroom, before it returns (a reused token is reported
  // synchronously by the real engine).
  void setOnEnter(std::function<void(zvmorvik::KIvoSignalSink&)> onEnter);
  zvmorvik::EnterRoomPara lastEnter() const;
  // The last set-video-receive list (tiny id, mask) and the sub flag of the
  // last video-data request.
  std::vector<std::pair<uint64_t, uint32_t>> lastSetVideoReceive() const;
  uint32_t lastVideoDataFlag() const;
  // The arguments of the calls that carry settings, in order:
  // "requestQuitRoom(<tries>,<interval ms>,<reason>)", "requestChangeRole(<role>)",
  // "requestQueryConfig(<role>,flag <server flag>,port <port>)",
  // "requestARQ(<tiny id>:<type>:<seq>,<seq>;)",
  // "reponseARQPush(<push seq>,<tiny id>:<type>:<seq>/<result>,;)",
  // "requestSendCustomCmdMsg(<cmd>,<data>,<reliable>,<ordered>)",
  // "requestConnectOtherRoom(<room>,<user>,<sign>)", "requestSendCustomJsonCMD(<json>,<user data>)",
  // "requestStartPublishCDN(<app>,<biz>,<url>,<stream>,<time set>)" (and Stop),
  // "requestStartPublishing(<time>,<session>,<stream id>,<type>)", "requestStopPublishing(<time>,<session>)".
  std::vector<std::string> details() const;
  // The ability requests with the steady millisecond each was made at; the
  // seat types; the key-frame and RPS-acknowledgement lists, in order.
  std::vector<std::pair<zvmorvik::JQ_ChangeAbilityReq, uint64_t>> abilityRequests() const;
  std::vector<uint32_t> seatRequests() const;
  std::vector<std::vector<zvmorvik::JQ_VideoFastUpdateMsg>> keyFrameRequests() const;
  std::vector<std::vector<zvmorvik::JQ_RPSReportMsg>> rpsAckRequests() const;
  // The server-mix start and stop requests, in order.
  std::vector<zvmorvik::JQ_StartMcuMixReq> startMixRequests() const;
  std::vector<zvmorvik::JQ_StopMcuMixReq> stopMixRequests() const;

 private:
  int Record(const char* name);
  void Detail(std::string text);

  const int number_;
  std::weak_ptr<zvmorvik::ZVCIOLooper> work_;
  std::weak_ptr<zvmorvik::KIvoSignalSink> sink_;
  std::shared_ptr<std::vector<Call>> log_;
  std::shared_ptr<std::mutex> mutex_;
  std::vector<Call> calls_;
  zvmorvik::UserAccount account_;
  zvmorvik::JQ_SdkCommInfo comm_;
  zvmorvik::JQ_NetworkResult token_;
  std::vector<Incoming> incoming_;
  zvmorvik::EnterRoomPara enter_;
  int enter_result_ = 2;
  std::atomic<uint32_t> custom_cmd_msg_result_{1};
  std::vector<std::pair<uint64_t, uint32_t>> set_video_receive_;
  uint32_t video_data_flag_ = 0;
  std::vector<std::string> details_;
  std::vector<std::pair<zvmorvik::JQ_ChangeAbilityReq, uint64_t>> ability_requests_;
  std::vector<uint32_t> seat_requests_;
  std::vector<std::vector<zvmorvik::JQ_VideoFastUpdateMsg>> key_frame_requests_;
  std::vector<std::vector<zvmorvik::JQ_RPSReportMsg>> rps_ack_requests_;
  std::function<void(zvmorvik::KIvoSignalSink&)> on_enter_;
  std::vector<zvmorvik::JQ_StartMcuMixReq> start_mix_;
  std::vector<zvmorvik::JQ_StopMcuMixReq> stop_mix_;
};

// Makes a FakeSignaling per call and keeps them; hand factory() to the facade.
class FakeSignalingFactory {
 public:
  FakeSignalingFactory();
  zvmorvik::KIVONetwork::SignalingFactory factory();
  int madeCount() const;
  // The newest fake while the room core still holds it.
  std::shared_ptr<FakeSignaling> last() const;
  // The calls of all fakes in order, as "<number>:<name>" ("1:init").
  std::vector<std::string> log() const;
  // The same with the calling thread's name ("1:init@KivoWorkThread").
  std::vector<std::string> logWithThreads() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::weak_ptr<FakeSignaling>> made;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<std::vector<FakeSignaling::Call>> log_;
  std::shared_ptr<std::mutex> log_mutex_;
};

}  // namespace kivo::test
