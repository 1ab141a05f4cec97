#include "base/thread/zvc_ticker.h"

#include <utility>

namespace zvmorvik {

std::shared_ptr<ZVCTicker> ZVCTicker::tickerWithInterval(int64_t interval, Block block) {
  if (interval < 1 || !block) return nullptr;
  auto ticker = std::make_shared<ZVCTicker>();
  ticker->tickInteval_ = interval;
  ticker->block_ = std::move(block);
  return ticker;
}

void ZVCTicker::tick() {
  tickCount_ += 1;
  // The interval is a settable property: one below 1 would divide by zero.
  if (tickInteval_ < 1 || !block_) return;
  if (tickCount_ % tickInteval_ == 0) block_(tickCount_);
}

}  // namespace zvmorvik
