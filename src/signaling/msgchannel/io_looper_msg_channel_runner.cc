/*
 * Runs the message channel's work on an IO looper through the runner interface. Apart from the
 * clock, each call locks the weak looper for its own duration, so once it is gone the posts and
 * cancels do nothing and both state queries answer false. Delayed work uses the looper's period
 * timer.
 */
#include "signaling/msgchannel/io_looper_msg_channel_runner.h"

#include <climits>
#include <utility>

#include "base/loop/location.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {

IOLooperMsgChannelRunner::IOLooperMsgChannelRunner(std::weak_ptr<ZVCIOLooper> looper)
    : looper_(std::move(looper)) {}

bool IOLooperMsgChannelRunner::IsAlive() {
  auto looper = looper_.lock();
  return looper && looper->IsRunning();
}

bool IOLooperMsgChannelRunner::IsCurrentThread() {
  auto looper = looper_.lock();
  return looper && looper->IsCurrentThread();
}

void IOLooperMsgChannelRunner::PostTask(Task task) {
  if (auto looper = looper_.lock()) looper->PostTask(ZV_FROM_HERE, std::move(task));
}

int IOLooperMsgChannelRunner::PostDelayedTask(int64_t delay_ms, Task task) {
  auto looper = looper_.lock();
  if (!looper) return -1;
  // The looper treats a period of 0 or less as "about 10 ms"; a one-shot
  // delay keeps its own value, at least 1 ms.
  const int period = static_cast<int>(delay_ms < 1 ? 1 : (delay_ms > INT_MAX ? INT_MAX : delay_ms));
  // The id comes from the looper and is what CancelDelayedTask hands back to it; the final false
  // makes the period task fire once.
  return looper->PostPeriodTask(ZV_FROM_HERE, period, std::move(task), false);
}

void IOLooperMsgChannelRunner::CancelDelayedTask(int id) {
  if (auto looper = looper_.lock()) looper->CancelPeriodTask(id);
}

uint64_t IOLooperMsgChannelRunner::NowMs() { return zvf_getutctick(); }

}  // namespace zvmorvik
