// ZVCVideoDecoder: the decoder front of one remote video stream, and
// zvmorvik::ZVCVideoDecoderAdapter, its entry in the sink registry
// (SINK_VIDEO_DECODE_DATA under user id and stream type) through which the
// stream's jitter buffer hands it frames.
//
// The front refuses non-key frames until a key frame opened the stream,
// counts the frames held in the decoder (event 2020 for every 41 more),
// restarts or switches the decoder when the codec changes and posts all
// decoder work onto the decode queue the stream controller supplies.
//
// Threading: start, stop, updateUserID, setStreamType and setI420Out post
// their work to the decode queue and return at once; pushVideoFrame runs on
// the jitter buffer's thread and posts the decoding; every call into the
// concrete decoder thus runs on that one serial queue. The adapter holds
// the front weakly. Make fronts with std::make_shared, then initBy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/coalescing_operation.h"
#include "platform/dispatch_queue.h"
#include "video/codec/zvi_video_decoder.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {

class ZVCVideoDecoderAdapter : public ZVIVideoDecodeDataSink,
                               public std::enable_shared_from_this<ZVCVideoDecoderAdapter> {
 public:
  using PushHandler = std::function<void(ZVSVideoFrame& frame)>;
  using CacheCountHandler = std::function<int64_t()>;

  ZVCVideoDecoderAdapter() = default;
  ~ZVCVideoDecoderAdapter() override;

  void OnReceiveVideoFrame(ZVSVideoFrame& frame) override;
  int32_t OnRequestVideoDecoderCacheNum() override;
  void OnSetHWCacheFrameCount(uint32_t, uint32_t) override {}
  bool OnCheckFirstFrameDecoded() override { return true; }

  void SetHandlers(PushHandler push, CacheCountHandler cacheCount);
  // Re-registers the adapter under the new key (unregistering the old one
  // when its user id was not empty; registering when the new one is not).
  void SetID(const std::string& userId);
  void SetStreamType(int32_t streamType);
  std::string GetID() const;
  int32_t GetStreamType() const;

 private:
  void Reregister(const std::string& oldId, int32_t oldType, const std::string& newId, int32_t newType);

  mutable std::mutex mutex_;
  PushHandler push_;              // guarded by mutex_
  CacheCountHandler cacheCount_;  // guarded by mutex_
  std::string userId_;            // guarded by mutex_
  int32_t streamType_ = 0;        // guarded by mutex_
};

class ZVCVideoDecoder : public std::enable_shared_from_this<ZVCVideoDecoder> {
 public:
  using Queue = std::shared_ptr<kivo::platform::DispatchQueue>;
  // Decoder types.
  static constexpr int64_t kTypeHardware = 1;
  static constexpr int64_t kTypeSoftware = 2;
  static constexpr int64_t kCacheEventStep = 41;

  ZVCVideoDecoder() = default;
  ~ZVCVideoDecoder();
  ZVCVideoDecoder(const ZVCVideoDecoder&) = delete;
  ZVCVideoDecoder& operator=(const ZVCVideoDecoder&) = delete;

  // `factory` is the app's H.265 decoder factory, handed to a software
  // H.265 decoder.
  void initBy(int64_t type, bool needSortFrame, Queue queue, std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory);
  int32_t start(bool isH265);
  int32_t stop();
  void updateUserID(const std::string& userId);
  void setStreamType(int32_t streamType);
  void setI420Out(bool i420);
  // On the jitter buffer's thread.
  int32_t pushVideoFrame(const ZVSVideoFrame& frame);
  // The front takes only pushVideoFrame: 10010004.
  int32_t pushNal(const ZVSFramePtr& frame);
  void setDelegate(std::weak_ptr<ZVIVideoDecoderDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  int64_t getCacheFrameCount();
  const std::shared_ptr<ZVCVideoDecoderAdapter>& decoderAdapter() const { return adapter_; }
  // Runs `work` at once on the decode queue, else posts it (the front held
  // weakly).
  void runOnDecodeQueue(std::function<void(ZVCVideoDecoder&)> work);

  // Test hooks.
  std::shared_ptr<ZVIVideoDecoder> decoderForTesting();
  bool isRunningForTesting() const { return isRunning_.load(); }
  // Replaces the concrete decoder made by start (for doubles).
  void setDecoderMakerForTesting(std::function<std::shared_ptr<ZVIVideoDecoder>(bool isH265)> maker);

 private:
  std::shared_ptr<ZVIVideoDecoder> makeDecoder(bool isH265);
  void createDecoder(bool isH265);
  // A software front's codec change: replaces the decoder (`dec` becomes
  // the new one) and restarts on the decode queue.
  void switchDecoder(bool isH265, std::shared_ptr<ZVIVideoDecoder>& dec);
  void startInternal(bool isH265);
  void startDecoder(const std::shared_ptr<ZVIVideoDecoder>& dec, bool isH265);
  void stopInternal();
  void logStart(const std::string& user);
  void logStop();
  std::shared_ptr<ZVIVideoDecoder> decoder();
  // Under mutex_.
  bool isRetiring(const std::shared_ptr<ZVIVideoDecoder>& dec) const;

  Queue queue_;
  std::shared_ptr<ZVCVideoDecoderAdapter> adapter_;
  std::shared_ptr<ZVMorvikDecoderFactoryInterface> factory_;
  ZVCCoalescingOperation decodeLogger_;
  std::mutex loggerMutex_;
  int64_t type_ = kTypeHardware;
  std::atomic<bool> needSortFrame_{true};
  std::atomic<bool> i420Out_{false};
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> hasDecodeFirstFrame_{false};
  std::atomic<int64_t> lastCacheFrameCount_{0};
  std::atomic<int32_t> streamType_{0};
  mutable std::mutex mutex_;
  std::string usrID_;                                      // guarded by mutex_
  std::shared_ptr<ZVIVideoDecoder> videoDecoder_;          // guarded by mutex_
  // Replaced by codec switches whose tasks have not run yet.
  std::vector<std::shared_ptr<ZVIVideoDecoder>> retiringDecoders_;  // guarded by mutex_
  std::weak_ptr<ZVIVideoDecoderDelegate> delegate_;        // guarded by mutex_
  std::weak_ptr<ZVINotifyDelegate> notifyDelegate_;       // guarded by mutex_
  std::function<std::shared_ptr<ZVIVideoDecoder>(bool)> maker_;  // guarded by mutex_
};

}  // namespace zvmorvik
