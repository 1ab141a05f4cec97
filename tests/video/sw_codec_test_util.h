// Helpers for the software codec tests: a steerable clock (virtual time,
// pacing sleeps that can be held), a recording listener and sink, a
// scripted stand-in for the x264 reference-selection calls, and I420
// pictures of the test clip.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/sink/encoder_sinks.h"
#include "support/log_lines.h"
#include "video/codec/zvc_software_video_codec.h"
#include "video/codec/zvs_video_frame.h"
#include "video/decode_test_util.h"

namespace kivo::test {

// Virtual monotonic time starting at 2,000,000,000 ms. Pacing sleeps move it
// forward; while held, a sleep waits (the encoder thread parks there).
class SteerableClock {
 public:
  zvmorvik::ZVCSoftwareVideoCodec::Clock Clock();
  uint64_t Now();
  void Advance(uint64_t ms);
  void Hold();
  void Release();
  // True once a sleep is parked (within 30 s).
  bool WaitParked();
  std::vector<uint64_t> Sleeps();
  // True once at least `n` sleeps have been asked for (within 30 s). The
  // encoder paces after it has handed a frame out, so a test that saw the
  // frame must wait for its sleep before reading it.
  bool WaitSleeps(size_t n);
  // Called after each sleep has moved the time (on the sleeping thread).
  void SetOnSleep(std::function<void(uint64_t now)> f);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t now_ = 2000000000ull;
  bool hold_ = false;
  int parked_ = 0;
  std::vector<uint64_t> sleeps_;
  std::function<void(uint64_t)> onSleep_;
};

class SwCodecListener : public zvmorvik::ZVIVideoEncoderListener {
 public:
  void onEncodeNAL(const zvmorvik::tagZVSNALPacket* packet, zvmorvik::ZVEVideoEncoderError code) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) override;
  std::vector<zvmorvik::tagZVSNALPacket> Packets();
  std::vector<int32_t> Codes();
  size_t FinishedCount();
  bool SawEndOfStream();
  bool WaitPackets(size_t n);

 private:
  std::mutex mutex_;
  std::vector<zvmorvik::tagZVSNALPacket> packets_;
  std::vector<int32_t> codes_;
  size_t finished_ = 0;
  bool eos_ = false;
};

class EncodedFrameSink : public zvmorvik::IVideoEncodeComplete {
 public:
  void onSinkCall(const zvmorvik::ZVSVideoFrame& frame) override;
  std::vector<zvmorvik::ZVSVideoFrame> Frames();
  bool WaitFrames(size_t n);
  // Runs on the encoder thread for each frame, after it is recorded.
  std::function<void(const zvmorvik::ZVSVideoFrame&)> onFrame;

 private:
  std::mutex mutex_;
  std::vector<zvmorvik::ZVSVideoFrame> frames_;
};

// Registers `sink` as the encoded-video consumer of `streamType`.
void RegisterSink(const std::shared_ptr<EncodedFrameSink>& sink, int streamType);
void UnregisterSink(const std::shared_ptr<EncodedFrameSink>& sink, int streamType);

// Scripted x264 reference-selection calls: records flags and long-term
// references, runs the pre-encode hook like x264 would, raises the event
// the test scripts, and reports the reference the test scripts (default:
// the previous frame).
class ScriptedRpsExtension : public zvmorvik::X264RpsExtension {
 public:
  int InstallConfig(x264_t* encoder, const zvmorvik::ZVSX264RpsConfig& config) override;
  void SetNearestFlag(x264_t* encoder, x264_picture_t* picture, int flag) override;
  int64_t QueryRefFrame(x264_t* encoder, const x264_picture_t* out) override;
  void SetLongTermRef(x264_t* encoder, int64_t frame) override;
  void SetLogLevel(x264_t* encoder, int level) override;

  std::vector<int> Flags();
  std::vector<int64_t> LongTermRefs();
  std::vector<int> PictureTypes();
  zvmorvik::ZVSX264RpsConfig Config();
  int Installs();
  // The event raised before the next pictures (-1: none).
  void SetEvent(int event);
  // The reference reported for frame f; default f - 1.
  void SetRefRule(std::function<int64_t(int64_t frame)> rule);

 private:
  std::mutex mutex_;
  zvmorvik::ZVSX264RpsConfig config_;
  int installs_ = 0;
  std::vector<int> flags_;
  std::vector<int64_t> refs_;
  std::vector<int> types_;
  int event_ = -1;
  std::function<int64_t(int64_t)> rule_;
};

// Packed I420 bytes of clip picture `i`.
std::vector<uint8_t> ClipI420(int width, int height, int i);

// A software-codec parameter record with the given size and rate.
zvmorvik::ZVSVideoEncoderParam SwParam(uint32_t width, uint32_t height, uint32_t fps, bool rps);

// libavcodec H.264 decoding one access unit at a time.
class StepDecoder {
 public:
  StepDecoder();
  ~StepDecoder();
  StepDecoder(const StepDecoder&) = delete;
  StepDecoder& operator=(const StepDecoder&) = delete;
  // The picture the unit decodes to (empty width when none came out).
  Picture Decode(const uint8_t* data, size_t size);
  // Sends one unit stamped `pts`; every picture that comes out, with the
  // pts it was sent with. `accepted`: the decoder took the unit.
  std::vector<std::pair<int64_t, Picture>> Send(const uint8_t* data, size_t size, int64_t pts,
                                                bool* accepted = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// NAL unit types of an Annex-B H.264 unit.
std::vector<int> H264NalTypes(const uint8_t* data, size_t size);

// A software codec on a steerable clock with its listener; log lines are
// hooked for the test's checks.
class SwCodecFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
    codec = std::make_shared<zvmorvik::ZVCSoftwareVideoCodec>();
    codec->setClockForTesting(clock.Clock());
    codec->setListener(listener);
  }
  void TearDown() override {
    clock.Release();
    codec->stop();
    zvf_log_set_hooker(nullptr);
  }

  SteerableClock clock;
  std::shared_ptr<SwCodecListener> listener = std::make_shared<SwCodecListener>();
  std::shared_ptr<zvmorvik::ZVCSoftwareVideoCodec> codec;
};

}  // namespace kivo::test
