// IOLooperMsgChannelRunner: runs the custom-message channel's work on an IO
// looper (the room core's "KivoWorkThread"). The looper is held weakly:
// once it is gone or stopped, posts are dropped and IsAlive() is false.
// Any thread may call any method.
#pragma once

#include <memory>

#include "base/loop/io_looper.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"

namespace zvmorvik {

class IOLooperMsgChannelRunner : public KIVOMsgChannelRunner {
 public:
  explicit IOLooperMsgChannelRunner(std::weak_ptr<ZVCIOLooper> looper);

  bool IsAlive() override;
  bool IsCurrentThread() override;
  void PostTask(Task task) override;
  int PostDelayedTask(int64_t delay_ms, Task task) override;
  void CancelDelayedTask(int id) override;
  uint64_t NowMs() override;

 private:
  const std::weak_ptr<ZVCIOLooper> looper_;
};

}  // namespace zvmorvik
