// One received custom-command message and the callback interface through
// which the custom-message channel reports to the room session. The channel
// holds the delegate weakly and calls it on its looper thread only.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct ZVSMsgItem {
  uint32_t cmdId = 0;
  uint32_t msgSeq = 0;
  std::string data;
  uint64_t recvTime = 0;  // wall-clock ms when the channel took the message
  uint64_t tinyId = 0;    // sender
  std::string userId;     // filled by the room session
  bool reliable = false;
  bool ordered = false;
  std::string extra;      // filled by the room session
  uint32_t lostCount = 0;  // ordered messages: sequence numbers skipped before this one
};

class KIVOIMsgChannelDelegate {
 public:
  virtual ~KIVOIMsgChannelDelegate() = default;
  // The server's acknowledgement of one sent message (code 0 success).
  virtual void onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                        const std::string& message) = 0;
  // One received message, in delivery order.
  virtual void onRecvCustomCmdMsg(const ZVSMsgItem& item) = 0;
};

}  // namespace zvmorvik
