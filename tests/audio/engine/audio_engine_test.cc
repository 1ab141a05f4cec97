// The audio engine facade against a recording device: publishing, custom
// capture, ear monitoring, the playout start/stop rules, custom rendering,
// routes, quality through the engine, bad input and concurrent callers.
#include "audio/engine/audio_engine.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../codec/codec_test_util.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"
#include "audio/processing/audio_3a_sync_processor.h"
#include "audio_engine_test_util.h"
#include "base/status/status_bucket.h"
#include "support/test_signals.h"

namespace zvmorvik::audio::test {
namespace {

using kivo::test::Pcm;

// Drives the engine through its public calls and checks the outcome in two places: the flags and
// counters of the recording device, and the event codes gathered by the fixture's listener. Small
// helpers build the capture parameters and the 10 ms host frames. Expected counts start from zero
// in each test, but the steps inside a test build on one another, so their order matters. Where
// recorder messages are checked, the test adds its own listener and removes it before reading
// them. The last test calls the engine from four threads at once and judges only the state left
// after they join.
AudioCaptureParams Opus(bool custom = false) {
  AudioCaptureParams p;
  p.codec_format = 11;
  p.custom_capture = custom;
  p.option_flag = true;
  return p;
}

// 10 ms of 48 kHz mono tone with its own buffer.
struct ToneFrame {
  explicit ToneFrame(int64_t offset = 0) : pcm(kivo::test::MakeTone(48000, 1000.0, 0.01)) {
    (void)offset;
    // The samples are passed as bytes: 48000 * 0.01 gives 480 samples of two bytes each, so the
    // length is 960.
    frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int>(pcm.size() * 2), false);
    frame.sample_rate = 48000;
    frame.channels = 1;
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 10;
  }
  // Declared before frame, so it is built first and destroyed last; the pointer given to the frame
  // stays valid for the frame's whole life.
  Pcm pcm;
  AudioFrame frame;
};

// The body is empty because the tests need only a live callback object; its existence, not its
// data, is what holds playout.
class MixedCallback : public AudioPlayoutDataCallback {
 public:
  void OnPlayoutData(AudioFrame*) override {}
};

using AudioEngineTest = EngineTest;

TEST_F(AudioEngineTest, CodecFormatNoneStartsNothing) {
  // The codec format keeps its default here, and the engine must take that as no request at all:
  // no started flag, no device start, no custom event.
  AudioCaptureParams p;
  engine->StartLocalAudio(p);
  EXPECT_FALSE(engine->local_audio_started());
  EXPECT_EQ(device.capture_starts.load(), 0);
  EXPECT_EQ(Count(kAudioEventStartCustomProcess), 0u);

  engine->StartLocalAudio(Opus());
  EXPECT_TRUE(engine->local_audio_started());
  EXPECT_EQ(device.capture_starts.load(), 1);
  engine->StopLocalAudio();
  EXPECT_FALSE(engine->local_audio_started());
  EXPECT_FALSE(device.capturing.load());
}

TEST_F(AudioEngineTest, CustomCaptureStopsTheDeviceAndRaisesItsEventsOncePerStart) {
  engine->StartLocalAudio(Opus(true));
  // The host supplies the samples in this mode, so the engine must not open the microphone itself.
  EXPECT_EQ(device.capture_starts.load(), 0);
  EXPECT_EQ(Count(kAudioEventStartCustomProcess), 1u);
  EXPECT_TRUE(engine->custom_capture_3a()->has_processor());

  // Something else started the microphone: the first host frame stops it.
  device.capturing = true;
  // Three frames but one expected event: the start is announced on the first frame of a recording,
  // not on each frame.
  for (int i = 0; i < 3; ++i) {
    ToneFrame f;
    engine->AppendCustomPCMData(&f.frame);
  }
  EXPECT_FALSE(device.capturing.load());
  EXPECT_EQ(Count(kAudioEventStartCustomCapture), 1u);

  // Unchanged value: no event.
  engine->EnableCustomAudioCapture(true);
  EXPECT_EQ(Count(kAudioEventStartCustomProcess), 1u);

  engine->StopLocalAudio();
  EXPECT_EQ(Count(kAudioEventStopCustomProcess), 1u);
  // Stopping re-arms the first-frame event, so one more frame after this start brings the total
  // from 1 to 2.
  engine->StartLocalAudio(Opus(true));
  ToneFrame f;
  engine->AppendCustomPCMData(&f.frame);
  EXPECT_EQ(Count(kAudioEventStartCustomCapture), 2u);
  // Custom capture always gives the device the media volume type.
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeMedia);
}

TEST_F(AudioEngineTest, BadCustomFramesAreDropped) {
  engine->AppendCustomPCMData(nullptr);  // custom capture off
  engine->StartLocalAudio(Opus(true));
  engine->AppendCustomPCMData(nullptr);
  // Room for 64 bytes is not data: the frame's length is still 0, so there is nothing to send on.
  AudioFrame empty(64);
  empty.sample_rate = 48000;
  empty.channels = 1;
  engine->AppendCustomPCMData(&empty);
  EXPECT_EQ(Count(kAudioEventStartCustomCapture), 0u);
  engine->StopLocalAudio();
  // A good frame this time, so only the stop before it can be the reason that no event is raised.
  ToneFrame f;
  engine->AppendCustomPCMData(&f.frame);  // disabled again after the stop
  EXPECT_EQ(Count(kAudioEventStartCustomCapture), 0u);
}

TEST_F(AudioEngineTest, EarMonitoringNeedsAHeadsetUnlessForced) {
  device.play_device = kDeviceSpeakerPhone;
  // The request is kept and its event raised even though the speaker phone prevents monitoring;
  // the event reports the request, not the effect.
  engine->EnableAudioEarMonitoring(true, false);
  EXPECT_FALSE(device.ear_monitoring.load());
  EXPECT_EQ(Count(kAudioEventEnableEarMonitoring), 1u);
  // The same request again changes nothing, so the count stays at 1.
  engine->EnableAudioEarMonitoring(true, false);
  EXPECT_EQ(Count(kAudioEventEnableEarMonitoring), 1u);

  // A wired headset is plugged in.
  device.play_device = kDeviceWiredHeadSet;
  // The test calls the handler directly, in place of the dispatcher. The request made earlier now
  // takes effect without being repeated.
  engine->OnEvent("", kAudioEventPlayDeviceChanged, "", "");
  EXPECT_TRUE(device.ear_monitoring.load());
  EXPECT_TRUE(engine->GetLocalAudioStream()->GetAudioEarMonitoringStatus());
  // Other events change nothing.
  device.play_device = kDeviceEarPhone;
  // The device already reports the earpiece at this point, so monitoring that stays on shows that
  // this event code does not trigger a new check of the device.
  engine->OnEvent("", kAudioEventStartPlayDeviceSuccess, "", "");
  EXPECT_TRUE(device.ear_monitoring.load());
  // The same device with the right code: the earpiece does not count as a headset, so monitoring
  // goes off although the request still stands.
  engine->OnEvent("", kAudioEventPlayDeviceChanged, "", "");
  EXPECT_FALSE(device.ear_monitoring.load());

  engine->EnableAudioEarMonitoring(true, true);  // forced: any device
  EXPECT_TRUE(device.ear_monitoring.load());
  engine->EnableAudioEarMonitoring(false, false);
  EXPECT_FALSE(device.ear_monitoring.load());
  EXPECT_EQ(Count(kAudioEventDisableEarMonitoring), 1u);
}

TEST_F(AudioEngineTest, StatusBeforeAnyStreamHoldsOnlyDeviceKeysAndTheDeviceWins) {
  // The reset dropped every stream: the bucket is exactly the device's,
  // and asking for it creates no stream (a second call is still the same).
  const std::string device_only = device.GetStatus(2)->ToString();
  auto bucket = engine->GetStatus(2);
  ASSERT_TRUE(bucket);
  // Comparing the whole text catches any extra key in the bucket, not just the ones this test
  // knows by name.
  EXPECT_EQ(bucket->ToString(), device_only);
  EXPECT_EQ(engine->GetStatus(2)->ToString(), device_only);
  EXPECT_TRUE(bucket->GetBoolStatus("18446744073709551615", 10404));
  EXPECT_FALSE(bucket->CheckStatusExist("peer"));
  // With streams their buckets join the device's; the device keeps its keys.
  engine->StartRemoteAudio("peer", true);
  engine->StartLocalAudio(Opus());
  bucket = engine->GetStatus(2);
  // The recording device writes this entry as true, so reading true after the streams' buckets are
  // merged shows that its value was not overwritten.
  EXPECT_TRUE(bucket->GetBoolStatus("18446744073709551615", 10404));
  EXPECT_TRUE(bucket->CheckStatusExist("18446744073709551615"));
}

TEST_F(AudioEngineTest, StoppingTheOnlyRemoteUserStopsStreamAndDevice) {
  engine->StartRemoteAudio("u1", true);
  EXPECT_TRUE(device.playing.load());
  EXPECT_TRUE(engine->playout_started());
  EXPECT_EQ(device.down_streams.load(), 1);
  // The device pulls straight from the remote stream: the callback it holds must be that very
  // object, with no wrapper between them.
  EXPECT_EQ(device.PlayCallback(), engine->GetRemoteAudioStream());
  engine->StartRemoteAudio("u2", true);
  EXPECT_EQ(device.down_streams.load(), 2);
  // One user is left, so the device must keep playing; only the stop of the last one ends playout.
  engine->StopRemoteAudio("u1");
  EXPECT_TRUE(device.playing.load());
  engine->StopRemoteAudio("u2");
  EXPECT_FALSE(device.playing.load());
  EXPECT_FALSE(engine->playout_started());
  EXPECT_EQ(device.down_streams.load(), 0);
  EXPECT_EQ(engine->GetRemoteAudioCount(), 0);
}

TEST_F(AudioEngineTest, KeptMixedCallbackHoldsPlayoutUntilCleared) {
  auto callback = std::make_shared<MixedCallback>();
  // Set before the callback is installed, so that installing it is enough to start playout with no
  // remote user present.
  engine->ForceCallbackMixedPlayAudioFrame(true);
  engine->SetAudioEnginePlayoutDataCallback(callback);
  EXPECT_TRUE(device.playing.load());  // a live callback starts playout
  engine->StartRemoteAudio("u1", true);
  // Without the callback this stop would end playout, as the previous test shows; here the
  // callback is the reason that remains.
  engine->StopRemoteAudio("u1");
  EXPECT_TRUE(device.playing.load());
  // An empty weak pointer clears the callback. No user is left either, so the last reason for
  // playout is gone.
  engine->SetAudioEnginePlayoutDataCallback({});
  EXPECT_FALSE(device.playing.load());
}

TEST_F(AudioEngineTest, CustomRenderingDeliversTheMixWithoutTheDevice) {
  engine->EnableCustomAudioRendering(true);
  EXPECT_EQ(Count(kAudioEventStartCustomRendering), 1u);
  engine->EnableCustomAudioRendering(true);
  EXPECT_EQ(Count(kAudioEventStartCustomRendering), 1u);

  auto track = std::make_shared<AudioTrackBase>(96000);
  track->audio_track_id_ = 7;
  const Pcm tone = kivo::test::MakeTone(48000, 1000.0, 0.5);
  // The frame takes a mutable byte pointer, hence the casts. The tone is 0.5 s, which is 24000
  // samples or 48000 bytes.
  AudioFrame in(reinterpret_cast<uint8_t*>(const_cast<int16_t*>(tone.data())), static_cast<int>(tone.size() * 2));
  in.sample_rate = 48000;
  in.channels = 1;
  in.bits_per_sample = 16;
  // The track is filled before it joins the stream, so the first pull already finds samples. A
  // failed write would make the checks below meaningless, so the test ends here.
  ASSERT_GT(track->WriteData(&in), 0);
  engine->AddTrackerToRemoteStream(track);
  engine->StartRemoteAudio("u1", true);
  // A track and a user are both present, which would normally start the device. With custom
  // rendering on, the host pulls the mix instead and the device gets no callback.
  EXPECT_EQ(device.play_starts.load(), 0);
  EXPECT_FALSE(device.PlayCallback());

  // Off, or no frame: nothing is touched.
  engine->GetCustomAudioRenderingFrame(nullptr);
  Pcm out;
  // Each pull has room for 20 ms: 48000 * 0.02 * 2 = 1920 bytes. Fifteen pulls ask for 300 ms,
  // less than the 500 ms in the track, so the tone does not run out.
  for (int i = 0; i < 15; ++i) {
    AudioFrame f(1920);
    f.sample_rate = 48000;
    f.channels = 1;
    f.bits_per_sample = 16;
    f.frame_len_ms = 20;
    engine->GetCustomAudioRenderingFrame(&f);
    const auto* s = reinterpret_cast<const int16_t*>(f.data);
    // Uses the length the engine set, not the capacity, so a short pull adds only the samples it
    // really delivered.
    out.insert(out.end(), s, s + f.length / 2);
  }
  // 48000 / 5 is 9600 samples or 200 ms, which leaves room for short pulls and still enough signal
  // to measure.
  ASSERT_GE(out.size(), 48000u / 5);
  // The first 4800 samples, 100 ms, are skipped so that the start of the mix does not affect the
  // frequency or the level.
  EXPECT_NEAR(kivo::test::DominantFrequency(out.data() + 4800, out.size() - 4800, 48000), 1000.0, 10.0);
  EXPECT_GT(kivo::test::RmsDbfs(out.data() + 4800, out.size() - 4800), -20.0);

  engine->EnableCustomAudioRendering(false);
  EXPECT_EQ(Count(kAudioEventStopCustomRendering), 1u);
  AudioFrame untouched(1920);
  engine->GetCustomAudioRenderingFrame(&untouched);
  // A length still at 0 shows that the call did not write to the frame once rendering was off.
  EXPECT_EQ(untouched.length, 0);
}

TEST_F(AudioEngineTest, RemoteTracksStartAndStopPlayout) {
  auto track = std::make_shared<AudioTrackBase>(4096);
  // This id is the handle by which the track is removed below, so the two numbers must match.
  track->audio_track_id_ = 3;
  engine->AddTrackerToRemoteStream(track);
  // No remote user was started, so the track alone is enough to start playout, and its removal
  // must end it.
  EXPECT_TRUE(device.playing.load());
  engine->DelTrackerFromRemoteStream(3);
  EXPECT_FALSE(device.playing.load());
}

TEST_F(AudioEngineTest, NullAndExpiredTracksAreLoggedAndIgnored) {
  kivo::test::CodecLogCapture log;
  std::weak_ptr<AudioTrackInterface> expired;
  {
    auto gone = std::make_shared<AudioTrackBase>(1024);
    // The only owner goes away at the end of this block, leaving a weak pointer that once had a
    // target. That differs from the empty one, and both must be handled alike.
    expired = gone;
  }
  engine->AddTrackerToLocalStream({});
  engine->AddTrackerToLocalStream(expired);
  engine->AddTrackerToRemoteStream({});
  engine->AddTrackerToRemoteStream(expired);
  EXPECT_EQ(log.Find("AddTrackerToLocalStream audio_track is null pointer").size(), 2u);
  EXPECT_EQ(log.Find("AddTrackerToRemoteStream audio_track is null pointer").size(), 2u);
  EXPECT_FALSE(device.playing.load());
}

TEST_F(AudioEngineTest, AudioRouteOneIsTheEarpieceAnythingElseTheSpeaker) {
  auto recorder = std::make_shared<RecorderLog>();
  ZVCEventRecorder::getInstance()->addEventListener(kRecorderUser, recorder);
  engine->SetAudioRoute(1);
  EXPECT_EQ(device.route.load(), kAudioDevicePlayRouteEarpiece);
  engine->SetAudioRoute(2);
  EXPECT_EQ(device.route.load(), kAudioDevicePlayRouteSpeaker);
  // The speaker is already the route, yet this call is recorded too: three calls give three
  // messages below.
  engine->SetAudioRoute(0);
  EXPECT_EQ(device.route.load(), kAudioDevicePlayRouteSpeaker);
  ZVCEventRecorder::getInstance()->removeEventListener(kRecorderUser, recorder);
  const auto msgs = recorder->Msgs();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(static_cast<int>(msgs[0].event_id()), 3004);
}

TEST_F(AudioEngineTest, QualityThroughTheEngine) {
  kivo::test::CodecLogCapture log;
  engine->SetAudioQuality(48000, 2, -1, 0, 3, kAudioQualityPriorityServer);
  // The device's value starts at -1, so reading 0 proves that the call above reached it.
  EXPECT_EQ(device.force_voip.load(), 0);
  engine->SetAudioQuality(kAudioQualitySpeech, kAudioQualityPriorityPreset);
  AudioEncoderConfig c = engine->GetAudioEncoderConfig();
  // The preset call came later, yet the rate and channels given by the server are still in force:
  // priority decides, not order.
  EXPECT_EQ(c.sample_rate.value, 48000u);
  EXPECT_EQ(c.channels.value, 2u);
  EXPECT_EQ(c.bitrate.value, 131072u);
  auto quality_events = events->WithCode(kAudioEventSetAudioQuality);
  // Each call is reported, including the preset one whose values did not replace the server's rate
  // and channels.
  ASSERT_EQ(quality_events.size(), 2u);
  EXPECT_EQ(quality_events[1].msg,
            "audio|Event|local|AudioEngine: SetAudioQuality [AudioQualityType:1][priority:2]");
  EXPECT_EQ(quality_events[0].msg,
            "audio|Event|local|AudioEngine: SetAudioQuality "
            "[sample_rate:48000][channel:2][bitrate:-1][encode_mode:0][priority:4]");

  engine->SetAudioQuality(0, 0, 0, 0, 4, kAudioQualityPriorityServer);
  EXPECT_EQ(device.force_voip.load(), 1);
  EXPECT_EQ(engine->GetAudioEncoderConfig().bitrate.value, 131072u);  // 0 from the server: unchanged
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeAuto);

  // While publishing only the system volume type may change.
  engine->ResetForTesting();
  // Drops the quality events counted above, so that the check for zero below covers only the calls
  // made while publishing.
  events->Clear();
  engine->StartLocalAudio(Opus());
  engine->SetAudioQuality(kAudioQualityMusic, kAudioQualityPriorityServer);
  engine->SetAudioQuality(16000, 2, 64, 1, 1, kAudioQualityPriorityExplicit);
  engine->SetEncoderSampleRate(16000);
  engine->SetEncoderChannels(2);
  // Neither the server's nor the explicit priority gets through while publishing: rate, channels
  // and bitrate (50 * 1024 = 51200) stay as they were after the reset.
  EXPECT_EQ(engine->GetEncoderSampleRate(), 48000u);
  EXPECT_EQ(engine->GetEncoderChannels(), 1u);
  EXPECT_EQ(engine->GetAudioEncoderConfig().bitrate.value, 51200u);
  EXPECT_EQ(events->WithCode(kAudioEventSetAudioQuality).size(), 0u);
  engine->SetSystemVolumeType(kAudioDeviceSystemVolumeTypeMedia);
  EXPECT_EQ(device.volume_type.load(), kAudioDeviceSystemVolumeTypeMedia);
  engine->StopLocalAudio();
}

TEST_F(AudioEngineTest, MuteRemoteAudioRecordsItsEvent) {
  auto recorder = std::make_shared<RecorderLog>();
  ZVCEventRecorder::getInstance()->addEventListener("u9", recorder);
  // This user was never started; the mute must be recorded all the same, under the user's own id.
  engine->MuteRemoteAudio("u9", true);
  ZVCEventRecorder::getInstance()->removeEventListener("u9", recorder);
  const auto msgs = recorder->Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(static_cast<int>(msgs[0].event_id()), 3002);
}

TEST_F(AudioEngineTest, PerUserSettersReachTheStreamAndStayVisible) {
  engine->StartRemoteAudio("u1", true);
  engine->SetRemoteAudioBlockThreshold("u1", 300);
  engine->SetRemoteAudioAVSyncDelay("u1", 40);
  engine->ResetRemoteAudioObsoleteStatus("u1");
  // The round trip time belongs to the engine, not to one user, so it is read back from the engine
  // and not from the settings.
  engine->SetRTTAndUpdateNetEQ(120);
  auto settings = engine->GetRemoteUserSettings("u1");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->block_threshold_ms, 300);
  EXPECT_EQ(settings->av_sync_delay_ms, 40);
  EXPECT_EQ(settings->reset_obsolete_count, 1);
  EXPECT_EQ(engine->last_rtt_ms(), 120);
  EXPECT_TRUE(engine->GetRemoteAudioStream()->GetJitterBuffer("u1"));

  // The receiver seam takes packets in place of the stream.
  int received = 0;
  engine->SetRemotePacketReceiver([&](const std::string&, const ZVSAudioFrame&) { ++received; });
  engine->AppendRemoteAudioData("u1", ZVSAudioFrame());
  // Read right after the call without waiting, so the receiver must run before
  // AppendRemoteAudioData returns.
  EXPECT_EQ(received, 1);
}

TEST_F(AudioEngineTest, ConcurrentCallersRunClean) {
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      engine->StartLocalAudio(Opus(true));
      ToneFrame f;
      engine->AppendCustomPCMData(&f.frame);
      engine->StopLocalAudio();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // Only three ids, c0 to c2, so the same users are started and stopped again and again.
      const std::string uid = "c" + std::to_string(i % 3);
      engine->StartRemoteAudio(uid, true);
      engine->SetRTTAndUpdateNetEQ(i);
      engine->StopRemoteAudio(uid);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      AudioFrame f(1920);
      f.sample_rate = 48000;
      f.channels = 1;
      f.bits_per_sample = 16;
      f.length = 1920;
      // Plays the part of the device's playout thread, pulling the mix while users come and go on
      // another thread.
      engine->GetRemoteAudioStream()->OnGetDatatoPlay(&f);
      engine->GetStatus(2);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      engine->SetAudioQuality(kAudioQualityDefault, kAudioQualityPriorityPreset);
      engine->EnableAudioEarMonitoring(i % 2 == 0, false);
      engine->SetSoftAEC(i % 3);
    }
  });
  // The threads use the fixture and locals by reference, so all must end before the final checks
  // and before the test returns.
  for (auto& t : threads) t.join();
  engine->StopAllRemoteAudio();
  EXPECT_EQ(engine->GetRemoteAudioCount(), 0);
  // The capture thread ends each round with a stop, so nothing may be left publishing.
  EXPECT_FALSE(engine->local_audio_started());
}

}  // namespace
}  // namespace zvmorvik::audio::test
