// The app's audio-session delegate behind the route: the session wrapper
// offers each change to it, takes its answer, and falls back to its own
// session (with its log line) when the answer is "not handled".
#include "api/zvc_audio_session_delegate_route.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/zv_live_base.h"
#include "audio/device/zvc_audio_session.h"
#include "base/log/zvc_log.h"
#include "platform/audio/virtual_audio_session.h"
#include "support/log_lines.h"

namespace kivo::api {
namespace {

using Lines = kivo::test::LogLines;
using zvmorvik::ZVCAudioSession;

// Records each call as "name(args)" and answers `answer`.
class AppSession : public ZVLiveAudioSessionDelegate {
 public:
  // What note() returns from each method. The default of 1 means "handled, success"; a test
  // changes it between calls to see how the wrapper reacts.
  int32_t answer = 1;
  std::vector<std::string> calls;

  int32_t setActive(bool active, AudioSessionError*) override { return note("setActive(" + b(active) + ")"); }
  int32_t setActiveWithOptions(bool active, uint64_t options, AudioSessionError*) override {
    return note("setActiveWithOptions(" + b(active) + "," + std::to_string(options) + ")");
  }
  int32_t setMode(const std::string& mode, AudioSessionError*) override { return note("setMode(" + mode + ")"); }
  int32_t setCategory(const std::string& category, AudioSessionError*) override {
    return note("setCategory(" + category + ")");
  }
  int32_t setCategoryWithOptions(const std::string& category, uint64_t options, AudioSessionError*) override {
    return note("setCategoryWithOptions(" + category + "," + std::to_string(options) + ")");
  }
  int32_t setCategoryMode(const std::string& category, const std::string& mode, uint64_t options,
                          AudioSessionError*) override {
    return note("setCategoryMode(" + category + "," + mode + "," + std::to_string(options) + ")");
  }
  int32_t setPreferredIOBufferDuration(double seconds, AudioSessionError*) override {
    return note("setPreferredIOBufferDuration(" + std::to_string(seconds) + ")");
  }
  int32_t setPreferredSampleRate(double hz, AudioSessionError*) override {
    return note("setPreferredSampleRate(" + std::to_string(hz) + ")");
  }
  int32_t setPreferredOutputNumberOfChannels(int64_t count, AudioSessionError*) override {
    return note("setPreferredOutputNumberOfChannels(" + std::to_string(count) + ")");
  }
  int32_t overrideOutputAudioPort(uint64_t port, AudioSessionError* error) override {
    // Callers may pass no error object, as the table of calls below does, so the pointer is
    // checked before it is written.
    if (error) error->code = 77;  // the error out-parameter reaches the app
    return note("overrideOutputAudioPort(" + std::to_string(port) + ")");
  }

 private:
  // Writes a flag as 1 or 0, the form used in expected strings such as "setActive(1)".
  static std::string b(bool v) { return v ? "1" : "0"; }
  // Every method ends here, so a call is recorded whatever the answer is, including a failure.
  int32_t note(std::string call) {
    calls.push_back(std::move(call));
    return answer;
  }
};

// A host that takes only the combined category call.
class CategoryOnly : public ZVLiveAudioSessionDelegate {
 public:
  int calls = 0;
  // The methods not overridden keep the base class's answer, which the wrapper is expected to
  // treat as "not handled".
  int32_t setCategoryMode(const std::string&, const std::string&, uint64_t, AudioSessionError*) override {
    ++calls;
    return 1;
  }
};

class AudioSessionRouteTest : public ::testing::Test {
 protected:
  // The virtual session and the captured lines are shared by the whole process, so both are
  // emptied first. The hook goes in last, which makes each test count only its own lines.
  void SetUp() override {
    platform::VirtualAudioSession::sharedInstance().ResetForTesting();
    Lines::Clear();
    zvf_log_set_hooker(&Lines::Hook);
  }
  // Runs even when an ASSERT ends a test early, so the delegate, the log hook and the changed
  // session values never leak into the next test.
  void TearDown() override {
    ZVLiveBase::setAudioSessionDelegate(nullptr);
    zvf_log_set_hooker(nullptr);
    platform::VirtualAudioSession::sharedInstance().ResetForTesting();
  }
  // session() is the wrapper under test, and system() is the virtual session behind it. Tests call
  // the first and read the second to see whether a change was really made.
  static ZVCAudioSession& session() { return ZVCAudioSession::sharedInstance(); }
  static platform::VirtualAudioSession& system() { return platform::VirtualAudioSession::sharedInstance(); }
};

TEST_F(AudioSessionRouteTest, SettingTheDelegateInstallsTheRoute) {
  auto route = ZVCAudioSessionDelegateRoute::sharedInstance();
  EXPECT_EQ(nullptr, session().delegate());
  auto app = std::make_shared<AppSession>();
  ZVLiveBase::setAudioSessionDelegate(app);
  // Two links are checked: the route holds the app's delegate, while the wrapper holds the route
  // and never sees the app's object directly. The cast gives both sides of the second comparison
  // the same pointer type.
  EXPECT_EQ(app, route->delegate());
  EXPECT_EQ(std::static_pointer_cast<zvmorvik::ZVIAudioSessionDelegate>(route), session().delegate());
  // The address differs from run to run, so the match stops right after "0x".
  EXPECT_EQ(1u, Lines::Count("set audio session delegate to 0x"));
  ZVLiveBase::setAudioSessionDelegate(nullptr);
  EXPECT_EQ(nullptr, route->delegate());
  EXPECT_EQ(nullptr, session().delegate());
}

// A released app delegate leaves the route installed; every call then
// answers "not handled" and the wrapper changes the session itself.
TEST_F(AudioSessionRouteTest, WithoutAnAppDelegateTheSessionFallsBack) {
  auto route = ZVCAudioSessionDelegateRoute::sharedInstance();
  EXPECT_EQ(-1, route->setPreferredSampleRate(48000.0, nullptr));
  {
    // The only strong reference the test has ends with this block. The -1 further down then shows
    // that the route does not keep the app's delegate alive.
    auto app = std::make_shared<AppSession>();
    ZVLiveBase::setAudioSessionDelegate(app);
  }
  EXPECT_NE(nullptr, session().delegate());
  EXPECT_EQ(-1, route->setPreferredSampleRate(32000.0, nullptr));
  // The direct call on the route above only answered -1. The same request through the wrapper sees
  // that answer, changes the session and writes the line, so the count below is exactly one.
  EXPECT_TRUE(session().setPreferredSampleRate(32000.0, nullptr));
  EXPECT_DOUBLE_EQ(32000.0, system().preferredSampleRate());
  EXPECT_EQ(1u, Lines::Count("AudioEngine: Call AVAudioSession API: setPreferredSampleRate:error:"));
}

TEST_F(AudioSessionRouteTest, HandledCallsLeaveTheSessionAlone) {
  auto app = std::make_shared<CategoryOnly>();
  ZVLiveBase::setAudioSessionDelegate(app);
  // Taken before the call, so the test can show that the category did not move without knowing
  // what the default is.
  const std::string before = system().category();
  AudioSessionError error;
  // The host answers 1, so the wrapper must report success, leave the virtual session as it was
  // and write no line about calling the system.
  EXPECT_TRUE(session().setCategoryMode("AVAudioSessionCategoryPlayAndRecord", "AVAudioSessionModeVoiceChat", 0x5,
                                        &error));
  EXPECT_EQ(1, app->calls);
  EXPECT_EQ(before, system().category());
  EXPECT_EQ(0u, Lines::Count("AudioEngine: Call AVAudioSession API: setCategory:mode:options:error:"));
  // A method the host left out is still made on the session.
  EXPECT_TRUE(session().setMode("AVAudioSessionModeVoiceChat", nullptr));
  EXPECT_EQ("AVAudioSessionModeVoiceChat", system().mode());
  EXPECT_EQ(1u, Lines::Count("AudioEngine: Call AVAudioSession API: setMode:error:"));
}

// Each of the ten calls reaches the app's method of the same name with its
// own arguments; the answer decides: 1 success, 0 failure, -1 fallback.
TEST_F(AudioSessionRouteTest, EveryCallReachesItsMethod) {
  struct Case {
    // The call is kept as a function of the wrapper so that the loop can make the same call twice
    // with different answers.
    std::function<bool(ZVCAudioSession&)> call;
    std::string expected;
  };
  // The expected text follows std::to_string: doubles get six decimals, so 0.02 becomes
  // "0.020000", and the port is printed in decimal, so 0x73706b72 becomes 1936747378.
  const Case cases[] = {
      {[](ZVCAudioSession& s) { return s.setActive(true, nullptr); }, "setActive(1)"},
      {[](ZVCAudioSession& s) { return s.setActiveWithOptions(false, 1, nullptr); }, "setActiveWithOptions(0,1)"},
      {[](ZVCAudioSession& s) { return s.setMode("M", nullptr); }, "setMode(M)"},
      {[](ZVCAudioSession& s) { return s.setCategory("C", nullptr); }, "setCategory(C)"},
      {[](ZVCAudioSession& s) { return s.setCategoryWithOptions("C", 8, nullptr); }, "setCategoryWithOptions(C,8)"},
      {[](ZVCAudioSession& s) { return s.setCategoryMode("C", "M", 3, nullptr); }, "setCategoryMode(C,M,3)"},
      {[](ZVCAudioSession& s) { return s.setPreferredIOBufferDuration(0.02, nullptr); },
       "setPreferredIOBufferDuration(0.020000)"},
      {[](ZVCAudioSession& s) { return s.setPreferredSampleRate(16000, nullptr); },
       "setPreferredSampleRate(16000.000000)"},
      {[](ZVCAudioSession& s) { return s.setPreferredOutputNumberOfChannels(2, nullptr); },
       "setPreferredOutputNumberOfChannels(2)"},
      {[](ZVCAudioSession& s) { return s.overrideOutputAudioPort(0x73706b72, nullptr); },
       "overrideOutputAudioPort(1936747378)"},
  };
  auto app = std::make_shared<AppSession>();
  ZVLiveBase::setAudioSessionDelegate(app);
  for (const Case& c : cases) {
    // Cleared per case, so that the two calls below account for exactly two entries.
    app->calls.clear();
    app->answer = 1;
    EXPECT_TRUE(c.call(session())) << c.expected;
    // An answer of 0 is a handled failure. The wrapper has to pass it on as false and must not try
    // its own session afterwards.
    app->answer = 0;
    EXPECT_FALSE(c.call(session())) << c.expected;
    // ASSERT rather than EXPECT, because the next line reads the first entry and would run past
    // the end of an empty list.
    ASSERT_EQ(2u, app->calls.size()) << c.expected;
    EXPECT_EQ(c.expected, app->calls[0]);
  }
  // This prefix is common to the fallback lines, so one count covers all twenty calls made above,
  // ten cases with two answers each.
  EXPECT_EQ(0u, Lines::Count("AudioEngine: Call AVAudioSession API:"));

  AudioSessionError error;
  // 7 is none of the answers with a meaning of their own. The route is called directly because the
  // wrapper returns a bool, which would hide whether the number came through unchanged.
  app->answer = 7;
  EXPECT_EQ(7, ZVCAudioSessionDelegateRoute::sharedInstance()->overrideOutputAudioPort(0, &error));
  EXPECT_EQ(77, error.code);
}

}  // namespace
}  // namespace kivo::api
