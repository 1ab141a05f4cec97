// ZVCHWTwoPassVideoEncoder: encoder type 3, an offline H.264 encoder over
// the platform compression session in multi-pass mode. The caller pushes a
// whole sequence; the session keeps its analysis in a multi-pass storage
// file and its output in a frame-silo file, both in a private folder. At the
// end of the input the pass ends; when the session asks for another pass
// the caller is handed the time ranges to push again (on the default global
// queue) and calls the completion when done. Finally the silo is read out
// in decode order: one ZVSNALPacket per sample (4-byte lengths, parameter
// sets before key frames) to the delegate on the main queue, then
// encodeFinished.
//
// Threading: start, stop, push, finish and the bitrate setter come from any
// thread. Encoding, pass switching and the silo read-out run on
// "HWTwoPassVideoEncoderQueue" under the (non-recursive) session mutex; the
// output callback runs on the session's thread and takes only the
// pending-set lock. A push waits for a permit (fps x gop frames inside the
// session at most) before it takes the mutex, so a stop can wake it.
// Create with std::make_shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/media/video_toolbox_encode.h"
#include "video/codec/zvi_video_encoder.h"

namespace zvmorvik {

class ZVCHWTwoPassVideoEncoder : public ZVIVideoEncoder,
                                 public std::enable_shared_from_this<ZVCHWTwoPassVideoEncoder> {
 public:
  using FirstPassEncodeFinished =
      std::function<void(const std::vector<kivo::platform::CMTimeRange>& ranges, std::function<void()> completion)>;

  ZVCHWTwoPassVideoEncoder();
  ~ZVCHWTwoPassVideoEncoder() override;

  int32_t startWith(const ZVSVideoEncoderParam* param) override;
  int32_t stop() override;
  int32_t pushSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) override;
  void finishPushSampleBuffer() override;
  bool hasFinishPushSampleBuffer() const override { return true; }

  void setFirstPassEncodeFinished(FirstPassEncodeFinished callback);
  FirstPassEncodeFinished firstPassEncodeFinished();
  bool isTaskQueueEmpty();
  bool isVBR();

  // The session's output, on its callback thread.
  void onCodecFinished(kivo::platform::OSStatus status, uint32_t infoFlags,
                       const kivo::platform::CMSampleBufferRef& sample, uint64_t frameRef);

  const std::string& tempFileFolderForTesting() const { return tempFileFolder_; }
  // Pictures pushed and not yet given back by the session.
  int64_t framesInsideForTesting();

 private:
  struct EncoderState {
    int64_t realFPS = 0;
    uint32_t encodeFrameCount = 0;
    int64_t encodeGop = 0;
    uint64_t lastDTS = 0;
    int64_t gopIndex = 0;
    int64_t gopFrameIndex = 0;
    int64_t frameIndex = 0;
    int64_t realBitrate = 0;
    double lastIFrameTickMS = 0;
    double lastFPSTickMS = 0;
    uint64_t encodeBytesForThisGOP = 0;
    uint32_t encodeFrameCountForFPS = 0;
    int64_t frameCountBetweenGop = 0;
    int64_t sessionBitrate = 0;
  };
  // A counting semaphore that can be broken: every waiter, present and
  // future, passes at once.
  class Semaphore {
   public:
    explicit Semaphore(int64_t permits) : permits_(permits) {}
    void Wait();
    void Signal();
    void Break();
    int64_t Permits();

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t permits_;     // guarded by mutex_
    bool broken_ = false;  // guarded by mutex_
  };

  int32_t initEncoder(const ZVSVideoEncoderParam* param);        // mutex_ held
  int32_t createVTCompressSession(const ZVSVideoEncoderParam& p);  // mutex_ held
  bool encodeSample(const kivo::platform::CMSampleBufferRef& sample, uint64_t timestampMs, int64_t* frameNumber);
  void finishAndBeginSecondPass();
  void launchSilo();
  void nextStep();
  void compressSampleBuffer(const kivo::platform::CMSampleBufferRef& sample, uint64_t index);  // mutex_ held
  bool releaseEncoder();
  bool makeTempFolder();
  void removeTempFiles();
  void callDelegate(std::vector<uint8_t>&& bytes, int32_t type, uint64_t gopIndex, uint64_t gopFrameIndex,
                    uint64_t frameIndex, uint64_t refFrameIndex, uint64_t pts, uint64_t dts, int32_t error);
  void callDelgateFailedWithError(int32_t error);
  void eraseFrame(int64_t frameNumber, bool* nowEmpty);

  std::shared_ptr<kivo::platform::DispatchQueue> encodeQueue_;
  const std::string tempFileFolder_;

  std::mutex mutex_;
  std::optional<ZVSVideoEncoderParam> currentParam_;           // guarded by mutex_
  EncoderState state_;                                         // guarded by mutex_
  kivo::platform::VTCompressionSessionRef session_;            // guarded by mutex_
  kivo::platform::VTMultiPassStorageRef storage_;              // guarded by mutex_
  std::vector<std::string> createdFiles_;                      // guarded by mutex_
  std::atomic<uint64_t> runningState_{0};
  std::atomic<std::shared_ptr<kivo::platform::VTFrameSilo>> silo_;
  std::atomic<std::shared_ptr<Semaphore>> sem_;
  std::atomic<int64_t> permitsTotal_{0};
  std::atomic<bool> secondPass_{false};
  std::atomic<bool> readyForNextPass_{false};

  std::mutex indexMutex_;
  std::set<int64_t> indexSet_;  // guarded by indexMutex_

  std::mutex callbackMutex_;
  FirstPassEncodeFinished firstPassEncodeFinished_;  // guarded by callbackMutex_
};

}  // namespace zvmorvik
