// ZVCTicker: counts ticks and calls its block on every tick whose count is a
// multiple of the interval. Not thread-safe: tick it from one thread at a
// time (its owner's timer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zvmorvik {

class ZVCTicker {
 public:
  using Block = std::function<void(int64_t tick_count)>;

  // Null when the interval is below 1 or the block is empty.
  static std::shared_ptr<ZVCTicker> tickerWithInterval(int64_t interval, Block block);

  // Adds one to the count; calls the block when the count is a multiple of
  // the interval (never while the interval is below 1 or the block empty).
  void tick();
  // Restarts the count at 0.
  void clearTick() { tickCount_ = 0; }

  int64_t tickCount() const { return tickCount_; }
  void setTickCount(int64_t count) { tickCount_ = count; }
  int64_t tickInteval() const { return tickInteval_; }
  void setTickInteval(int64_t interval) { tickInteval_ = interval; }
  const Block& block() const { return block_; }
  void setBlock(Block block) { block_ = std::move(block); }

 private:
  int64_t tickCount_ = 0;
  int64_t tickInteval_ = 0;
  Block block_;
};

}  // namespace zvmorvik
