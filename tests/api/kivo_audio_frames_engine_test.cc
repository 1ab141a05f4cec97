// The room object's frame path against the running audio engine on the
// virtual card: the host's extra data rides on the next encoded frame, and
// the captured-frame format setter reaches the engine unchanged (which keeps
// its rate for a value it does not support).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "audio/device/hardware_manager_ios.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/device/zvc_audio_session.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;
using zvmorvik::audio::ZVCAudioDeviceAppleImpl;
// Upper limit for each wait on the running engine; a wait that hits it fails its assertion.
constexpr auto kDeadline = std::chrono::seconds(20);

// The extra data of every packed encoded frame, in order.
class PackedFrames : public zvmorvik::audio::EncodedAudioDataPackWithULMAHeaderCallback {
 public:
  // Adds an entry for every packed frame, an empty vector when there is no extra data, so a
  // position in extras_ is also a frame number. The bytes are copied under the lock because the
  // test body reads them while the engine is still packing.
  void OnEncodedDataPackWithULMAHeader(zvmorvik::AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    extras_.emplace_back(frame->extra_data.cdata(), frame->extra_data.cdata() + frame->extra_data.size());
  }
  // Returns a copy, so the caller can walk the list without holding the lock while new frames
  // arrive.
  std::vector<std::vector<uint8_t>> Extras() {
    std::lock_guard<std::mutex> lock(mutex_);
    return extras_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return extras_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> extras_;
};

// The engine's captured frames as the local controller receives them.
class RawFrames : public zvmorvik::audio::AudioCaptureDataCallback {
 public:
  struct Shape {
    uint32_t rate;
    uint32_t channels;
    uint32_t samples;
  };
  // Keeps the shape of every captured frame but just the newest PCM. length counts bytes of 16-bit
  // samples, so 960 bytes are 480 samples in mono and 240 per channel in stereo; the max() avoids
  // a division by zero when channels is 0.
  void OnCaptureData(zvmorvik::AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shapes_.push_back({frame->sample_rate, frame->channels,
                       static_cast<uint32_t>(frame->length / 2) / std::max(frame->channels, 1u)});
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    pcm_.insert(pcm_.end(), s, s + frame->length / 2);
    // Trims from the front, so at most the newest 48000 samples stay, however long the engine
    // runs.
    if (pcm_.size() > 48000) pcm_.erase(pcm_.begin(), pcm_.end() - 48000);
  }
  std::vector<Shape> Shapes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shapes_;
  }
  // Returns fewer samples than asked for when fewer are held, since the min() keeps the start
  // iterator inside the buffer.
  test::Pcm Recent(size_t samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    return test::Pcm(pcm_.end() - static_cast<std::ptrdiff_t>(std::min(samples, pcm_.size())), pcm_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<Shape> shapes_;
  std::vector<int16_t> pcm_;
};

class ExtraDataHost : public KIVOAudioFrameDelegate {
 public:
  // A test picks the bytes by setting extra before it hands PCM to the room object.
  void onLocalProcessedAudioFrame(KIVOAudioFrame& frame) override { frame.extraData = extra; }
  std::vector<uint8_t> extra;
};

class EngineFramesTest : public ::testing::Test {
 protected:
  // The engine and the virtual devices are process-wide, so they are reset both here and in
  // TearDown. ResetDevice() comes before the microphone tone is set, because it also resets the
  // hardware that holds the generator.
  void SetUp() override {
    platform::SetDataRoot(dir_.path());
    ResetDevice();
    platform::MicGeneratorConfig tone;
    tone.kind = platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 600.0;
    platform::VirtualAudioHardware::Instance().SetMicrophoneGenerator(tone);
    platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
    engine_->SetAudioDeviceForTesting(nullptr);
    engine_->ResetForTesting();
    cloud_ = std::make_shared<KIVOCloudImpl>();
    cloud_->init(KIVOCloudImpl::createQueue());
  }
  // The engine is reset and the device left to go idle before ResetDevice() releases the shared
  // instance. The empty block at the end waits behind whatever destroyClean() put on the room
  // queue.
  void TearDown() override {
    engine_->ResetForTesting();
    ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    ResetDevice();
    cloud_->destroyClean();
    cloud_->_queue->Sync([] {}).wait();
  }
  static void ResetDevice() {
    ZVCAudioDeviceAppleImpl::ReleaseSharedInstanceForTesting();
    // A static value that outlives the device instance, so releasing the instance would not clear
    // what an earlier test left in it.
    zvmorvik::audio::HardwareManagerIOS::last_force_restart_time = 0;
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    platform::VirtualAudioSession::sharedInstance().ResetForTesting();
    zvmorvik::ZVCAudioSession::sharedInstance().setDelegate({});
  }
  void startPublishing() {
    zvmorvik::audio::AudioCaptureParams params;
    params.codec_format = 11;
    engine_->StartLocalAudio(params);
  }
  // Waits for the work already on the room queue. It says nothing about the engine's own progress,
  // which the tests follow with WaitUntil.
  void settle() { cloud_->_queue->Sync([] {}).wait(); }

  test::TempDir dir_;
  AudioEngine* engine_ = AudioEngine::GetInstance();
  std::shared_ptr<KIVOCloudImpl> cloud_;
};

TEST_F(EngineFramesTest, HostExtraDataUpTo99BytesRidesOnTheNextEncodedFrame) {
  auto packed = std::make_shared<PackedFrames>();
  engine_->SetAudioEngineEncodedDataPackWithULMAHeaderCallback(packed);
  startPublishing();
  // Proves that frames are being packed before any extra data is offered, so a later timeout
  // points at the extra data and not at an engine that never started.
  ASSERT_TRUE(test::WaitUntil([&] { return packed->Count() >= 5; }, kDeadline));

  auto host = std::make_shared<ExtraDataHost>();
  cloud_->setAudioFrameDelegate(host);
  settle();
  const test::Pcm tone = test::MakeTone(48000, 600, 0.02);
  const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());

  host->extra.resize(99);
  // Gives 99 different byte values, from 1 up to 255 and on past the wrap (i = 98 gives 687,
  // stored as 175), so a shifted or shortened copy cannot compare equal.
  for (size_t i = 0; i < host->extra.size(); ++i) host->extra[i] = static_cast<uint8_t>(i * 7 + 1);
  cloud_->onRecordPcmData(bytes, tone.size() * 2, 0, 48000, 1);
  const std::vector<uint8_t> sent = host->extra;
  host->extra.clear();  // the host's buffer is its own: clearing it changes nothing sent
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        auto extras = packed->Extras();
        // The wait ends as soon as one frame matches. A repeat on frames from mark onwards is
        // caught by the check at the end of the test, which wants those to be empty.
        return std::count(extras.begin(), extras.end(), sent) == 1;
      },
      kDeadline));

  // 100 bytes are ignored: no frame after this point carries extra data.
  host->extra.assign(100, 0x5A);
  // Taken before the oversized data is offered, so every frame that could carry it has an index of
  // at least mark. Waiting for 25 more frames gives it ample chance to show up.
  const size_t mark = packed->Count();
  cloud_->onRecordPcmData(bytes, tone.size() * 2, 0, 48000, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return packed->Count() >= mark + 25; }, kDeadline));
  auto extras = packed->Extras();
  EXPECT_TRUE(std::all_of(extras.begin() + static_cast<std::ptrdiff_t>(mark), extras.end(),
                          [](const std::vector<uint8_t>& e) { return e.empty(); }));
}

TEST_F(EngineFramesTest, CapturedFrameFormatOutsideTheSupportedSetKeepsTheEngineRate) {
  // The frames' tone is checked clean: the noise suppressor would learn it
  // as noise.
  engine_->SetSoftANS(0);
  auto raw = std::make_shared<RawFrames>();
  engine_->SetCaptureRawDataCallback(raw);
  startPublishing();
  ASSERT_TRUE(test::WaitUntil([&] { return raw->Shapes().size() >= 5; }, kDeadline));
  // The rate is read from the engine instead of being written into the test, so the check holds
  // whatever rate the device runs at.
  const uint32_t deviceRate = raw->Shapes().back().rate;

  auto unsupported = std::make_shared<KIVOAudioFrameDelegateFormat>();
  unsupported->sampleRate = 22050;
  unsupported->channels = 1;
  unsupported->samplesPerCall = 480;
  // The setter returns 0 for this rate too; the refusal shows in the rate of the frames, not in
  // the result.
  EXPECT_EQ(0, cloud_->setCapturedRawAudioFrameDelegateFormat(unsupported));
  settle();
  const size_t mark = raw->Shapes().size();
  ASSERT_TRUE(test::WaitUntil([&] { return raw->Shapes().size() >= mark + 20; }, kDeadline));
  const std::vector<RawFrames::Shape> after = raw->Shapes();
  for (size_t i = mark; i < after.size(); ++i) {
    EXPECT_EQ(deviceRate, after[i].rate);
    // Guards against a device that itself ran at 22050, where the comparison above would pass
    // without proving anything.
    EXPECT_NE(22050u, after[i].rate);
  }

  // A supported format reaches the engine unchanged, and the frames still
  // carry the microphone's tone.
  auto supported = std::make_shared<KIVOAudioFrameDelegateFormat>();
  supported->sampleRate = 16000;
  supported->channels = 1;
  // 160 samples at 16000 Hz are 10 ms, so both the rate and the frame size must change for a frame
  // to count below.
  supported->samplesPerCall = 160;
  EXPECT_EQ(0, cloud_->setCapturedRawAudioFrameDelegateFormat(supported));
  settle();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        auto shapes = raw->Shapes();
        // 60 frames of 160 samples are 9600 samples, more than the 8000 read back below. Once the
        // switch has happened, the PCM examined is therefore free of samples at the old rate.
        return std::count_if(shapes.begin(), shapes.end(),
                             [](const RawFrames::Shape& s) { return s.rate == 16000 && s.samples == 160; }) >= 60;
      },
      kDeadline)) << raw->Shapes().back().rate << " " << raw->Shapes().back().channels << " " << raw->Shapes().back().samples;
  const test::Pcm recent = raw->Recent(8000);  // the last half second at 16 kHz
  EXPECT_NEAR(600.0, test::DominantFrequency(recent.data(), recent.size(), 16000), 10.0);
  // The frequency alone could be right for a damaged signal. Below -30 dB, everything besides the
  // tone stays under about 3% of its amplitude, which gaps or repeated blocks would exceed.
  EXPECT_LT(test::ThdNDb(recent, 16000, 600.0), -30.0);
}

}  // namespace
}  // namespace kivo::api
