// The remote play registry (sessions sharing one remote user's playout) and
// the external audio sub stream (tracks into publishing and playout).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/codec_test_util.h"
#include "audio/engine/audio_event.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_play_manager.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/pcm_frame_util.h"
#include "base/event/event_dispatcher.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

// ---- AudioPlayManager ----

class PlayRecorder : public AudioPlayTarget {
 public:
  void StartRemoteAudio(const std::string& user_id, bool is_realtime) override {
    Add((is_realtime ? "start-rt " : "start ") + user_id);
  }
  void StopRemoteAudio(const std::string& user_id) override { Add("stop " + user_id); }
  // Moving the vector out leaves calls_ empty, so each Take returns just the calls made since the
  // previous one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }
  // Called from inside each call: the registry must not hold its lock then.
  std::function<void(const std::string&)> on_call;

 private:
  // The hook runs before mutex_ is taken, so it may call back into the registry, or this
  // recorder's Take, without blocking on the recorder itself. The call is recorded after the hook
  // returns.
  void Add(const std::string& call) {
    if (on_call) on_call(call);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Sessions form a set per user: the engine hears each start, but hears a stop only when that
// user's set becomes empty or already was.
TEST(AudioPlayManagerTest, AUserPlaysUntilTheLastSessionStops) {
  kivo::test::CodecLogCapture log;
  auto target = std::make_shared<PlayRecorder>();
  AudioPlayManager registry(target);
  registry.StartRemoteAudio("X", true, 1);
  registry.StartRemoteAudio("X", false, 2);
  registry.StartRemoteAudio("X", false, 2);  // present already: still re-issued
  EXPECT_EQ((Calls{"start-rt X", "start X", "start X"}), target->Take());
  EXPECT_EQ((std::set<int64_t>{1, 2}), registry.SessionsOf("X"));

  // X is held by {1, 2}, so removing session 1 leaves {2} and the engine gets no call, only a log
  // line is written.
  registry.StopRemoteAudio("X", 1);
  EXPECT_TRUE(target->Take().empty());
  EXPECT_EQ(1u, log.Find("Ignore StopRemoteAudio.because the same user is playing in other session. "
                         "tiny_id:X, session_id:1")
                    .size());
  // Session 2 started X twice but is in the set once, so a single stop empties the set and reaches
  // the engine.
  registry.StopRemoteAudio("X", 2);
  EXPECT_EQ((Calls{"stop X"}), target->Take());
  EXPECT_TRUE(registry.SessionsOf("X").empty());
  EXPECT_EQ(1u, log.Find("StopRemoteAudio. tiny_id:X, session_id:2").size());

  // A user nobody started is stopped all the same.
  registry.StopRemoteAudio("Y", 7);
  EXPECT_EQ((Calls{"stop Y"}), target->Take());
}

TEST(AudioPlayManagerTest, ReleasingASessionStopsOnlyUsersNoOtherSessionHolds) {
  auto target = std::make_shared<PlayRecorder>();
  AudioPlayManager registry(target);
  registry.StartRemoteAudio("A", true, 1);
  registry.StartRemoteAudio("B", true, 1);
  registry.StartRemoteAudio("B", true, 2);
  registry.StartRemoteAudio("C", true, 2);
  target->Take();

  registry.StopRemoteAudioBySessionId(3);  // holds nothing
  EXPECT_TRUE(target->Take().empty());
  // Session 1 holds A and B. A has no other holder and is stopped; B goes from {1, 2} to {2} and
  // plays on.
  registry.StopRemoteAudioBySessionId(1);
  EXPECT_EQ((Calls{"stop A"}), target->Take());
  EXPECT_EQ((std::set<int64_t>{2}), registry.SessionsOf("B"));
  registry.StopRemoteAudioBySessionId(2);
  EXPECT_EQ((Calls{"stop B", "stop C"}), target->Take());
}

TEST(AudioPlayManagerTest, TheEngineIsCalledWithoutTheRegistryLock) {
  auto target = std::make_shared<PlayRecorder>();
  AudioPlayManager registry(target);
  std::vector<size_t> seen;
  // Re-entering the registry from the engine call would deadlock under a
  // held lock.
  target->on_call = [&](const std::string&) { seen.push_back(registry.SessionsOf("X").size()); };
  registry.StartRemoteAudio("X", true, 1);
  registry.StopRemoteAudio("X", 1);
  registry.StartRemoteAudio("X", true, 2);
  registry.StopRemoteAudioBySessionId(2);
  // Each engine call comes after the set has changed: a start finds its own session already added,
  // size 1, and a last stop finds it already removed, size 0. Both ways of stopping follow this
  // order.
  EXPECT_EQ((std::vector<size_t>{1, 0, 1, 0}), seen);
}

TEST(AudioPlayManagerTest, SessionsOnSeveralThreadsLeaveNothingBehind) {
  auto target = std::make_shared<PlayRecorder>();
  AudioPlayManager registry(target);
  std::vector<std::thread> threads;
  for (int64_t session = 1; session <= 4; ++session) {
    threads.emplace_back([&registry, session] {
      for (int round = 0; round < 200; ++round) {
        const std::string user = "u" + std::to_string(round % 5);
        registry.StartRemoteAudio(user, true, session);
        // Stops just some of the starts, so the release after the loop has work to do: the last
        // starts of u0 and u3 fall in rounds 195 and 198, which divide by 3, while u1, u2 and u4
        // are still held after rounds 196, 197 and 199.
        if (round % 3 == 0) registry.StopRemoteAudio(user, session);
      }
      registry.StopRemoteAudioBySessionId(session);
    });
  }
  for (auto& t : threads) t.join();
  for (int u = 0; u < 5; ++u) EXPECT_TRUE(registry.SessionsOf("u" + std::to_string(u)).empty());
}

// ---- AudioSubStreamApple ----

class TrackRecorder : public ExternalAudioTrackTarget {
 public:
  // The recorder keeps a weak reference, so it does not extend the life of a track. The expired()
  // checks on local and remote rely on this to show that the sub stream has let go.
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    local = track;
    calls.push_back("add-local " + Id(track));
  }
  void DelTrackerFromLocalStream(int track_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("del-local " + std::to_string(track_id));
  }
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remote = track;
    calls.push_back("add-remote " + Id(track));
  }
  void DelTrackerFromRemoteStream(int track_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("del-remote " + std::to_string(track_id));
  }
  static std::string Id(const std::weak_ptr<AudioTrackInterface>& track) {
    auto live = track.lock();
    return live ? std::to_string(live->audio_track_id_) : "dead";
  }

  std::mutex mutex_;
  std::vector<std::string> calls;
  std::weak_ptr<AudioTrackInterface> local;
  std::weak_ptr<AudioTrackInterface> remote;
};

class EventRecorder : public basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string& msg, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The dispatcher is a shared instance, so other codes are dropped here to keep the message
    // count exact.
    if (code == 10060) messages.push_back(msg);
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::mutex mutex_;
  std::vector<std::string> messages;
};

// 960 samples at 48000 Hz make 20 ms, the step in which the durations below grow. The offset of
// index * 960 lets consecutive frames continue the tone.
AudioFrame ToneFrame(int index) {
  const auto samples = kivo::test::SineSamples(960, 8000, 1000, 48000, index * 960);
  return kivo::test::PcmFrame(samples, 48000, 1);
}

TEST(AudioSubStreamAppleTest, EnableAttachesOneTrackPerSideAndAlwaysRaisesTheEvent) {
  auto events = std::make_shared<EventRecorder>();
  AudioEventDispatcher::GetInstance()->AddCallback(events);
  auto target = std::make_shared<TrackRecorder>();
  {
    AudioSubStreamApple sub(target);
    sub.EnableMixExternalAudioFrame(true, false);
    // Repeating the same state adds no second track, but it still raises an event, which is why
    // three calls give three events.
    sub.EnableMixExternalAudioFrame(true, false);
    EXPECT_TRUE(sub.IsPublishEnable());
    EXPECT_FALSE(sub.IsPlayoutEnable());
    const std::string publish_id = TrackRecorder::Id(target->local);
    ASSERT_NE("dead", publish_id);
    EXPECT_EQ((Calls{"add-local " + publish_id}), target->calls);

    sub.EnableMixExternalAudioFrame(false, true);
    const std::string playout_id = TrackRecorder::Id(target->remote);
    EXPECT_EQ((Calls{"add-local " + publish_id, "del-local " + publish_id, "add-remote " + playout_id}),
              target->calls);
    EXPECT_TRUE(target->local.expired());  // dropped, not kept alive
    target->calls.clear();
  }
  // The destructor detaches what is left.
  EXPECT_EQ(1u, target->calls.size());
  EXPECT_EQ(0u, target->calls[0].rfind("del-remote ", 0));
  EXPECT_TRUE(target->remote.expired());
  AudioEventDispatcher::GetInstance()->RemoveCallback(events);

  std::lock_guard<std::mutex> lock(events->mutex_);
  ASSERT_EQ(3u, events->messages.size());
  EXPECT_NE(std::string::npos,
            events->messages[0].find("AudioDevice: start append external audio frame [enable:1,0]"));
  EXPECT_NE(std::string::npos, events->messages[1].find("[enable:1,0]"));
  EXPECT_NE(std::string::npos, events->messages[2].find("[enable:0,1]"));
}

TEST(AudioSubStreamAppleTest, MixReportsTheSmallerBufferedDurationOrMinusFour) {
  auto target = std::make_shared<TrackRecorder>();
  AudioSubStreamApple sub(target);
  AudioFrame frame = ToneFrame(0);
  // With neither side enabled there is no track to report on, so the result is -4 with or without
  // a frame.
  EXPECT_EQ(-4, sub.MixExternalAudioFrame(&frame));
  EXPECT_EQ(-4, sub.MixExternalAudioFrame(nullptr));

  sub.EnableMixExternalAudioFrame(false, true);  // playout only
  EXPECT_EQ(20, sub.MixExternalAudioFrame(&frame));
  EXPECT_EQ(40, sub.MixExternalAudioFrame(&frame));
  EXPECT_EQ(40, sub.MixExternalAudioFrame(nullptr));  // nothing written

  sub.EnableMixExternalAudioFrame(true, true);  // publish joins late
  // The playout track now holds 60 ms and the new publish track 20 ms, so the smaller value, 20,
  // is returned.
  EXPECT_EQ(20, sub.MixExternalAudioFrame(&frame));
  sub.ClearTrackData();
  // Clearing empties the tracks but leaves them attached, so the result is 0 and not -4.
  EXPECT_EQ(0, sub.MixExternalAudioFrame(nullptr));
}

TEST(AudioSubStreamAppleTest, PushedFramesReachTheAttachedTracksUnchanged) {
  auto target = std::make_shared<TrackRecorder>();
  AudioSubStreamApple sub(target);
  sub.EnableMixExternalAudioFrame(true, true);
  std::vector<int16_t> sent;
  for (int i = 0; i < 5; ++i) {
    AudioFrame frame = ToneFrame(i);
    const auto samples = kivo::test::PcmSamples(frame);
    sent.insert(sent.end(), samples.begin(), samples.end());
    sub.MixExternalAudioFrame(&frame);
  }
  for (auto weak : {target->local, target->remote}) {
    auto track = weak.lock();
    ASSERT_TRUE(track);
    // The request asks for the format that was pushed, so samples can be compared one to one. Five
    // frames of 960 give 4800 samples per track.
    AudioFrame request;
    request.sample_rate = 48000;
    request.channels = 1;
    request.bits_per_sample = 16;
    request.frame_len_ms = 20;
    std::vector<int16_t> got;
    while (track->ReadData(&request, [&](AudioFrame* f) {
      const auto s = kivo::test::PcmSamples(*f);
      got.insert(got.end(), s.begin(), s.end());
    }) > 0) {
    }
    EXPECT_EQ(sent, got);
  }
}

TEST(AudioSubStreamAppleTest, PushesAndEnableCallsOverlapSafely) {
  auto target = std::make_shared<TrackRecorder>();
  AudioSubStreamApple sub(target);
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    AudioFrame frame = ToneFrame(0);
    while (!done.load()) {
      const int result = sub.MixExternalAudioFrame(&frame);
      EXPECT_TRUE(result == -4 || result >= 0);
      // Nothing reads the tracks in this test, so they would grow by 20 ms per push. Emptying them
      // above 1000 ms keeps the buffers small.
      if (result > 1000) sub.ClearTrackData();
    }
  });
  // The two conditions go through all four on/off pairs every six steps: both on at 0, both off at
  // 1, publish alone at 2, playout alone at 3.
  for (int i = 0; i < 300; ++i) sub.EnableMixExternalAudioFrame(i % 2 == 0, i % 3 == 0);
  // Must be set before join, because the pusher leaves its loop on this flag alone.
  done = true;
  pusher.join();
}

}  // namespace
}  // namespace zvmorvik::audio
