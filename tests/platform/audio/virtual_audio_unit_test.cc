// The I/O unit rules and the manual clock's full-duplex path.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/audio/riff_wav.h"
#include "support/test_support.h"
#include "platform/audio/virtual_audio_test_util.h"
#include "platform/audio/wav_bytes.h"

namespace kivo::test {
namespace {

using platform::AudioClockMode;

// Each refused row changes just one field of an accepted triple, so type, subtype and manufacturer
// are each shown to be enough to refuse a lookup.
TEST_F(VirtualAudioTest, ComponentsExistOnlyForTheIoUnitKinds) {
  struct Case {
    OSType type, sub, maker;
    bool found;
  } cases[] = {
      {kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_System, true},
      {kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_System, true},
      {kAudioUnitType_Output, KivoFourCC("genr"), kAudioUnitManufacturer_System, false},
      {KivoFourCC("aufx"), kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_System, false},
      {kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, KivoFourCC("none"), false},
  };
  for (const Case& c : cases) {
    AudioComponentDescription d{c.type, c.sub, c.maker, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &d) != nullptr, c.found) << std::hex << c.sub;
  }
  EXPECT_EQ(AudioComponentFindNext(nullptr, nullptr), nullptr);
  // The struct sizes matter because property calls pass sizeof as the data size. 40 bytes is one
  // 8-byte double and eight 4-byte fields; 16 is two 4-byte fields and an 8-byte pointer.
  EXPECT_EQ(sizeof(AudioStreamBasicDescription), 40u);
  EXPECT_EQ(sizeof(AudioBuffer), 16u);
}

// The unit is made directly, not through TestUnit::Create, so no property has been set on it
// before the table runs. It is never initialised, and TestUnit's destructor disposes it.
TEST_F(VirtualAudioTest, PropertyRulesAcceptOnlyTheBusesAndFormatsOfTheIoUnit) {
  TestUnit t;
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_System, 0, 0};
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &t.unit), noErr);
  UInt32 on = 1;
  AURenderCallbackStruct cb{&TestUnit::Entry, &t};
  // Starts from the 16-bit layout and swaps in raw flags. 12 is signed integer plus packed, the
  // same as Pcm16 sets itself; 9 is float plus packed; 0x20 adds non-interleaved.
  auto fmt = [](AudioFormatFlags flags, double rate, UInt32 ch) {
    AudioStreamBasicDescription f = Pcm16(ch, rate);
    f.mFormatFlags = flags;
    return f;
  };
  struct Case {
    const char* what;
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    AudioStreamBasicDescription format;  // for StreamFormat
    bool ok;
  } cases[] = {
      {"enable capture", kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, {}, true},
      {"enable play", kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, {}, true},
      {"enable element 1 output", kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 1, {}, false},
      {"enable global", kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Global, 1, {}, false},
      {"mono 48k", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, fmt(12, 48000, 1), true},
      {"stereo 48k", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, fmt(12, 48000, 2), true},
      {"float", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, fmt(9, 48000, 1), false},
      {"44.1k", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, fmt(12, 44100, 1), false},
      {"3 channels", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, fmt(12, 48000, 3), false},
      {"non-interleaved", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, fmt(12 | 0x20, 48000, 2), false},
      {"format wrong bus", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, fmt(12, 48000, 1), false},
      {"render callback", kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, {}, true},
      {"render callback global", kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global, 0, {}, false},
      {"input callback", kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, {}, true},
      {"input callback input scope", kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Input, 0, {}, false},
      {"unknown property", 9999, kAudioUnitScope_Global, 0, {}, false},
  };
  // Rows run in order on the same unit, so an accepted setting stays in place while later rows are
  // tried.
  for (const Case& c : cases) {
    const void* data = &on;
    UInt32 size = 4;
    // Data and size have to fit the property: the default is the 4-byte flag for EnableIO,
    // replaced here by a format or below by the callback struct. The unknown property is sent the
    // flag as well, so its ID is what gets it refused.
    if (c.id == kAudioUnitProperty_StreamFormat) data = &c.format, size = sizeof(c.format);
    if (c.id == kAudioUnitProperty_SetRenderCallback || c.id == kAudioOutputUnitProperty_SetInputCallback)
      data = &cb, size = sizeof(cb);
    const OSStatus s = AudioUnitSetProperty(t.unit, c.id, c.scope, c.element, data, size);
    EXPECT_EQ(s == noErr, c.ok) << c.what << " status " << s;
  }
  // The table only tells success from failure; this pins the exact status for a float format on a
  // valid bus.
  AudioStreamBasicDescription f = fmt(9, 48000, 1);
  EXPECT_EQ(AudioUnitSetProperty(t.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof(f)),
            kAudioUnitErr_FormatNotSupported);
  // A bad handle is refused, not followed.
  int not_a_unit = 0;
  EXPECT_EQ(AudioUnitSetProperty(reinterpret_cast<AudioUnit>(&not_a_unit), kAudioOutputUnitProperty_EnableIO,
                                 kAudioUnitScope_Input, 1, &on, 4),
            kAudio_ParamError);
}

// Walks one unit through its set-up, adding one missing piece at a time, so the order of the
// checks is the test. Each failed call must leave the unit able to go on to the next step.
TEST_F(VirtualAudioTest, InitialiseNeedsFormatsAndStartNeedsInitialisationAndCallback) {
  TestUnit t;
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_System, 0, 0};
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &t.unit), noErr);
  UInt32 on = 1;
  // Only capture is enabled by hand. The play bus is never enabled here, yet initialisation still
  // demands its format below, so output counts as on by default.
  ASSERT_EQ(AudioUnitSetProperty(t.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4), noErr);
  EXPECT_EQ(AudioOutputUnitStart(t.unit), kAudioUnitErr_Uninitialized);
  EXPECT_NE(AudioUnitInitialize(t.unit), noErr);  // no format on either enabled bus
  AudioStreamBasicDescription f = Pcm16(1);
  AudioUnitSetProperty(t.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, sizeof(f));
  EXPECT_NE(AudioUnitInitialize(t.unit), noErr);  // play bus still lacks one
  AudioUnitSetProperty(t.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof(f));
  ASSERT_EQ(AudioUnitInitialize(t.unit), noErr);
  // Initialisation succeeds without a callback; the lack of one is reported only at start.
  EXPECT_EQ(AudioOutputUnitStart(t.unit), kAudioUnitErr_NoConnection);  // no render callback
}

TEST_F(VirtualAudioTest, ManualFullDuplexLoopbackReturnsTheMicWavByteForByte) {
  TempDir dir;
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  constexpr int kTicks = 50;
  // 50 ticks use 48000 samples and the file holds 480 more, so the microphone never reaches its
  // end mode during the run.
  const std::vector<int16_t> voice = VoiceLike(kTicks * 960 + 480);
  WriteBytes(dir.file("mic.wav"), WavBytes({}, S16Bytes(voice)));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("mic.wav")), platform::kWavOk);
  ASSERT_TRUE(card().SetSpeakerWav(dir.file("spk.wav")));

  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  // Rendering straight into the play list makes the captured samples the played ones, so one pass
  // feeds both the in-memory check and the speaker file check.
  t.fn = [&t](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, list);
    const int16_t* p = static_cast<const int16_t*>(list->mBuffers[0].mData);
    t.captured.insert(t.captured.end(), p, p + n);
    return s;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  // Reserved before the first tick, so the inserts in the callback never reallocate.
  t.captured.reserve(kTicks * 960);
  card().Tick(kTicks);
  ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
  // The speaker file is closed before it is read back, since the checks below cover its final
  // header sizes as well as its samples.
  card().Close();

  EXPECT_EQ(t.calls.load(), kTicks);
  for (UInt32 n : t.frames) ASSERT_EQ(n, 960u);
  ASSERT_EQ(t.captured.size(), static_cast<size_t>(kTicks) * 960);
  EXPECT_TRUE(std::equal(t.captured.begin(), t.captured.end(), voice.begin()));

  const std::vector<uint8_t> spk = ReadBytes(dir.file("spk.wav"));
  // A 44-byte header, then 4 bytes per stereo frame: 50 * 960 * 4 = 192000, so 192044 in all. The
  // data size at offset 40 is 192000, and the RIFF size at offset 4 is 192036, the file less its
  // first 8 bytes.
  ASSERT_EQ(spk.size(), 44u + kTicks * 960 * 4);
  EXPECT_EQ(Le32At(spk, 40), static_cast<uint32_t>(kTicks * 960 * 4));
  EXPECT_EQ(Le32At(spk, 4), static_cast<uint32_t>(36 + kTicks * 960 * 4));
  // Stereo out of the mono loopback: both channels equal the microphone.
  bool equal = true;
  for (size_t i = 0; i < kTicks * 960u && equal; ++i) {
    // Samples are little-endian, left before right in each 4-byte frame. The cast restores the
    // sign: bytes FF FF join to 65535 and become -1.
    const int16_t l = static_cast<int16_t>(spk[44 + 4 * i] | (spk[45 + 4 * i] << 8));
    const int16_t r = static_cast<int16_t>(spk[46 + 4 * i] | (spk[47 + 4 * i] << 8));
    equal = l == voice[i] && r == voice[i];
  }
  EXPECT_TRUE(equal);
}

TEST_F(VirtualAudioTest, RenderIsRefusedOutsideItsCallbackOnDisabledBusOrIntoSmallList) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  int16_t room[960 * 2];
  AudioBufferList list{1, {{1, sizeof(room), room}}};
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts{};

  TestUnit duplex;
  ASSERT_EQ(duplex.Create(true, true, 1), noErr);
  // The unit is initialised and the list is large enough, so the refusal comes only from calling
  // outside a callback.
  EXPECT_EQ(AudioUnitRender(duplex.unit, &flags, &ts, 1, 960, &list), kAudioUnitErr_CannotDoInCurrentContext);
  // Starting at 1, which is neither noErr nor an expected code, makes the checks fail if the
  // callback never ran.
  OSStatus small = 1, bus0 = 1;
  duplex.fn = [&](AudioUnit u, const AudioTimeStamp* t, UInt32 n, AudioBufferList*) {
    // One sample too small: for 960 mono frames the list offers 1918 bytes where 1920 are needed.
    AudioBufferList tiny{1, {{1, static_cast<UInt32>(n * 2 - 2), room}}};
    small = AudioUnitRender(u, &flags, t, 1, n, &tiny);
    bus0 = AudioUnitRender(u, &flags, t, 0, n, &list);
    return noErr;
  };
  ASSERT_EQ(AudioOutputUnitStart(duplex.unit), noErr);
  card().Tick(1);
  EXPECT_EQ(small, kAudio_ParamError);
  EXPECT_EQ(bus0, kAudioUnitErr_InvalidElement);
  // Stopped before the next unit starts, so the second tick is for the play-only unit alone.
  AudioOutputUnitStop(duplex.unit);

  TestUnit play_only;
  // Without capture, Create leaves bus 1 untouched, so this also shows that capture is off by
  // default.
  ASSERT_EQ(play_only.Create(false, true, 2), noErr);
  OSStatus disabled = 1;
  play_only.fn = [&](AudioUnit u, const AudioTimeStamp* t, UInt32 n, AudioBufferList* l) {
    disabled = AudioUnitRender(u, &flags, t, 1, n, l);
    return noErr;
  };
  ASSERT_EQ(AudioOutputUnitStart(play_only.unit), noErr);
  card().Tick(1);
  EXPECT_EQ(disabled, kAudioUnitErr_InvalidElement);
}

TEST_F(VirtualAudioTest, CaptureOnlyUnitGetsTheInputCallbackWithoutAListAndPlaysNothing) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  platform::MicGeneratorConfig tone;
  tone.kind = platform::MicGeneratorConfig::Kind::kSine;
  tone.hz = 1000;
  tone.level_dbfs = -6;
  card().SetMicrophoneGenerator(tone);
  // Speaker frames are kept in memory only on request. Without this call the empty result at the
  // end would prove nothing.
  card().SetSpeakerMemoryFrames(48000);
  TestUnit t;
  ASSERT_EQ(t.Create(true, false, 2), noErr);
  std::vector<int16_t> got;
  bool had_list = false;
  t.fn = [&](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    had_list = had_list || list != nullptr;
    // With no list supplied, the callback brings its own interleaved buffer: 960 frames of two
    // channels are 1920 samples, or n * 4 = 3840 bytes.
    std::vector<int16_t> buf(n * 2);
    AudioBufferList own{1, {{2, n * 4, buf.data()}}};
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, &own);
    got.insert(got.end(), buf.begin(), buf.end());
    return s;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(10);
  AudioOutputUnitStop(t.unit);
  EXPECT_FALSE(had_list);
  ASSERT_EQ(got.size(), 10u * 960 * 2);
  // Mono generator duplicated: left equals right, at the asked level (-6 dBFS
  // peak is -9 dB RMS).
  for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], got[i + 1]);
  // A sine's RMS lies 3.01 dB below its peak, so -6 gives about -9.01, inside the tolerance.
  // Measuring both channels together changes nothing, as they are equal.
  EXPECT_NEAR(RmsDb(got), -9.03, 0.1);
  std::vector<int16_t> played;
  card().TakeSpeakerFrames(&played);
  EXPECT_TRUE(played.empty());
}

TEST_F(VirtualAudioTest, StopFromAnotherThreadWaitsForARunningCallback) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  TestUnit t;
  ASSERT_EQ(t.Create(false, true, 1), noErr);
  // The two promises fix the overlap: entered tells the test that the callback is running, and
  // release holds it there until the test lets go. The callback may run only once, since setting a
  // promise twice throws.
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> callback_done{false};
  OSStatus stop_inside = 0;
  t.fn = [&](AudioUnit u, const AudioTimeStamp*, UInt32, AudioBufferList*) {
    // A stop that waits for the running callback would wait for itself here, so it must be refused
    // at once instead.
    stop_inside = AudioOutputUnitStop(u);
    entered.set_value();
    release_f.wait();
    callback_done = true;
    return noErr;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  // Tick does not return while the callback blocks, so it needs a thread of its own.
  std::thread io([&] { card().Tick(1); });
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(AudioOutputUnitStop(t.unit), noErr);
    EXPECT_TRUE(callback_done.load());
    stopped = true;
  });
  // The expected result is a timeout: for 100 ms the stopper must still be waiting, because the
  // callback has not been released.
  EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(100)));
  release.set_value();
  stopper.join();
  io.join();
  // Read only after both joins, which make the callback's plain write to this variable visible
  // here.
  EXPECT_EQ(stop_inside, kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_TRUE(stopped.load());
}

// Manual mode is not set, so callbacks arrive on the card's own thread and dispose has to deal
// with a unit that is really running.
TEST_F(VirtualAudioTest, DisposeStopsARunningUnitFirst) {
  auto t = std::make_unique<TestUnit>();
  ASSERT_EQ(t->Create(false, true, 2), noErr);
  ASSERT_EQ(AudioOutputUnitStart(t->unit), noErr);  // real time: its own thread
  ASSERT_TRUE(WaitUntil([&] { return t->calls.load() >= 2; }));
  EXPECT_EQ(card().started_units(), 1);
  EXPECT_EQ(AudioComponentInstanceDispose(t->unit), noErr);
  // The count is taken after dispose has returned, so any later callback would show as a
  // difference. Clearing the handle next keeps TestUnit's destructor from disposing the unit
  // twice.
  const int calls = t->calls.load();
  t->unit = nullptr;
  EXPECT_EQ(card().started_units(), 0);
  card().WaitIdle();
  EXPECT_EQ(t->calls.load(), calls);  // no callback after dispose returned
}

TEST_F(VirtualAudioTest, InjectedCreateAndPropertyFailuresHappenOnce) {
  card().FailCreate(-4321);
  TestUnit a;
  EXPECT_EQ(a.Create(true, true, 1), -4321);
  // The handle stays null after a failed creation, so the destructor has nothing to dispose.
  EXPECT_EQ(a.unit, nullptr);
  TestUnit b;
  // Create sets the capture format first, so the failure lands there and the remaining steps are
  // skipped. Getting this far also shows that the creation failure was used up by the first unit.
  card().FailNextProperty(kAudioUnitProperty_StreamFormat, -77);
  EXPECT_EQ(b.Create(true, true, 1), -77);
  // The same set-up with nothing newly injected must succeed, which shows the property failure was
  // used up too.
  TestUnit c;
  EXPECT_EQ(c.Create(true, true, 1), noErr);
}

}  // namespace
}  // namespace kivo::test
