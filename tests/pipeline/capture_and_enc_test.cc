// The local stream controller: push control, the event filter, encoder
// fallbacks, the audio enable word, the packed-frame sender and host PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/local_audio_stream.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status.h"
#include "pipeline/zv_sample_buffer.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_queue.h"
#include "support/log_lines.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;

// Every log line while installed.
using LogLines = kivo::test::ScopedLogLines;

// Stores events in arrival order. The mutex lets delivery and reading happen on different threads,
// and With returns copies, so a test can index the result after the lock is released.
class Events : public ZVIEventRecorderDelegate {
 public:
  void onEventMsg(ZVCEventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.push_back(msg);
  }
  // A linear scan that keeps arrival order, so With(4011)[0] is the earliest event with that id.
  // An id that was not recorded gives an empty vector.
  std::vector<ZVCEventMsg> With(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ZVCEventMsg> out;
    for (auto& m : msgs_)
      if (m.event_id() == id) out.push_back(m);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVCEventMsg> msgs_;
};

// Keeps the code of a notification and ignores its JSON object. Count gives the total since
// construction, so tests compare running totals: a count that stays at 1 after a second
// notification means that one was swallowed.
class Notified : public ZVINotifyDelegate {
 public:
  void onNotifyEvent(int32_t id, const json::Object&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
  }
  int Count(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> ids_;
};

// A consumer of packed audio, registered like the room core's.
class AudioSink : public IAudioEncodeComplete {
 public:
  // Copies the frame struct into the list, because the reference belongs to the caller and may be
  // reused for the next frame.
  void onSinkCall(const ZVSAudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  std::vector<ZVSAudioFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<ZVSAudioFrame> frames_;
};

// Converts to the interface pointer before erasing the type, so the void pointer held by the
// manager addresses the IAudioEncodeComplete part of the object. The registration is weak: the
// caller must keep the sink or the returned pointer alive, and the entry expires once both are
// released.
std::shared_ptr<IAudioEncodeComplete> RegisterSink(const std::shared_ptr<AudioSink>& sink) {
  std::shared_ptr<IAudioEncodeComplete> as = sink;
  EXPECT_EQ(ZVCSinkManager::Instance()->Reg(SINK_AUDIO_ENCODE_COMPLETE, std::weak_ptr<void>(as), kSinkLocalUserID, 1, 0),
            0);
  return as;
}

class CaptureAndEncTest : public ::testing::Test {
 protected:
  // Clears the process-wide engine, key-point records and online log first, since they would
  // otherwise carry state from one test into the next. The id contains the test name, which keeps
  // status values and events of different tests apart. The event listener must use the same id as
  // the controller, or no event would arrive.
  void SetUp() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
    morvik::monitor::ClearOnlineLogForTesting();
    id = "ctl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    controller = ZVCCaptureAndEnc::initWithStreamType(2);
    controller->setID(id);
    events = std::make_shared<Events>();
    ZVCEventRecorder::getInstance()->addEventListener(id, events);
    notified = std::make_shared<Notified>();
    controller->setNotifyDelegate(notified);
  }
  void TearDown() override {
    // The controller goes first, so it is released while the engine still has the state the test
    // left, and the engine is reset afterwards.
    controller.reset();
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  // Runs everything posted to the camera queue so far.
  void FlushCameraQueue() {
    // The empty task is run synchronously, so the call returns after the work queued ahead of it.
    // Tests call this between a setter and the check of its effect.
    controller->cameraCapturer().runZVCSynchronouslyOnCameraProcessingQueue([] {});
  }

  std::string id;
  std::shared_ptr<ZVCCaptureAndEnc> controller;
  std::shared_ptr<Events> events;
  std::shared_ptr<Notified> notified;
};

// Checks that a push publishes its status values and events once: a repeated startPush adds
// nothing, while a stop followed by a start counts as a new push.
TEST_F(CaptureAndEncTest, StartPushPublishesOncePerPush) {
  controller->setVideoBitrate(900);
  controller->setVideoSize(640, 360);
  FlushCameraQueue();
  controller->startPush();
  controller->startPush();
  EXPECT_TRUE(controller->isPushing());
  EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCCaptureAndEnc::kStatusEncoderType, 2), 1);
  // Width sits above bit 16 and height below it: 640 << 16 is 41943040, plus 360 gives 41943400.
  EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCCaptureAndEnc::kStatusVideoSize, 2), (640 << 16) | 360);
  EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCCaptureAndEnc::kStatusAudioSampleRate, 2),
            static_cast<int64_t>(audio::AudioEngine::GetInstance()->GetEncoderSampleRate()));
  EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCCaptureAndEnc::kStatusVideoBitrate, 2), 900);
  ASSERT_EQ(events->With(4004).size(), 1u);
  EXPECT_EQ(events->With(4004)[0].uint32_param1(), 1u);
  ASSERT_EQ(events->With(4003).size(), 1u);
  EXPECT_EQ(events->With(4003)[0].uint32_param1(), 640u);
  EXPECT_EQ(events->With(4003)[0].uint32_param2(), 360u);

  controller->stop();
  EXPECT_FALSE(controller->isPushing());
  // After stop the same settings are announced again, so both event totals go from 1 to 2.
  controller->startPush();
  EXPECT_EQ(events->With(4004).size(), 2u);
  EXPECT_EQ(events->With(4003).size(), 2u);
}

TEST_F(CaptureAndEncTest, PauseAndResumeNeedTheirPreconditions) {
  // The length of the camera's call history serves as a baseline. Pause without a push and resume
  // without a pause must leave it unchanged, which shows that they return before touching the
  // camera.
  const size_t before = controller->cameraCapturer().callsForTesting().size();
  controller->pause();
  EXPECT_FALSE(controller->isPaused());
  controller->resume();
  EXPECT_FALSE(controller->isPaused());
  EXPECT_EQ(controller->cameraCapturer().callsForTesting().size(), before);

  controller->startPush();
  controller->pause();
  EXPECT_TRUE(controller->isPaused());
  auto calls = controller->cameraCapturer().callsForTesting();
  // The count covers the whole history, so 1 also shows that startPush did not stop the camera.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop()"), 1);
  controller->pause();  // already paused
  EXPECT_EQ(controller->cameraCapturer().callsForTesting().size(), calls.size());
  controller->resume();
  EXPECT_FALSE(controller->isPaused());
  calls = controller->cameraCapturer().callsForTesting();
  EXPECT_EQ(calls.back(), "start()");
}

// The same code is sent before, during and after a pause. The running total goes 1, 1, 2, so the
// filter depends on the paused state at the moment of the call and lifts again on resume.
TEST_F(CaptureAndEncTest, CameraErrorIsSwallowedOnlyWhilePaused) {
  controller->startPush();
  controller->onNotifyEvent(-1303, {});
  EXPECT_EQ(notified->Count(-1303), 1);
  controller->pause();
  controller->onNotifyEvent(-1303, {});
  EXPECT_EQ(notified->Count(-1303), 1);
  controller->resume();
  controller->onNotifyEvent(-1303, {});
  EXPECT_EQ(notified->Count(-1303), 2);
  controller->onNotifyEvent(1234, {});
  EXPECT_EQ(notified->Count(1234), 1);
}

TEST_F(CaptureAndEncTest, InvalidSessionsRestartTenTimesOnTheCameraQueueThenForward) {
  auto big = ZVCVideoEncoder::encoder(1);
  // Installing the encoder by hand gives the test a handle to it, so its call history can be read
  // after the restarts.
  controller->setVideoEncoderForTesting(big, nullptr);
  controller->startPush();
  // Eleven reports: the first ten are answered with a restart each and kept from the delegate. The
  // eleventh causes no restart, is forwarded, and puts the session counter back to 0.
  for (int i = 0; i < 11; ++i) controller->onNotifyEvent(10000009, {});
  // The restarts are tasks on the camera queue, so the counters below are meaningful after this
  // flush and not before.
  FlushCameraQueue();
  EXPECT_EQ(controller->restartEncoderCountForTesting(), 10);
  auto calls = big->callsForTesting();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop()"), 10);
  EXPECT_EQ(notified->Count(10000009), 1);
  EXPECT_EQ(controller->invalidEncoderSessionCount(), 0);
}

TEST_F(CaptureAndEncTest, HardwareStartFailureFallsBackOneStepAtATime) {
  // The device name is stored under the controller's id because the fallback event takes its text
  // from that status value.
  ASSERT_TRUE(ZVCStatus::setValue(std::string("test-device-7"), id, ZVCCaptureAndEnc::kStatusDeviceName));
  controller->setEnableH265Encode(true);
  FlushCameraQueue();
  // Read after the flush, so a restart caused by the H.265 setter itself would already be in the
  // baseline and not be mistaken for a fallback.
  const int restarts = controller->restartEncoderCountForTesting();
  // The first failure gives up H.265 but keeps hardware encoding; the next one gives up hardware.
  // Both steps restart the encoder, add an event 4011 and write a log line.
  controller->onNotifyEvent(-2310, {});
  EXPECT_FALSE(controller->enableH265Encode());
  EXPECT_TRUE(controller->enableVideoHWAcceleration());
  controller->onNotifyEvent(1103, {});
  EXPECT_FALSE(controller->enableVideoHWAcceleration());
  controller->onNotifyEvent(1103, {});  // software already: nothing more
  FlushCameraQueue();
  EXPECT_EQ(controller->restartEncoderCountForTesting(), restarts + 2);
  EXPECT_EQ(notified->Count(-2310), 1);
  // The third report changes nothing in the encoder but still reaches the delegate, so 1103 is
  // counted twice while restarts, events and log lines stay at two.
  EXPECT_EQ(notified->Count(1103), 2);
  auto fallback = events->With(4011);
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].event_json(), "test-device-7");
  size_t lines = 0;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    if (line.message == "VideoEncoder: hardware encoder start fail, switch to software encoder") {
      EXPECT_EQ(line.level, 2);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 2u);
}

TEST_F(CaptureAndEncTest, SettersClampAndRefuse) {
  // Values below 1 are stored as 1 and values above 2 as 2, so 5 becomes 2 and -7 becomes 1.
  struct Case {
    int32_t in;
    int32_t stored;
  } cases[] = {{0, 1}, {5, 2}, {2, 2}, {1, 1}, {-7, 1}};
  for (const Case& c : cases) {
    controller->setRcMethod(c.in);
    FlushCameraQueue();
    EXPECT_EQ(controller->rcMethod(), c.stored) << c.in;
  }
  controller->setEnableH265Encode(true);
  controller->setEnableVideoHWAcceleration(false);  // refused while H.265 is on
  FlushCameraQueue();
  EXPECT_TRUE(controller->enableVideoHWAcceleration());
  controller->setFrontCamera(false);
  controller->setVideoFPS(24);
  FlushCameraQueue();
  auto calls = controller->cameraCapturer().callsForTesting();
  // The boolean is recorded as a digit, so false reads as 0. The search accepts any position
  // because other camera calls may surround this one.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "setFront(0)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "setFrameRate(24)"), calls.end());
  EXPECT_EQ(controller->videoFPS(), 24);
}

// ---- Host PCM ----

struct Received {
  // Guards the three vectors below. They grow together, one entry per frame, so index i refers to
  // the same frame in all of them.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint32_t> timestamps;
  std::vector<uint32_t> rates;
};

// The receiver copies the bytes out of the frame and holds its own reference to the record, so the
// record stays valid for as long as the controller keeps the receiver.
std::shared_ptr<Received> Capture(ZVCCaptureAndEnc& controller) {
  auto received = std::make_shared<Received>();
  controller.setCustomPCMReceiverForTesting([received](AudioFrame* f) {
    std::lock_guard<std::mutex> lock(received->mutex);
    received->blocks.emplace_back(f->data, f->data + f->length);
    received->timestamps.push_back(f->timestamp_ms);
    received->rates.push_back(f->sample_rate);
  });
  return received;
}

TEST_F(CaptureAndEncTest, CustomPcmAcceptsTwoLengthsInCustomModeOnly) {
  LogLines log;
  auto received = Capture(*controller);
  std::vector<uint8_t> pcm(4096, 7);
  // The length is valid here, so the refusal comes from the mode alone: custom capture is still
  // off.
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 2048), -1);
  EXPECT_EQ(log.Count("sendCustomPCMData failed with invalid mode type for send custom data"), 1u);
  controller->setEnableCustomAudioCapture(true);
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 2048), 0);
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 4096, 1234, 48000, 2), 0);
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 2000), -1);
  EXPECT_EQ(log.Count("sendCustomPCMData failed with invalid data len, only support [2048 or 4096], cur[2000]"), 1u);
  // Again a valid length, now with a zero sample rate and then a zero channel count. Either one is
  // enough for a refusal, and the log names both values.
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 2048, 1, 0, 1), -1);
  EXPECT_EQ(controller->sendCustomPCMData(pcm.data(), 2048, 1, 48000, 0), -1);
  EXPECT_EQ(log.Count("sendCustomPCMData failed with invalid format, sampleRate:0 channels:1"), 1u);
  EXPECT_EQ(log.Count("sendCustomPCMData failed with invalid format, sampleRate:48000 channels:0"), 1u);
  std::lock_guard<std::mutex> lock(received->mutex);
  ASSERT_EQ(received->blocks.size(), 2u);  // refusals queued nothing
  EXPECT_EQ(received->blocks[1].size(), 4096u);
  EXPECT_EQ(received->timestamps[1], 1234u);
  EXPECT_NE(received->timestamps[0], 0u);  // the PTS clock stands in for 0
}

// Builds 16-bit mono audio, two bytes per sample. Setting the description matters: bytes without
// one are accumulated but not sent.
ZVSampleBuffer Buffer(const std::vector<uint8_t>& bytes, double rate) {
  ZVSampleBuffer b;
  ZVAudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 16;
  b.description = d;
  b.bytes = bytes;
  return b;
}

TEST_F(CaptureAndEncTest, SampleBuffersAreCutInto2048ByteBlocks) {
  controller->setEnableCustomAudioCapture(true);
  controller->createCustomAudioBuffer();
  auto received = Capture(*controller);
  std::vector<uint8_t> first(4000), second(4000);
  for (size_t i = 0; i < first.size(); ++i) {
    // The two patterns differ at every index, because 13i + 1 and 7i are 6i + 1 apart, which is
    // odd and so not a multiple of 256. Bytes taken from the wrong buffer would show.
    first[i] = static_cast<uint8_t>(i * 7);
    second[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  controller->sendAudioSampleBuffer(Buffer(first, 44100));
  // 4000 bytes yield one block of 2048 and leave 1952. The next 4000 make 5952, which is two more
  // blocks (4096) and a rest of 1856.
  EXPECT_EQ(controller->customAudioBufferOffset(), 1952u);
  controller->sendAudioSampleBuffer(Buffer(second, 44100));
  EXPECT_EQ(controller->customAudioBufferOffset(), 1856u);
  std::lock_guard<std::mutex> lock(received->mutex);
  ASSERT_EQ(received->blocks.size(), 3u);
  // Blocks 1 and 2 both come from the second call, so the later one is dated by duration: 2048
  // bytes are 1024 samples, and 1024 / 44100 s is 23.2 ms, cut to 23.
  EXPECT_EQ(received->timestamps[2], received->timestamps[1] + 23);
  EXPECT_EQ(received->rates[0], 44100u);
  // The bytes leave in order: the stream of both buffers, less what is held.
  std::vector<uint8_t> all(first);
  all.insert(all.end(), second.begin(), second.end());
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_TRUE(std::equal(received->blocks[b].begin(), received->blocks[b].end(), all.begin() + b * 2048)) << b;
  }
}

TEST_F(CaptureAndEncTest, SampleBuffersThatDoNotFitOrHaveNoBufferAreDropped) {
  LogLines log;
  controller->setEnableCustomAudioCapture(true);
  auto received = Capture(*controller);
  const std::vector<uint8_t> small(1000, 1);
  controller->sendAudioSampleBuffer(Buffer(small, 48000));  // no accumulation buffer yet
  // Sent twice in a row to show the pacing: both buffers are dropped, but the log gets one line.
  controller->sendAudioSampleBuffer(Buffer(small, 48000));
  EXPECT_EQ(log.Count("no custom audio capture buffer"), 1u);  // paced to one a second
  EXPECT_EQ(controller->customAudioBufferOffset(), 0u);

  controller->createCustomAudioBuffer();
  // No description: held, not sent.
  ZVSampleBuffer raw;
  // Far more than 2048 bytes, yet no block is cut, because the missing description leaves the
  // format unknown.
  raw.bytes = std::vector<uint8_t>(479000, 2);
  controller->sendAudioSampleBuffer(raw);
  EXPECT_EQ(controller->customAudioBufferOffset(), 479000u);
  // 479000 + 1001 is 480001 bytes, too many for the accumulation buffer. The new data is dropped
  // whole, not in part, and the held bytes stay as they were.
  controller->sendAudioSampleBuffer(Buffer(std::vector<uint8_t>(1001, 3), 48000));
  EXPECT_EQ(log.Count("Buffer size over 1001, 479000"), 1u);
  EXPECT_EQ(controller->customAudioBufferOffset(), 479000u);
  ZVSampleBuffer empty;
  empty.bytes = std::vector<uint8_t>();
  controller->sendAudioSampleBuffer(empty);
  EXPECT_EQ(log.Count("no audio data"), 1u);
  std::lock_guard<std::mutex> lock(received->mutex);
  EXPECT_TRUE(received->blocks.empty());
}

// ---- The packed-frame sender ----

TEST_F(CaptureAndEncTest, PackedFramesNeedALiveSinkAndKeepTheirKind) {
  AudioFrame frame(64);
  const uint8_t bytes[] = {0x55, 1, 2, 3, 4, 5};
  frame.AppendData(bytes, sizeof(bytes));
  frame.timestamp_ms = 777;
  frame.seq = 9;
  frame.packet_type = 2;
  // The test keeps its own reference to the callback, which is what allows the call after the
  // controller is gone.
  auto callback = controller->ulmaCallbackForTesting();
  callback->OnEncodedDataPackWithULMAHeader(&frame);  // no sink: dropped
  EXPECT_EQ(controller->audioDataSender().sentFrames(), 0u);

  auto sink = std::make_shared<AudioSink>();
  // Two pointers now own the sink, and both must be released further down before the weak
  // registration expires.
  auto registered = RegisterSink(sink);
  callback->OnEncodedDataPackWithULMAHeader(&frame);
  // The same frame object is changed and sent again. The first received frame must still show type
  // 2 and sequence 9, so the kind is carried per frame.
  frame.packet_type = 1;  // end of stream
  frame.seq = 10;
  callback->OnEncodedDataPackWithULMAHeader(&frame);
  auto frames = sink->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].packet_type, 2u);
  EXPECT_EQ(frames[0].timestamp_ms, 777u);
  EXPECT_EQ(frames[0].seq, 9);
  ASSERT_EQ(frames[0].payload.size(), sizeof(bytes));
  EXPECT_TRUE(std::equal(bytes, bytes + sizeof(bytes), frames[0].payload.cdata()));
  EXPECT_EQ(frames[1].packet_type, 1u);

  registered.reset();
  sink.reset();  // the consumer is gone: dropped again
  callback->OnEncodedDataPackWithULMAHeader(&frame);
  // The total stays at 2: frames without a live consumer are not counted as sent, either before
  // registration or after the sink is gone.
  EXPECT_EQ(controller->audioDataSender().sentFrames(), 2u);

  controller.reset();  // the callback outlives its controller and does nothing
  callback->OnEncodedDataPackWithULMAHeader(&frame);
}

// The enable word is a set of bits. Recording sets the publish bit, the capture test adds its own,
// and local audio keeps running until the word is written as 0.
TEST_F(CaptureAndEncTest, AudioEnableWordStartsAndStopsLocalAudio) {
  auto engine = audio::AudioEngine::GetInstance();
  controller->setEnableCustomAudioCapture(true);  // no device needed
  controller->setAudioFormat(11);
  EXPECT_EQ(ZVCStatus::intValueForID(id, ZVCCaptureAndEnc::kStatusAudioFormat, 2), 11);
  controller->startAudioRecord();
  EXPECT_TRUE(engine->local_audio_started());
  EXPECT_EQ(controller->audioEnableFlag(), kAudioEnablePublish);
  bool started = false;
  // Looks for a start record of key point 30002 anywhere in the list, since other key points may
  // be recorded around it.
  for (const auto& call : ZVCKeyPointReportModule::getInstance()->callsForTesting()) {
    if (call.kind == ZVCKeyPointReportModule::Call::kStart && call.id == 30002) started = true;
  }
  EXPECT_TRUE(started);
  controller->startAudioCaptureTest();
  EXPECT_EQ(controller->audioEnableFlag(), kAudioEnablePublish | kAudioEnableCaptureTest);
  EXPECT_TRUE(engine->local_audio_started());
  controller->setAudioEnableFlag(0);
  EXPECT_FALSE(engine->local_audio_started());
}

// Format 11 attaches the packed-frame callback, format 10 does not: a tone
// captured into the engine's local stream reaches the sink only as Opus.
TEST_F(CaptureAndEncTest, OnlyOpusFramesReachTheSinkThroughThisPath) {
  auto engine = audio::AudioEngine::GetInstance();
  auto sink = std::make_shared<AudioSink>();
  auto registered = RegisterSink(sink);
  controller->setEnableCustomAudioCapture(true);  // no device
  const int rate = static_cast<int>(engine->GetEncoderSampleRate());
  const int channels = static_cast<int>(engine->GetEncoderChannels());
  const kivo::test::Pcm tone = kivo::test::MakeTone(rate, 1000.0, 1.0);
  // Feeds the tone as 20 ms blocks, the way a capture device would. A rest shorter than a block is
  // left out by the loop condition.
  auto feed = [&] {
    auto stream = engine->GetLocalAudioStream();
    // A fiftieth of a second per channel, which must agree with frame_len_ms below: at 48000 Hz
    // this would be 960 samples.
    const size_t samples = static_cast<size_t>(rate / 50);
    std::vector<int16_t> block(samples * channels);
    uint32_t timestamp = 0;
    for (size_t at = 0, n = 0; at + samples <= tone.size(); at += samples, ++n) {
      for (size_t i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c) block[i * channels + c] = tone[at + i];
      AudioFrame frame(static_cast<int>(block.size() * 2));
      frame.AppendData(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size() * 2));
      frame.sample_rate = rate;
      frame.channels = channels;
      frame.bits_per_sample = 16;
      frame.frame_len_ms = 20;
      // The sum is assigned first, so the first frame is stamped 20, the second 40 and so on.
      frame.timestamp_ms = timestamp += 20;
      stream->OnCaptureData(&frame);
      // After every tenth block, 200 ms of audio, a marker task is queued on the stream thread and
      // awaited, so feeding does not run far ahead of processing.
      if (n % 10 == 9) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(stream->RunOnStreamThreadForTesting([&ran] { ran = true; }));
        ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, std::chrono::seconds(20)));
      }
    }
  };
  // Format 10 must come first: its check expects an empty sink, which would fail once format 11
  // has delivered frames.
  for (int32_t format : {10, 11}) {
    controller->setAudioFormat(format);
    controller->startAudioRecord();
    feed();
    if (format == 11) {
      // Waits before stopping, because packed frames arrive asynchronously and an early stop could
      // cut them off.
      EXPECT_TRUE(WaitUntil([&] { return sink->Frames().size() >= 10; }, std::chrono::seconds(20)));
    }
    controller->stopAudioRecord();
    if (format == 10) {
      EXPECT_TRUE(sink->Frames().empty());
    }
  }
  // Holds over both rounds: what the sender counted is what the sink received, so format 10 did
  // not pass through the sender either.
  EXPECT_EQ(controller->audioDataSender().sentFrames(), sink->Frames().size());
}

}  // namespace
}  // namespace zvmorvik
