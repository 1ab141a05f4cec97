/*
 * Each buffer is queued by source, then pickBuffer() is called until nothing is ready, and every
 * main block, mixed with its app block if it has one, is joined into one result that
 * getSendSampleBuffer() stamps. Stamps come from lastSendTime_, which moves on by the length of
 * what is sent, so real and silent blocks share one unbroken time line. Nothing is queued or sent
 * until setStartTime() has been given a valid time. The private helpers expect mutex_ to be held
 * already, except silenceTick(), which takes it itself.
 */
#include "pipeline/zv_replay_kit_mixer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/time/zvc_time.h"

namespace zvmorvik {

using kivo::platform::CMTimeAdd;
using kivo::platform::CMTimeCompare;
using kivo::platform::CMTimeGetSeconds;
using kivo::platform::CMTimeIsValid;
using kivo::platform::CMTimeMake;
using kivo::platform::CMTimeSubtract;
using kivo::platform::DispatchQueue;
using kivo::platform::DispatchTimer;

namespace {

std::atomic<uint64_t> g_lastAppTick{0};

}  // namespace

ZVAudioStreamBasicDescription ZVReplayKitMixer::OutputDescription() {
  ZVAudioStreamBasicDescription d;
  d.mSampleRate = 44100;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = 2;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 2;
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 16;
  return d;
}

void ZVReplayKitMixer::ResetLastAppTickForTesting() { g_lastAppTick.store(0); }

// asbd_ is declared before both queues in the class, so it is filled in by the time they are built
// from it.
ZVReplayKitMixer::ZVReplayKitMixer(std::shared_ptr<DispatchQueue> timerQueue)
    : timerQueue_(timerQueue ? std::move(timerQueue) : DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault)),
      asbd_(OutputDescription()),
      appSamples_(asbd_),
      micSamples_(asbd_) {}

ZVReplayKitMixer::~ZVReplayKitMixer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioTimer_) audioTimer_->Cancel();
}

// The send time starts at the same instant, so the first output buffer is stamped exactly here. An
// invalid time leaves the mixer unstarted, and a later call can still set it.
void ZVReplayKitMixer::setStartTime(CMTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CMTimeIsValid(startTime_)) return;
  startTime_ = time;
  lastSendTime_ = time;
}

bool ZVReplayKitMixer::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The timer's existence is the paused flag, so resume() has to reset the pointer as well as
  // cancel.
  return audioTimer_ != nullptr;
}

int64_t ZVReplayKitMixer::deltaTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::llabs(deltaTime_) < 3000 ? deltaTime_ : 0;
}

void ZVReplayKitMixer::setDeltaTime(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  deltaTime_ = ms;
}

void ZVReplayKitMixer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  appSamples_.clear();
  micSamples_.clear();
  hasMicIn_ = false;
  hasAppIn_ = false;
}

void ZVReplayKitMixer::appendSample(const ZVSampleBuffer& buffer, int64_t type) {
  if (type != kAppAudioType) {
    micSamples_.push(buffer);
    return;
  }
  const uint64_t now = zvf_gettickcount();
  // The tick is taken before the time check below, so a buffer that is then dropped still counts
  // as an arrival.
  const uint64_t last = g_lastAppTick.exchange(now);
  if (last != 0) {
    const int64_t elapsed = static_cast<int64_t>(now - last);
    // Gaps outside 201 to 999 ms are ignored, and so are changes under 51 ms. From 0, a gap of 250
    // is stored; a following 280 differs by only 30 and leaves 250 in place.
    if (elapsed >= 201 && elapsed <= 999 && std::llabs(elapsed - deltaTime_) >= 51) deltaTime_ = elapsed;
  }
  // An equal time counts as going back too. lastAppTime_ is left alone here, so later buffers must
  // still pass the highest time accepted so far.
  if (CMTimeIsValid(lastAppTime_) && CMTimeCompare(buffer.presentationTime, lastAppTime_) <= 0) {
    // Time went back: the queued app audio no longer lines up.
    appSamples_.clear();
    timeChecked_ = false;
    return;
  }
  lastAppTime_ = buffer.presentationTime;
  appSamples_.push(buffer);
}

bool ZVReplayKitMixer::pickBuffer(std::unique_ptr<MyAudioBuffer>* main, std::unique_ptr<MyAudioBuffer>* second) {
  main->reset();
  second->reset();
  if (!CMTimeIsValid(startTime_)) return false;
  if (micSamples_.count() == 0) {
    if (hasMicIn_) return false;  // wait for the microphone
    // App audio alone: blocks before the start time are dropped.
    std::unique_ptr<MyAudioBuffer> block;
    while ((block = appSamples_.pop()) && CMTimeCompare(block->time(), startTime_) < 0) {
    }
    if (!block) return false;
    *main = std::move(block);
    hasAppIn_ = true;
    hasMicIn_ = false;
    return true;
  }
  hasMicIn_ = true;
  if (appSamples_.count() == 0) {
    // App audio seen but missing now: hold up to 49 microphone blocks.
    if (hasAppIn_ && !timeChecked_ && micSamples_.count() < 50) return false;
    *main = micSamples_.pop();
    // Forgetting the app source lets the following picks pass the hold above, so the whole
    // microphone backlog drains in one newSampleByMix() call.
    hasAppIn_ = false;
    return true;
  }
  hasAppIn_ = true;
  *main = micSamples_.pop();
  *second = appSamples_.pop();
  // With the microphone block at 1.00 s and app blocks at 0.95, 0.98, 1.01 and 1.03, the first two
  // are dropped and 1.01 is mixed. Once the check has passed, blocks are paired in queue order
  // without comparing times, until app time goes back.
  while (!timeChecked_) {
    // With no further app block queued, the one in hand is used uncompared and the next pick
    // checks again.
    if (appSamples_.count() == 0) break;
    if (CMTimeCompare((*second)->time(), (*main)->time()) >= 0) {
      timeChecked_ = true;
      break;
    }
    *second = appSamples_.pop();  // the earlier app block is dropped
  }
  return true;
}

void ZVReplayKitMixer::mixAudioInternal(MyAudioBuffer* main, const MyAudioBuffer* second) {
  if (main == nullptr || second == nullptr || main->data().size() < 2 || second->data().size() < 2) return;
  const size_t samples = std::min(main->data().size(), second->data().size()) / 2;
  uint8_t* m = main->data().data();
  const uint8_t* s = second->data().data();
  for (size_t i = 0; i < samples; ++i) {
    int16_t a, b;
    std::memcpy(&a, m + 2 * i, 2);
    std::memcpy(&b, s + 2 * i, 2);
    // Clamping must come before the cast: 30000 and 20000 give 40000, stored as 32767. 100 and -51
    // give 74.5, stored as 74.
    double v = static_cast<double>(a) + 0.5 * static_cast<double>(b);
    v = std::min(32767.0, std::max(-32768.0, v));
    const auto out = static_cast<int16_t>(v);  // truncated toward zero
    std::memcpy(m + 2 * i, &out, 2);
  }
}

std::optional<ZVSampleBuffer> ZVReplayKitMixer::getSendSampleBuffer(MyAudioBuffer* block) {
  if (block == nullptr || !CMTimeIsValid(startTime_)) return std::nullopt;
  // A silent block carries lastSendTime_ itself, so it never uses up this flag; the flag waits for
  // a real block that is later than the time line.
  if (packPauseDelay_ && CMTimeCompare(block->time(), lastSendTime_) > 0) {
    const double gap = CMTimeGetSeconds(CMTimeSubtract(block->time(), lastSendTime_));
    const auto gapBytes = static_cast<int64_t>(gap * 44100 * 2);
    if (gapBytes >= 2049) {
      // Only whole 2048-byte blocks are filled in. A gap of 0.1 s is 8820 bytes, which gives 8192
      // bytes of silence ahead of the block's own samples.
      const auto fill = static_cast<size_t>(gapBytes / 2048 * 2048);
      block->data().insert(block->data().begin(), fill, 0);
      block->setTime(lastSendTime_);
    }
    packPauseDelay_ = false;
  }
  ZVSampleBuffer out;
  out.description = asbd_;
  out.presentationTime = lastSendTime_;
  // The duration is read before the bytes are moved out of the block on the next line.
  lastSendTime_ = CMTimeAdd(lastSendTime_, block->duration());
  out.bytes = std::move(block->data());
  return out;
}

std::optional<ZVSampleBuffer> ZVReplayKitMixer::newSampleByMix(const ZVSampleBuffer& buffer, int64_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioTimer_ || !CMTimeIsValid(startTime_)) return std::nullopt;
  appendSample(buffer, type);
  std::unique_ptr<MyAudioBuffer> result, main, second;
  while (pickBuffer(&main, &second)) {
    if (second) mixAudioInternal(main.get(), second.get());
    if (!result) {
      result = std::move(main);
    } else {
      result->appendAudioBuffer(*main);
    }
  }
  if (!result) return std::nullopt;
  return getSendSampleBuffer(result.get());
}

void ZVReplayKitMixer::pause(SilenceSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A timer already running is cancelled, never left beside the new one.
  if (audioTimer_) audioTimer_->Cancel();
  silenceSink_ = std::move(sink);
  // The number ties each tick to its own timer, since a tick of a cancelled timer may already be
  // waiting for the mutex when a new timer exists.
  const uint64_t generation = ++timerGeneration_;
  audioTimer_ = std::make_unique<DispatchTimer>(timerQueue_);
  std::weak_ptr<ZVReplayKitMixer> weak = weak_from_this();
  audioTimer_->SetEventHandler([weak, generation] {
    if (auto self = weak.lock()) self->silenceTick(generation);
  });
  audioTimer_->StartNs(0, kSilencePeriodNs);
}

void ZVReplayKitMixer::silenceTick(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!audioTimer_ || generation != timerGeneration_) return;
  MyAudioBuffer silence(nullptr, 0, lastSendTime_);
  silence.data().assign(kReplayKitBlockBytes, 0);
  std::optional<ZVSampleBuffer> out = getSendSampleBuffer(&silence);
  // The sink runs with mutex_ held, which makes resume() wait for a tick in progress. It must not
  // call back into this mixer, as the mutex is not recursive.
  if (out && silenceSink_) silenceSink_(*out);
}

void ZVReplayKitMixer::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!audioTimer_) return;
  audioTimer_->Cancel();
  ++timerGeneration_;
  packPauseDelay_ = true;
  audioTimer_.reset();
  silenceSink_ = nullptr;
  // Blocks queued before the pause are older than the silence already sent, so they must not
  // follow it.
  appSamples_.clear();
  micSamples_.clear();
}

}  // namespace zvmorvik
