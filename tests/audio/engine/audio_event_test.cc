// Audio events: message building, level routing and listener lifetime.
#include "audio/engine/audio_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/engine/audio_event_codes.h"

namespace zvmorvik::audio {
namespace {

// Sends events through the notify helper and checks what a registered listener receives: which of
// its three methods is called, and with what id, code and text. The listener stores each call in
// arrival order, so tests compare by index. Helpers are created inside their own braces because
// the event goes out when the helper is destroyed; the checks must come after the closing brace. A
// last test walks the table of event codes and checks that its entries agree with each other.
struct Call {
  std::string kind, id;
  int code;
  std::string msg, params;
};

// Each method stores its own kind, so a test can tell which level an event was routed to.
class Listener : public basic::EventCallback {
 public:
  void OnEvent(const std::string& id, int code, const std::string& msg,
               const std::string& params) override {
    calls.push_back({"event", id, code, msg, params});
  }
  void OnWarning(const std::string& id, int code, const std::string& msg,
                 const std::string& params) override {
    calls.push_back({"warning", id, code, msg, params});
  }
  void OnError(const std::string& id, int code, const std::string& msg,
               const std::string& params) override {
    calls.push_back({"error", id, code, msg, params});
  }
  std::vector<Call> calls;
};

// The caller must keep the returned pointer: the dispatcher does not keep the listener alive, so
// dropping it ends delivery.
std::shared_ptr<Listener> Register() {
  auto l = std::make_shared<Listener>();
  AudioEventDispatcher::GetInstance()->AddCallback(l);
  return l;
}

TEST(AudioEvent, LocalEventMessageIsTagThenText) {
  auto l = Register();
  {
    morvik::AudioEventNotifyHelper n(kAudioLevelEvent, kAudioEventStartCustomCapture, kAudioTagEventLocal,
                                     nullptr);
    // The trailing space is expected in the delivered text, which shows that the message is not
    // trimmed.
    n.message << "AudioCustom: start custom capture" << " ";
  }
  ASSERT_EQ(l->calls.size(), 1u);
  EXPECT_EQ(l->calls[0].kind, "event");
  EXPECT_EQ(l->calls[0].id, "");
  EXPECT_EQ(l->calls[0].code, 10022);
  EXPECT_EQ(l->calls[0].msg, "audio|Event|local|AudioCustom: start custom capture ");
  EXPECT_EQ(l->calls[0].params, "");
}

TEST(AudioEvent, NullTagDefaultsAndRemoteUserFollowsTag) {
  auto l = Register();
  { morvik::AudioEventNotifyHelper n(kAudioLevelWarning, 1, nullptr, nullptr); }
  {
    morvik::AudioEventNotifyHelper n(kAudioLevelEvent, kAudioEventSetSoftwarePlayVolume, kAudioTagEventRemote,
                                     "user-7");
    // Numbers can be streamed like text: 80 ends up as [volume:80], after the tag and the user id.
    n.message << "RemoteStream: set software play volume [volume:" << 80 << "]";
  }
  {
    // An empty user id adds no part of its own: the text follows the tag directly.
    morvik::AudioEventNotifyHelper n(kAudioLevelError, kAudioErrorNoMicPermission, kAudioTagErrorLocal, "");
    n.message << "100% %s %n";  // text is never used as a format
  }
  ASSERT_EQ(l->calls.size(), 3u);
  EXPECT_EQ(l->calls[0].kind, "warning");
  // With no tag and no text, the fixed prefix is all that is left.
  EXPECT_EQ(l->calls[0].msg, "audio|");
  EXPECT_EQ(l->calls[1].id, "user-7");
  EXPECT_EQ(l->calls[1].msg, "audio|Event|remote|user-7|RemoteStream: set software play volume [volume:80]");
  EXPECT_EQ(l->calls[2].kind, "error");
  EXPECT_EQ(l->calls[2].code, -1317);
  EXPECT_EQ(l->calls[2].msg, "audio|Error|local|100% %s %n");
}

TEST(AudioEvent, LevelsOutsideZeroToTwoDeliverNothing) {
  auto l = Register();
  { morvik::AudioEventNotifyHelper n(3, 5, kAudioTagEventLocal, nullptr); }
  { morvik::AudioEventNotifyHelper n(-1, 5, kAudioTagEventLocal, nullptr); }
  // Both values lie just outside the range, one on each side, so each bound is tested.
  EXPECT_TRUE(l->calls.empty());
}

TEST(AudioEvent, ExpiredListenerIsNeverCalled) {
  auto live = Register();
  std::weak_ptr<Listener> gone;
  {
    auto l = Register();
    // A weak pointer does not keep the listener alive, so the test can later confirm that it is
    // really gone.
    gone = l;
  }
  { morvik::AudioEventNotifyHelper n(kAudioLevelEvent, 1, nullptr, nullptr); }
  EXPECT_TRUE(gone.expired());
  // The live listener still gets its one call, so an expired entry does not stop delivery to the
  // others.
  EXPECT_EQ(live->calls.size(), 1u);
}

TEST(AudioEvent, NoListenerIsHarmlessAndDispatcherIsOne) {
  AudioEventDispatcher* d = AudioEventDispatcher::GetInstance();
  { morvik::AudioEventNotifyHelper n(kAudioLevelEvent, 1, nullptr, "u"); }
  EXPECT_EQ(AudioEventDispatcher::GetInstance(), d);
}

TEST(AudioEventCodes, RegistryIsConsistent) {
  std::set<int> seen;
  for (size_t i = 0; i < kAudioEventCodeCount; ++i) {
    const AudioEventCodeInfo& c = kAudioEventCodes[i];
    // The insert reports false for a code seen before, so a duplicate in the table fails here and
    // is named.
    EXPECT_TRUE(seen.insert(c.code).second) << c.code;
    EXPECT_GE(c.level, kAudioLevelEvent);
    EXPECT_LE(c.level, kAudioLevelError);
    // A missing text ends the test at once, while the checks above let the loop go on to show more
    // bad entries.
    ASSERT_NE(c.text, nullptr);
    // Entries may have no tag, as 10009 below does, so null must be ruled out before the strings
    // are compared.
    if (c.tag != nullptr && c.level == kAudioLevelWarning) {
      EXPECT_STREQ(c.tag, kAudioTagWarningLocal) << c.code;
    }
  }
  ASSERT_NE(FindAudioEventCode(10050), nullptr);
  EXPECT_STREQ(FindAudioEventCode(10050)->text,
               "AudioDevice: restore audio session category failed\xEF\xBC\x88iOS\xEF\xBC\x89");
  EXPECT_EQ(FindAudioEventCode(10009)->tag, nullptr);
  EXPECT_STREQ(FindAudioEventCode(10008)->tag, "audio|Event|remote|");
  // A code that is not in the table gives null, so callers must check before using the result.
  EXPECT_EQ(FindAudioEventCode(10031), nullptr);
}

}  // namespace
}  // namespace zvmorvik::audio
