/*
 * Carries the encoded frames of one remote stream from the sink registry to a concrete decoder. A
 * frame enters through the adapter, is counted and gated by pushVideoFrame on the caller's thread,
 * and is then posted to the decode queue, where the decoder takes it. Starts, stops and most
 * setting changes are posted to the same queue and so keep their order relative to the frames.
 * Both sides share the decoder pointer, user id and delegates under mutex_, which is released
 * before any call into a decoder. initBy must come first, since work is dropped while there is no
 * queue.
 */
#include "video/codec/zvc_video_decoder.h"

#include <algorithm>
#include <cstdio>

#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_sw_h265_video_decoder.h"
#include "video/codec/zvc_sw_video_decoder.h"

namespace zvmorvik {

#define FRONT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr uint64_t kRareLogIntervalMs = 5001;
constexpr char kStreamTypeDetail[] = "streamType: 2-big, 3-small, 7-sub";

// Process-wide time stamps of the three rate-limited lines.
std::atomic<uint64_t> g_ignorePFrameLogTick{0};
std::atomic<uint64_t> g_noDecoderLogTick{0};
std::atomic<uint64_t> g_noDecoderAsyncLogTick{0};

// Grants a line at most once per interval across all streams. With a stamp of 10000, a call at
// 15000 is refused and one at 15001 passes. When several threads get that far together, the
// compare-exchange lets one through and the others see a changed stamp.
bool TakeLogSlot(std::atomic<uint64_t>& last) {
  const uint64_t now = zvf_gettickcount();
  uint64_t seen = last.load();
  if (now - seen < kRareLogIntervalMs) return false;
  return last.compare_exchange_strong(seen, now);
}

std::shared_ptr<ZVIVideoDecodeDataSink> AsSink(const std::shared_ptr<ZVCVideoDecoderAdapter>& adapter) {
  return adapter;
}

}  // namespace

// ---- adapter ----

ZVCVideoDecoderAdapter::~ZVCVideoDecoderAdapter() = default;

void ZVCVideoDecoderAdapter::OnReceiveVideoFrame(ZVSVideoFrame& frame) {
  PushHandler push;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied and called without the lock, because pushVideoFrame calls back into
    // GetID, which takes this same non-recursive mutex. A copy may still run after SetHandlers has
    // cleared the original; the weak reference inside it covers a front that is gone by then.
    push = push_;
  }
  if (push) push(frame);
}

int32_t ZVCVideoDecoderAdapter::OnRequestVideoDecoderCacheNum() {
  CacheCountHandler count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = cacheCount_;
  }
  // Reports 0 once the handlers are cleared, the same answer as for a front that no longer exists.
  return count ? static_cast<int32_t>(count()) : 0;
}

void ZVCVideoDecoderAdapter::SetHandlers(PushHandler push, CacheCountHandler cacheCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_ = std::move(push);
  cacheCount_ = std::move(cacheCount);
}

// Runs outside mutex_, so the registry is never entered with the adapter locked. The registry key
// is user id plus stream type, so the old pair must be passed to remove the old entry: going from
// type 2 to 3 for user "u" removes (u, 2) and then adds (u, 3). The adapter must be owned by a
// shared_ptr for shared_from_this to work.
void ZVCVideoDecoderAdapter::Reregister(const std::string& oldId, int32_t oldType, const std::string& newId,
                                        int32_t newType) {
  std::weak_ptr<ZVIVideoDecodeDataSink> self = AsSink(shared_from_this());
  auto* sinks = ZVCSinkManager::Instance();
  if (!oldId.empty()) {
    sinks->Unreg(SINK_VIDEO_DECODE_DATA, self, oldId, static_cast<unsigned long long>(oldType));
  }
  if (!newId.empty()) sinks->Reg(SINK_VIDEO_DECODE_DATA, self, newId, static_cast<unsigned long long>(newType), 0);
}

// An empty id only removes the present entry, which is how the front's destructor takes the
// adapter out of the registry.
void ZVCVideoDecoderAdapter::SetID(const std::string& userId) {
  std::string oldId;
  int32_t type;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    oldId = userId_;
    type = streamType_;
    userId_ = userId;
  }
  Reregister(oldId, type, userId, type);
}

// Before a user id is known this only stores the type; the later SetID then registers under it.
void ZVCVideoDecoderAdapter::SetStreamType(int32_t streamType) {
  std::string id;
  int32_t oldType;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = userId_;
    oldType = streamType_;
    streamType_ = streamType;
  }
  Reregister(id, oldType, id, streamType);
}

std::string ZVCVideoDecoderAdapter::GetID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

int32_t ZVCVideoDecoderAdapter::GetStreamType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamType_;
}

// ---- front ----

ZVCVideoDecoder::~ZVCVideoDecoder() {
  // The adapter can outlive the front if someone else holds it, so it is unregistered first and
  // then loses its handlers. The pointer is null when initBy was never called.
  if (adapter_) {
    adapter_->SetID("");
    adapter_->SetHandlers(nullptr, nullptr);
  }
}

void ZVCVideoDecoder::initBy(int64_t type, bool needSortFrame, Queue queue,
                             std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory) {
  queue_ = std::move(queue);
  decodeLogger_ = createCoalescingOperationWithIntervals({1, 5, 10, 30});
  needSortFrame_ = needSortFrame;
  type_ = type;
  factory_ = std::move(factory);
  adapter_ = std::make_shared<ZVCVideoDecoderAdapter>();
  // Needs a front already owned by a shared_ptr; otherwise this reference is empty and both
  // handlers silently do nothing.
  std::weak_ptr<ZVCVideoDecoder> weak = weak_from_this();
  adapter_->SetHandlers(
      [weak](ZVSVideoFrame& frame) {
        if (auto self = weak.lock()) self->pushVideoFrame(frame);
      },
      [weak]() -> int64_t {
        auto self = weak.lock();
        return self ? self->getCacheFrameCount() : 0;
      });
  lastCacheFrameCount_ = 0;
  hasDecodeFirstFrame_ = false;
}

// Work started from the decode queue runs inline, ahead of tasks already waiting there; from any
// other thread it lines up behind them. A posted task is skipped if the front has been destroyed
// by the time it runs.
void ZVCVideoDecoder::runOnDecodeQueue(std::function<void(ZVCVideoDecoder&)> work) {
  if (!queue_) return;
  if (queue_->IsCurrent()) {
    work(*this);
    return;
  }
  std::weak_ptr<ZVCVideoDecoder> weak = weak_from_this();
  queue_->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Returns a strong reference, so the caller's decoder stays alive even if a switch or stop
// replaces it meanwhile.
std::shared_ptr<ZVIVideoDecoder> ZVCVideoDecoder::decoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoDecoder_;
}

bool ZVCVideoDecoder::isRetiring(const std::shared_ptr<ZVIVideoDecoder>& dec) const {
  return std::find(retiringDecoders_.begin(), retiringDecoders_.end(), dec) != retiringDecoders_.end();
}

std::shared_ptr<ZVIVideoDecoder> ZVCVideoDecoder::decoderForTesting() { return decoder(); }

void ZVCVideoDecoder::setDecoderMakerForTesting(std::function<std::shared_ptr<ZVIVideoDecoder>(bool)> maker) {
  std::lock_guard<std::mutex> lock(mutex_);
  maker_ = std::move(maker);
}

// A maker set by a test wins over the type. The hardware type uses one class for both codecs,
// while the software type has one for each, which is why only a software front swaps objects on a
// codec change. The codec is recorded on the decoder because pushVideoFrame compares each frame
// with it.
std::shared_ptr<ZVIVideoDecoder> ZVCVideoDecoder::makeDecoder(bool isH265) {
  std::shared_ptr<ZVIVideoDecoder> made;
  std::function<std::shared_ptr<ZVIVideoDecoder>(bool)> maker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    maker = maker_;
  }
  if (maker) {
    made = maker(isH265);
  } else if (type_ == kTypeHardware) {
    made = std::make_shared<ZVCHWVideoDecoder>();
  } else if (isH265) {
    made = std::make_shared<ZVCSWH265VideoDecoder>();
  } else {
    made = std::make_shared<ZVCSWVideoDecoder>();
  }
  if (made) {
    made->isH265 = isH265;
    made->needSortFrame = needSortFrame_.load();
    made->decoderFactory = factory_;
  }
  return made;
}

void ZVCVideoDecoder::createDecoder(bool isH265) {
  auto made = makeDecoder(isH265);
  std::lock_guard<std::mutex> lock(mutex_);
  videoDecoder_ = std::move(made);
}

// Suppose decoder A has five H.264 frames queued when an H.265 frame arrives. A moves to the
// retiring list and B becomes current; the five queued tasks still find A through the pointer they
// captured. The task posted here then stops A and starts B, and the H.265 frame, posted after it,
// reaches a started B.
void ZVCVideoDecoder::switchDecoder(bool isH265, std::shared_ptr<ZVIVideoDecoder>& dec) {
  // The new decoder takes the place of the old one at once, so the frames
  // that follow are counted against it and the first key frame of the new
  // codec opens it; the old one is stopped and the new one started on the
  // decode queue, before any of those frames is decoded.
  auto fresh = makeDecoder(isH265);
  std::shared_ptr<ZVIVideoDecoder> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(videoDecoder_);
    videoDecoder_ = fresh;
    if (old) retiringDecoders_.push_back(old);
  }
  // The new decoder must be opened by a key frame of its own, and the cache event step is measured
  // afresh.
  hasDecodeFirstFrame_ = false;
  lastCacheFrameCount_ = 0;
  runOnDecodeQueue([old, fresh, isH265](ZVCVideoDecoder& self) {
    bool keep;
    std::string user;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      auto& retiring = self.retiringDecoders_;
      retiring.erase(std::remove(retiring.begin(), retiring.end(), old), retiring.end());
      // A later switch may have replaced the new decoder already (it still
      // decodes the frames counted against it); a stop of the controller
      // drops it for good.
      keep = fresh && (self.videoDecoder_ == fresh || self.isRetiring(fresh));
      user = self.usrID_;
    }
    // The captured reference keeps the old decoder alive until this point, even if a stop has
    // cleared the retiring list in between.
    if (old) old->stop();
    self.isRunning_ = false;
    self.logStop();
    if (!keep) return;
    self.logStart(user);
    self.startDecoder(fresh, isH265);
  });
  // Hands the new decoder back so that pushVideoFrame counts the current frame against it and not
  // against the old one.
  dec = std::move(fresh);
}

int32_t ZVCVideoDecoder::start(bool isH265) {
  runOnDecodeQueue([isH265](ZVCVideoDecoder& self) { self.startInternal(isH265); });
  return 0;
}

// Creates a decoder only if none is in place, then starts it. While one is running, a repeated
// start returns early and its codec argument has no effect; a codec change is picked up from the
// frames instead.
void ZVCVideoDecoder::startInternal(bool isH265) {
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = usrID_;
  }
  if (!decoder()) {
    createDecoder(isH265);
    logStart(user);
  }
  auto dec = decoder();
  if (!dec) return;
  if (isRunning_.load()) {
    FRONT_LOG(kLevelInfo, "ZVCVideoDecoder start return for decoder is running!");
    return;
  }
  // Frames of a restarted stream are refused again until a key frame arrives.
  hasDecodeFirstFrame_ = false;
  startDecoder(dec, isH265);
}

void ZVCVideoDecoder::logStart(const std::string& user) {
  char line[256];
  // A very long user id is cut to fit the buffer, and the line stays terminated.
  std::snprintf(line, sizeof(line), "Remote-VideoDecoder[%p]: Start [type:%s] [tinyID:%s] [streamType:%d]",
                static_cast<void*>(this), dynamic_cast<ZVCHWVideoDecoder*>(decoder().get()) ? "hardware" : "software",
                user.c_str(), streamType_.load());
  morvik::monitor::OnlineLog(kLevelInfo, line, kStreamTypeDetail, 0, nullptr);
}

// Hands over everything the front has stored, because the setters may have been called before this
// decoder existed. All of it is set before start, so the decoder begins with its user, delegates
// and output format in place.
void ZVCVideoDecoder::startDecoder(const std::shared_ptr<ZVIVideoDecoder>& dec, bool isH265) {
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = usrID_;
  }
  std::weak_ptr<ZVIVideoDecoderDelegate> delegate;
  std::weak_ptr<ZVINotifyDelegate> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_;
    notify = notifyDelegate_;
  }
  dec->streamType = streamType_.load();
  dec->setUsrID(user);
  dec->setDelegate(delegate);
  dec->setNotifyDelegate(notify);
  dec->outFormat = i420Out_.load() ? 0 : 3;
  dec->start(isH265);
  isRunning_ = true;
}

int32_t ZVCVideoDecoder::stop() {
  runOnDecodeQueue([](ZVCVideoDecoder& self) { self.stopInternal(); });
  return 0;
}

// Takes the decoder out under the lock, so new frames find none, and stops it afterwards without
// the lock.
void ZVCVideoDecoder::stopInternal() {
  std::shared_ptr<ZVIVideoDecoder> dec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dec = std::move(videoDecoder_);
    videoDecoder_.reset();
    // Retiring decoders are not stopped here: each is held and stopped by its own switch task.
    // With the list empty and no current decoder, such a task also sees that its replacement was
    // dropped and does not start it.
    retiringDecoders_.clear();
  }
  if (dec) dec->stop();
  dec.reset();
  isRunning_ = false;
  logStop();
}

void ZVCVideoDecoder::logStop() {
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = usrID_;
  }
  char line[256];
  std::snprintf(line, sizeof(line), "Remote-VideoDecoder[%p]: Stop [tinyID:%s]  [streamType:%d]",
                static_cast<void*>(this), user.c_str(), streamType_.load());
  morvik::monitor::OnlineLog(kLevelInfo, line, kStreamTypeDetail, 0, nullptr);
}

void ZVCVideoDecoder::updateUserID(const std::string& userId) {
  runOnDecodeQueue([userId](ZVCVideoDecoder& self) {
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.usrID_ = userId;
    }
    // The front's own id is already updated, so frames arriving through the new registration are
    // handled under the new user.
    if (self.adapter_) self.adapter_->SetID(userId);
    if (auto dec = self.decoder()) dec->setUsrID(userId);
  });
}

// The value is kept in the front as well, because decoders made later read it in startDecoder.
void ZVCVideoDecoder::setStreamType(int32_t streamType) {
  runOnDecodeQueue([streamType](ZVCVideoDecoder& self) {
    self.streamType_ = streamType;
    if (self.adapter_) self.adapter_->SetStreamType(streamType);
    if (auto dec = self.decoder()) dec->streamType = streamType;
  });
}

void ZVCVideoDecoder::setI420Out(bool i420) {
  runOnDecodeQueue([i420](ZVCVideoDecoder& self) {
    self.i420Out_ = i420;
    if (auto dec = self.decoder()) dec->outFormat = i420 ? 0 : 3;
  });
}

int32_t ZVCVideoDecoder::pushNal(const ZVSFramePtr& /*frame*/) { return kVideoDecodeErrNoDecoder; }

// Stored for decoders made later and passed on to the present one. Unlike the user id, it is
// applied on the caller's thread and not posted to the decode queue.
void ZVCVideoDecoder::setDelegate(std::weak_ptr<ZVIVideoDecoderDelegate> delegate) {
  std::shared_ptr<ZVIVideoDecoder> dec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
    dec = videoDecoder_;
  }
  if (dec) dec->setDelegate(std::move(delegate));
}

void ZVCVideoDecoder::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  std::shared_ptr<ZVIVideoDecoder> dec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notifyDelegate_ = delegate;
    dec = videoDecoder_;
  }
  if (dec) dec->setNotifyDelegate(std::move(delegate));
}

// Stays 0 until a key frame has opened the stream, so frames refused before it do not show up as
// cached. A negative counter is also reported as 0.
int64_t ZVCVideoDecoder::getCacheFrameCount() {
  if (!hasDecodeFirstFrame_.load()) return 0;
  auto dec = decoder();
  if (!dec) return 0;
  const int64_t count = dec->cacheFrameCount.load();
  return count >= 0 ? count : 0;
}

// Runs in three stages: match the decoder to the frame's codec, count the frame and require a key
// frame first, then post the decoding. A result of 0 means the frame was queued, not that it was
// decoded.
int32_t ZVCVideoDecoder::pushVideoFrame(const ZVSVideoFrame& frame) {
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = usrID_;
  }
  {
    std::lock_guard<std::mutex> lock(loggerMutex_);
    if (decodeLogger_) {
      decodeLogger_([&](int64_t) {
        FRONT_LOG(kLevelInfo, "[VideoRender] decode receive frame userID: %s, pts: %d, ticks: %ld", user.c_str(),
                  static_cast<int>(frame.pts), static_cast<long>(zvf_gettickcount()));
      });
    }
  }
  ZVSFramePtr nal = ConvertVideoFrameToZVSFrame(frame);
  const bool frameH265 = nal->codecId == 1;

  auto dec = decoder();
  // A software front swaps decoders here, before the frame is counted. A hardware front keeps its
  // decoder and restarts it in the posted task below.
  if (dec && type_ == kTypeSoftware && frameH265 != dec->isH265.load()) switchDecoder(frameH265, dec);
  if (!dec) {
    if (TakeLogSlot(g_noDecoderLogTick)) FRONT_LOG(kLevelError, "invalid video decoder, userid[%s]", user.c_str());
    std::weak_ptr<SinkManager::ISink> sink;
    long extra = 0;
    // With no decoder to take the frame, its pts is still passed to the stream's jitter buffer, if
    // one is registered under this user and stream type.
    if (ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, user,
                                              static_cast<unsigned long long>(streamType_.load()), sink, extra)) {
      if (auto handle = sink.lock()) {
        if (auto object = handle->get()) {
          static_cast<ZVIVideoJitterBufferSink*>(object.get())->OnNotifyRenderPts(frame.pts);
        }
      }
    }
    return kVideoDecodeErrNoDecoder;
  }

  const int64_t count = ++dec->cacheFrameCount;
  // Starting from 0, the event is sent when the count reaches 41 and next at 82. The mark does not
  // follow the count down, so a count swinging between 30 and 60 sends it once.
  if (count - lastCacheFrameCount_.load() >= kCacheEventStep) {
    lastCacheFrameCount_ = count;
    dec->sendNotifyEvent(ZVIVideoDecoder::kEventCacheOverflow);
  }
  if (!hasDecodeFirstFrame_.load()) {
    // A refused frame returns before anything is posted, so the decoder does not see it although
    // it was counted above.
    if (!ZVSVideoFrame::IsKeyFrameType(frame.frame_type)) {
      if (TakeLogSlot(g_ignorePFrameLogTick)) {
        FRONT_LOG(kLevelWarn, "decode: push frame ignore p frame when not got i frame");
      }
      return kVideoDecodeErrDecodeFailed;
    }
    if (adapter_) {
      hasDecodeFirstFrame_ = true;
      // Discards what the refused frames, and this key frame itself, added to the counter.
      dec->cacheFrameCount = 0;
      char line[256];
      std::snprintf(line, sizeof(line), "Remote-VideoDecoder[%p]: Decode first frame [tinyID:%s] [streamType:%d]",
                    static_cast<void*>(this), user.c_str(), streamType_.load());
      morvik::monitor::OnlineLog(kLevelInfo, line, kStreamTypeDetail, 0, nullptr);
      const std::string id = adapter_->GetID();
      if (!id.empty()) {
        auto* keyPoints = ZVCKeyPointReportModule::getInstance();
        // The key point is tagged for the big stream alone, while the quality value is set for
        // whichever stream type opened. Neither is reported without a user id.
        if (streamType_.load() == KivoStreamTypeBigVideo) keyPoints->tagKeyPointVideo(id, 32003);
        keyPoints->setRemoteQuality(id, 40029, dec->decodeFirstFrameTS.load(),
                                    static_cast<KivoStreamType>(streamType_.load()));
      }
    }
  }
  const int64_t type = type_;
  // The decoder in place when the task runs; a frame counted against a
  // decoder that a codec switch is replacing goes to that one (the switch
  // stops it only after the frames queued before it).
  runOnDecodeQueue([nal, frameH265, type, user, dec](ZVCVideoDecoder& self) {
    auto current = self.decoder();
    if (!current) {
      if (TakeLogSlot(g_noDecoderAsyncLogTick)) {
        FRONT_LOG(kLevelError, "invalid video decoder(dispatch_async), userid[%s]", user.c_str());
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      // After a stop and a new start, the decoder that counted this frame is neither current nor
      // retiring, so the frame goes to the current one. isRetiring reads the list and needs the
      // lock held here.
      if (dec != current && self.isRetiring(dec)) current = dec;
    }
    // Restarts the hardware decoder in place for the new codec, on the decode queue and ahead of
    // the frame that needs it.
    if (frameH265 != current->isH265.load() && type == kTypeHardware) current->start(frameH265);
    current->pushNal(nal);
  });
  return 0;
}

}  // namespace zvmorvik
