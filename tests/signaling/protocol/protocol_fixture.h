// Test doubles for the signaling packet layer: a manual runner with its own
// clock, a proxy sink that records every call, a custom-message delegate
// standing in for the room session, hand-coding helpers for server packets
// and a fixture that wires a process to all of them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "signaling/interface/kivo_signal_sink.h"
#include "signaling/msgchannel/kivo_msg_channel.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "signaling/records_test_util.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"

namespace kivo::test {

inline constexpr uint64_t kTestClockStart = 2000000000ull;

// Runs posted tasks at once and delayed tasks when the test advances time.
class ManualRunner : public zvmorvik::KIVOMsgChannelRunner {
 public:
  bool IsAlive() override { return alive; }
  bool IsCurrentThread() override { return true; }
  void PostTask(Task task) override { task(); }
  int PostDelayedTask(int64_t delay_ms, Task task) override {
    const int id = next_id++;
    timers[id] = Timer{now + static_cast<uint64_t>(delay_ms), std::move(task)};
    return id;
  }
  void CancelDelayedTask(int id) override { timers.erase(id); }
  uint64_t NowMs() override { return now; }

  // Moves the clock forward, running every timer that falls due in order.
  void Advance(uint64_t ms) {
    const uint64_t until = now + ms;
    for (;;) {
      auto next = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.due <= until && (next == timers.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == timers.end()) break;
      now = next->second.due;
      Task task = std::move(next->second.task);
      timers.erase(next);
      task();
    }
    now = until;
  }

  struct Timer {
    uint64_t due;
    Task task;
  };
  bool alive = true;
  uint64_t now = kTestClockStart;
  int next_id = 1;
  std::map<int, Timer> timers;
};

// The room session's custom-message delegate, recording what it is told.
class RecordingMsgDelegate : public zvmorvik::KIVOIMsgChannelDelegate {
 public:
  struct Result {
    uint32_t cmdId, msgSeq;
    int32_t code;
    std::string message;
  };
  void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                const std::string& message) override {
    results.push_back({cmdId, msgSeq, code, message});
  }
  void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem& item) override { items.push_back(item); }
  std::vector<Result> results;
  std::vector<zvmorvik::ZVSMsgItem> items;
};

// Records the packet layer's reports as text lines plus the data tests need.
class RecordingProxySink : public zvmorvik::KIvoSingalProxySink {
 public:
  using zvmorvik::KIvoSingalProxySink::onRequestACCIP;
  using zvmorvik::KIvoSingalProxySink::onRequestQueryConfig;
  using zvmorvik::KIvoSingalProxySink::onRequestToken;

  void onRequestToken(int32_t code, const std::string& msg,
                      std::shared_ptr<zvmorvik::JQ_NetworkResult> result) override {
    Add("token", code, msg);
    tokens.push_back(result ? *result : zvmorvik::JQ_NetworkResult());
  }
  void onRequestACCIP(int32_t code, const std::string& msg,
                      const zvmorvik::JQ_GroupVideoQueryAccessBodyRes* body,
                      const zvmorvik::JQ_Server& from) override {
    Add("accip", code, msg);
    accip_bodies.push_back(body != nullptr);
    accip_servers.push_back(from);
  }
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const zvmorvik::JQ_GroupVideoQueryConfigBodyRes* body,
                            const zvmorvik::JQ_Server&) override {
    Add("config", code, msg);
    if (body != nullptr) config = *body;
  }
  void onSendToACCServer(const zvmorvik::ZVCopyOnWriteBuffer& packet) override {
    once.push_back(Bytes(packet.cdata(), packet.cdata() + packet.size()));
  }
  void onSendToInfoServer(std::shared_ptr<zvmorvik::SendTask> task) override {
    info_tasks.push_back(task);
    if (pending) pending->push_back(task);
  }
  void onSendToACCServer(std::shared_ptr<zvmorvik::SendTask> task) override {
    // The engine sends address-less tasks to the current access server.
    if (task->getServerAddr().port == 0) task->setServerAddr(access_server);
    acc_tasks.push_back(task);
    if (!pending) return;
    if (task->getUserPara().text == zvmorvik::kSerialTaskMark) {
      serial->push_back(task);
    } else {
      pending->push_back(task);
    }
  }

  void onRequestEnterRoom(int32_t code, const std::string& msg,
                          const zvmorvik::JQ_CreateRoomAndInRes* res,
                          const zvmorvik::JQ_Server&) override {
    Add("enter", code, msg);
    if (res != nullptr) enter = *res;
  }
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t v) override {
    Add("seat", code, msg + "," + std::to_string(v));
  }
  void onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt,
                          const zvmorvik::JQ_HeartBeatRes*) override {
    Add("heartbeat", code, msg + "," + std::to_string(rtt));
  }
  void onRequestChangeAbility(int32_t code, const std::string& msg,
                              const zvmorvik::JQ_ChangeAbilityRes* r) override {
    Add("ability", code, msg + (r ? ",res" : ",null"));
  }
  void onRequestQuitRoom(int32_t code, const std::string& msg) override { Add("quit", code, msg); }
  void onRequestConnectOtherRoom(const std::string& user, int32_t code,
                                 const std::string& msg) override {
    Add("connect", code, user + "," + msg);
  }
  void onReceiveCustomJsonCMD(int32_t code, const std::string& msg, const std::string& text) override {
    Add("json", code, msg + "," + text);
  }
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override { Add("mix", code, msg); }
  void onReceiveQosPush(int32_t code, const std::string& msg,
                        const zvmorvik::JQ_SelectAbilityReq*) override {
    Add("qos", code, msg);
  }
  void onReceiveUserListPush(int32_t code, const std::string& msg,
                             const std::vector<zvmorvik::JQ_AccountInfo>* list) override {
    Add("userlist", code, msg + "," + std::to_string(list ? list->size() : 0));
  }
  void onReceiveIFramePush(int32_t code, const std::string& msg,
                           const std::vector<zvmorvik::JQ_VideoFastUpdateMsg>* list) override {
    Add("iframe", code, msg + "," + std::to_string(list ? list->size() : 0));
  }
  void onReceiveARQPush(int32_t code, const std::string& msg, uint32_t seq,
                        const std::vector<zvmorvik::JQ_RegetDataInfo>*) override {
    Add("arqpush", code, msg + "," + std::to_string(seq));
  }
  void onReceiveKickOutPush(const uint32_t& roomnum, const zvmorvik::JQ_S2CKickOutReq* r) override {
    Add("kick", 0, std::to_string(roomnum) + "," + (r ? r->str_reason : ""));
  }
  void onReceivePingPush(const uint32_t& roomnum, const zvmorvik::JQ_S2CPushPingReq*) override {
    Add("ping", 0, std::to_string(roomnum));
  }

  void Add(const std::string& what, int32_t code, const std::string& detail) {
    calls.push_back(what + ":" + std::to_string(code) + ":" + detail);
  }

  std::vector<std::string> calls;
  std::vector<Bytes> once;
  std::vector<std::shared_ptr<zvmorvik::SendTask>> info_tasks, acc_tasks;
  std::vector<zvmorvik::JQ_NetworkResult> tokens;
  std::vector<bool> accip_bodies;
  std::vector<zvmorvik::JQ_Server> accip_servers;
  zvmorvik::JQ_CreateRoomAndInRes enter;
  zvmorvik::JQ_GroupVideoQueryConfigBodyRes config;
  zvmorvik::JQ_Server access_server;
  // When set, tasks are queued the way the engine queues them.
  zvmorvik::SendTaskQueue pending, serial;
};

// ---- hand coding of server packets ----
Bytes Varint(uint64_t value);
Bytes F(uint32_t field, uint64_t value);           // varint field
Bytes S(uint32_t field, const Bytes& bytes);       // length-delimited field
Bytes S(uint32_t field, const std::string& text);  // length-delimited field
// 0x7B, BE u32 head length, BE u32 body length, head, body, 0x7D.
Bytes Frame(const Bytes& head, const Bytes& body);
zvmorvik::ZVCopyOnWriteBuffer Buffer(const Bytes& bytes);
// Access-server answer head (head_type 2) and push head (head_type 3).
Bytes AnswerHead(uint32_t seq, uint32_t cmd, int32_t errcode = 0, const std::string& errmsg = "",
                 uint32_t client_ip = 0, uint32_t client_port = 0);
Bytes PushHead(uint32_t seq, uint32_t cmd, uint32_t roomnum = 0);
// Body wrapper: sdkappid then one nested field.
Bytes Body(uint32_t field, const Bytes& record, uint32_t sdkappid = 1400);
// Info-server head of an answer.
Bytes QueryHead(uint32_t seq, uint32_t cmd, int32_t errcode = 0, uint32_t retry_after = 0,
                uint64_t tinyid = 0);

// Captures log messages through the log hook.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;
  std::vector<std::string> All() const;

 private:
  static void Hook(ZVELogLevel level, const char* file, const char* message);
  static LogLines*& Current();
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest();
  void SetUp() override;

  // An access server.
  zvmorvik::JQ_Server Server(const char* ip = "10.0.0.1", uint32_t port = 8000) const;
  // Feeds a datagram from an access server / an info server.
  void FromAccess(const Bytes& datagram, uint64_t arrival = 0);
  void FromInfo(const Bytes& datagram, const char* ip = "10.0.0.9", uint32_t port = 8000);
  // The head and body of a packet the process built (frame checked).
  static void Split(const Bytes& packet, Bytes* head, Bytes* body);

  // Settings written by the answers stay inside the test.
  TempDir data_root;
  uint64_t tick = kTestClockStart;
  uint64_t utc = kTestClockStart;
  std::vector<uint64_t> ntp;
  LogLines logs;
  std::shared_ptr<ManualRunner> runner = std::make_shared<ManualRunner>();
  std::shared_ptr<RecordingProxySink> sink = std::make_shared<RecordingProxySink>();
  std::shared_ptr<RecordingMsgDelegate> delegate = std::make_shared<RecordingMsgDelegate>();
  zvmorvik::SendTaskQueue pending = std::make_shared<zvmorvik::SendTaskList>();
  zvmorvik::SendTaskQueue serial = std::make_shared<zvmorvik::SendTaskList>();
  std::shared_ptr<zvmorvik::KIVOProtocolProcess> process;
};

}  // namespace kivo::test
