// SendTask: one signaling request that waits for its answer, with its framed
// packet, resend budget, destination and the caller's values. Built by the
// request builder; the signaling engine and the answer handler share the
// queues below on the engine's work looper only (no lock of their own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "signaling/records/jq_server.h"

namespace zvmorvik {

class SendTask {
 public:
  struct UserPara {
    uint64_t first = 0;
    uint64_t second = 0;
    std::string text;
  };
  // Rebuilds the packet in place before a resend.
  using ReqGenerator = std::function<void(ZVCopyOnWriteBuffer&)>;

  explicit SendTask(uint32_t cmd);

  void init(uint32_t seq, const ZVCopyOnWriteBuffer& buffer, uint32_t retries, uint32_t interval);

  void setUserPara(uint64_t first, uint64_t second, const std::string& text);
  UserPara getUserPara() const { return user_para_; }

  void setReqGenerator(ReqGenerator generator) { generator_ = std::move(generator); }
  const ReqGenerator& getReqGenerator() const { return generator_; }

  void setServerAddr(const JQ_Server& server) { server_ = server; }
  void setPollingPorts(const std::vector<uint32_t>& ports) { polling_ports_ = ports; }
  const std::vector<uint32_t>& getPollingPorts() const { return polling_ports_; }
  // A copy of the destination; then, when its port is one of the polling
  // ports, the task moves on to the next polling port (the last wraps to the
  // first). A port outside the list stays.
  JQ_Server getServerAddr();

  // False (and one error line) for a null task.
  static bool compare(const std::shared_ptr<SendTask>& task, uint32_t seq);
  static bool compareCmd(const std::shared_ptr<SendTask>& task, uint32_t cmd);

  uint32_t seq() const { return seq_; }
  uint32_t cmd() const { return cmd_; }
  const ZVCopyOnWriteBuffer& buffer() const { return buffer_; }
  ZVCopyOnWriteBuffer& buffer() { return buffer_; }
  uint32_t retries() const { return retries_; }
  void setRetries(uint32_t retries) { retries_ = retries; }
  uint32_t interval() const { return interval_; }
  void setInterval(uint32_t interval) { interval_ = interval; }
  // An unsealed error answer seen for this request. Anyone who saw the
  // request could have sent it, so it never ends the request: the request
  // keeps being resent, and only when no sealed answer comes before its
  // time-out is this code reported (0: none seen).
  void setUnsealedError(int32_t code, const std::string& msg) {
    unsealed_code_ = code;
    unsealed_msg_ = msg;
  }
  int32_t unsealedCode() const { return unsealed_code_; }
  const std::string& unsealedMsg() const { return unsealed_msg_; }

 private:
  uint32_t seq_ = 0;
  uint32_t cmd_ = 0;
  ZVCopyOnWriteBuffer buffer_;
  uint32_t retries_ = 0;
  uint32_t interval_ = 0;
  JQ_Server server_;
  UserPara user_para_;
  std::vector<uint32_t> polling_ports_;
  ReqGenerator generator_;
  int32_t unsealed_code_ = 0;
  std::string unsealed_msg_;
};

// The pending and the serial queue: tasks in sending order.
using SendTaskList = std::vector<std::shared_ptr<SendTask>>;
using SendTaskQueue = std::shared_ptr<SendTaskList>;

// The user text that puts a task on the serial queue, and the one the answer
// handler leaves on an answered serial task.
inline constexpr const char* kSerialTaskMark = "serialTask";
inline constexpr const char* kSerialTaskAnswered = "res";

}  // namespace zvmorvik
