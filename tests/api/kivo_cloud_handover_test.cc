// A room object made after another one starts from its own settings: what
// the previous object set in the process-wide audio engine (volumes, ear
// monitoring and its volume, voice effects, the microphone and its quality,
// custom capture, the mixed-play PCM format) is gone once the previous object
// is destroyed, whether it left first or not.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "api/kivo_audio_effect_manager.h"
#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_test_fixture.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"

namespace kivo::api {
namespace {

using zvmorvik::audio::AudioEngine;
constexpr auto kDeadline = std::chrono::seconds(20);

AudioEngine* Engine() { return AudioEngine::GetInstance(); }

// Everything posted to the local stream so far has run.
void DrainLocalStream() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (Engine()->GetLocalAudioStream()->RunOnStreamThreadForTesting([done] { done->set_value(); })) {
    ran.wait_for(kDeadline);
  }
}

class NoFrames : public KIVOAudioFrameDelegate {};

// One per-object setting of the engine: how a host sets it on the first
// object, how the engine shows it, and what a fresh object shows. `probe`
// (when set) is what the new object does before the engine is read.
struct EngineSetting {
  const char* name;
  std::function<void(KIVOCloudImpl&)> set;
  std::function<int64_t()> read;
  int64_t setValue;
  int64_t freshValue;
  std::function<void(KIVOCloudImpl&)> probe;
};

// The speech quality's encoder as one number: rate, channels and bit rate.
int64_t EncoderKey() {
  const auto config = Engine()->GetAudioEncoderConfig();
  return static_cast<int64_t>(config.sample_rate.value) * 1000000 + config.channels.value * 100000 +
         config.bitrate.value / 1000;
}

const EngineSetting kSettings[] = {
    {"playout volume", [](KIVOCloudImpl& c) { c.setAudioPlayoutVolume(30); },
     [] { return int64_t{Engine()->GetMixingPlayoutVolume()}; }, 30, 100, {}},
    {"capture volume", [](KIVOCloudImpl& c) { c.setAudioCaptureVolume(30); },
     [] { return int64_t{Engine()->GetSoftwareCaptureVolume()}; }, 30, 100, {}},
    {"ear monitoring", [](KIVOCloudImpl& c) { c.enableAudioEarMonitoring(true); },
     [] { return int64_t{Engine()->ear_monitoring_enabled()}; }, 1, 0, {}},
    {"ear monitoring volume", [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceEarMonitorVolume(30); },
     [] { return int64_t{Engine()->GetLocalAudioStream()->GetEarMonitoringVolumeForTesting()}; }, 30, 100, {}},
    {"voice reverb", [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceReverbType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureReverbTypeForTesting()); }, 2, 0,
     {}},
    {"voice changer", [](KIVOCloudImpl& c) { c.getAudioEffectManager()->setVoiceChangerType(2); },
     [] { return static_cast<int64_t>(Engine()->GetLocalAudioStream()->GetCaptureVoiceChangerForTesting()); }, 2, 0,
     {}},
    {"microphone", [](KIVOCloudImpl& c) { c.startLocalAudio(1); },
     [] { return int64_t{Engine()->local_audio_started()}; }, 1, 0, {}},
    // Music quality on the first object; the new one asks for speech.
    {"audio quality", [](KIVOCloudImpl& c) { c.startLocalAudio(3); }, EncoderKey, -1, -1,
     [](KIVOCloudImpl& c) { c.startLocalAudio(1); }},
    {"custom capture", [](KIVOCloudImpl& c) { c.enableCustomAudioCapture(true); },
     [] { return int64_t{Engine()->custom_capture_enabled()}; }, 1, 0, {}},
    {"mixed-play PCM format",
     [](KIVOCloudImpl& c) {
       auto format = std::make_shared<KIVOAudioFrameDelegateFormat>();
       format->sampleRate = 16000;
       format->channels = 1;
       format->samplesPerCall = 320;
       c.setMixedPlayAudioFrameDelegateFormat(format);
     },
     [] { return int64_t{Engine()->GetRemoteAudioStream()->GetPlayoutDataCallbackFormatForTesting().sample_rate}; },
     16000, 0, {}},
};

class HandoverTest : public CloudTestFixture {
 protected:
  // Every queue the room object and the engine post to has run what it got.
  void settleAll() {
    settle();
    DrainLocalStream();
    settle();
  }
  // The host's shutdown of the current object (after exitRoom when `leave`),
  // then the next object, made as sharedInstance makes it.
  void replaceObject(bool leave) {
    if (leave) cloud_->exitRoom();
    cloud_->destroyClean();
    settleAll();
    const auto previousQueue = cloud_->_queue;
    cloud_.reset();
    previousQueue->Sync([] {}).wait();
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    settleAll();
  }
};

TEST_F(HandoverTest, EveryPerObjectEngineSettingStartsFreshInTheNextObject) {
  for (const EngineSetting& s : kSettings) {
    // What the first object of the process reads (for the quality: the
    // speech encoder its probe starts).
    int64_t fresh = s.freshValue;
    if (s.probe) {
      s.probe(*cloud_);
      settleAll();
      fresh = s.read();
      cloud_->stopLocalAudio();
      settleAll();
    }
    for (const bool leave : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (leave ? ", left then destroyed" : ", destroyed without leaving"));
      s.set(*cloud_);
      settleAll();
      const int64_t set = s.read();
      if (s.setValue >= 0) {
        ASSERT_EQ(s.setValue, set) << "the setting did not reach the engine";
      } else {
        ASSERT_NE(fresh, set) << "the setting did not reach the engine";
      }

      replaceObject(leave);
      if (s.probe) s.probe(*cloud_);
      settleAll();
      EXPECT_EQ(fresh, s.read());
      // The next round starts from an object that left as a host leaves.
      cloud_->stopLocalAudio();
      replaceObject(true);
    }
  }
}

}  // namespace
}  // namespace kivo::api
