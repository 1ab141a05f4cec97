/*
 * Holds one request's packet and resend settings, steps its destination port along the polling
 * list as the address is read, and matches tasks by sequence number or command.
 */
#include "signaling/interface/kivo_signal_send_task.h"

#include <algorithm>

#include "base/log/zvc_log.h"

namespace zvmorvik {

SendTask::SendTask(uint32_t cmd) : cmd_(cmd) {}

void SendTask::init(uint32_t seq, const ZVCopyOnWriteBuffer& buffer, uint32_t retries,
                    uint32_t interval) {
  seq_ = seq;
  buffer_ = buffer;
  retries_ = retries;
  interval_ = interval;
}

void SendTask::setUserPara(uint64_t first, uint64_t second, const std::string& text) {
  user_para_.first = first;
  user_para_.second = second;
  user_para_.text = text;
}

JQ_Server SendTask::getServerAddr() {
  // Copied before the port moves: with ports 8000, 8080, 16285 and 8000 set, successive calls
  // return 8000, 8080, 16285, 8000.
  JQ_Server current = server_;
  // The port value is the only rotation state, so the listed ports must be distinct.
  auto it = std::find(polling_ports_.begin(), polling_ports_.end(), server_.port);
  if (it != polling_ports_.end()) {
    ++it;
    server_.port = it == polling_ports_.end() ? polling_ports_.front() : *it;
  }
  return current;
}

bool SendTask::compare(const std::shared_ptr<SendTask>& task, uint32_t seq) {
  if (!task) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__, "Signal: SendTask task == NULL, ERROR");
    return false;
  }
  return task->seq_ == seq;
}

bool SendTask::compareCmd(const std::shared_ptr<SendTask>& task, uint32_t cmd) {
  if (!task) {
    zvf_log(kLevelError, __FILE__, __LINE__, __FUNCTION__, "Signal: SendTask task == NULL, ERROR");
    return false;
  }
  // Unlike the sequence number, the command survives another init.
  return task->cmd_ == cmd;
}

}  // namespace zvmorvik
