// H.265 test streams encoded by libx265 (through libavcodec), and a test
// decoder factory whose decoders wrap libavcodec's HEVC decoder the way an
// app's decoder would: they report pictures from their own thread, out of
// order when asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "video/codec/zv_morvik_video_decoder.h"
#include "video/h264_fixtures.h"

namespace kivo::test {

// True when libavcodec has the libx265 encoder.
bool HaveX265();

struct X265Options {
  int width = 320;
  int height = 180;
  int frames = 100;
  int qp = 26;
  int keyint = 50;
  int firstPicture = 0;  // pattern picture of the first frame
};

// Frames in decoding order (no B frames), parameter sets before every key
// frame; pts = frame number.
std::vector<EncodedFrame> EncodeX265(const X265Options& options);

class TestHevcDecoder : public zvmorvik::IZVMorvikVideoDecoder {
 public:
  struct Options {
    bool initResult = true;
    bool threaded = true;      // report from the decoder's own thread
    bool swapPairs = false;    // report pictures two by two, the later first
    // UnInit reports what is still queued before it returns.
  };
  explicit TestHevcDecoder(Options options);
  ~TestHevcDecoder() override;

  bool Init() override;
  void UnInit() override;
  void SetCallback(zvmorvik::IZVMorvikVideoDecoderCallback* callback) override;
  bool Decode(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts, uint32_t frameType) override;

  std::atomic<int> inits{0};
  std::atomic<int> uninits{0};
  std::atomic<int> decodes{0};
  std::vector<uint32_t> FrameTypes();

 private:
  struct Owned {
    int width = 0, height = 0;
    int64_t pts = 0;
    std::vector<uint8_t> y, u, v;
  };
  void Report(const Owned& p);
  void Run();

  const Options options_;
  struct Codec;
  Codec* codec_ = nullptr;  // decode queue only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Owned> pending_;                                 // guarded by mutex_
  zvmorvik::IZVMorvikVideoDecoderCallback* callback_ = nullptr;  // guarded by mutex_
  std::vector<uint32_t> types_;                               // guarded by mutex_
  bool quit_ = false;                                         // guarded by mutex_
  bool flushing_ = false;                                     // guarded by mutex_
  bool busy_ = false;                                         // guarded by mutex_
  std::thread thread_;
};

class TestHevcFactory : public zvmorvik::ZVMorvikDecoderFactoryInterface {
 public:
  explicit TestHevcFactory(TestHevcDecoder::Options options = {}) : options_(options) {}
  zvmorvik::IZVMorvikVideoDecoder* createHEVCDecoder() override;
  void destroyHEVCDecoder(zvmorvik::IZVMorvikVideoDecoder* decoder) override;

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<TestHevcDecoder*> last{nullptr};

 private:
  const TestHevcDecoder::Options options_;
};

}  // namespace kivo::test
