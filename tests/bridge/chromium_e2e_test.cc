// A real page in headless Chromium enters a voice room on the local room
// service through PlenarManager, with room_peer as the other party playing a
// 600 Hz tone: the page and the host hear about the room, the page's client
// hears the tone, the peer hears the page's microphone (speech) and sees
// the page's mute, a refused enter never
// reaches the service, a cross-origin frame cannot drive the room unless the
// host allow-lists it, the page
// leaves, and the viewer log holds every kind of line but never the
// signature.
#include <gtest/gtest.h>

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_test_util.h"
#include "bridge/chromium_test_browser.h"
#include "bridge/page_server.h"
#include "bridge/plenar_log.h"
#include "bridge/plenar_manager.h"
#include "e2e/cloud_room_fixture.h"
#include "e2e/room_peer_process.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using bridge::PlenarLog;
using bridge::PlenarManager;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(20);
constexpr uint32_t kEnterCommand = 0x2001;
// A user id a page must get back unchanged: quote, backslash, slash, line
// feed and U+2028.
const std::string kPeerId = "peer\"\\/\n\xE2\x80\xA8";
const std::string kLogKey = "e2ePlenarLogKey0";
const std::string kLogIV = "e2ePlenarLogIV00";

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The host: every delivery as a text, and whether it came on the main queue.
class RecordingHost : public bridge::PlenarStateDelegate {
 public:
  struct Entry {
    std::string text;
    bool onMainQueue;
  };
  void onEnterRoom(int64_t result) override { Add("onEnterRoom(" + std::to_string(result) + ")"); }
  void onExitRoom(int64_t reason) override { Add("onExitRoom(" + std::to_string(reason) + ")"); }
  void onError(int64_t code, const std::string&, const std::optional<Json::Value>&) override {
    Add("onError(" + std::to_string(code) + ")");
  }
  void onRemoteUserEnterRoom(const std::string& id) override { Add("onRemoteUserEnterRoom(" + id + ")"); }
  void onRemoteUserLeaveRoom(const std::string& id, int64_t) override {
    Add("onRemoteUserLeaveRoom(" + id + ")");
  }
  void onFirstAudioFrame(const std::string& id) override { Add("onFirstAudioFrame(" + id + ")"); }
  void onExitVR() override { Add("onExitVR()"); }
  void onNetworkQuality(const std::string& id, int64_t q) override {
    Add("onNetworkQuality(" + id + "," + std::to_string(q) + ")");
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t Count(const std::string& prefix) {
    auto all = Entries();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
      return e.text.rfind(prefix, 0) == 0;
    }));
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.text);
    return out;
  }

 private:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({std::move(text), platform::IsMainThread()});
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class BridgeChromiumE2ETest : public CloudRoomFixture {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_BROWSER(view_);
    CloudRoomFixture::SetUp();
    ASSERT_TRUE(platform::VirtualAudioHardware::Instance().SetSpeakerWav(speakerPath()));
    // The page's microphone speaks (a steady tone would be taken for noise
    // by the noise suppressor a voice room runs).
    pageSpeech_ = LoadSpeech(48000);
    const std::string micPath = dir_.path() + "/page_mic.wav";
    ASSERT_TRUE(WriteWav(micPath, pageSpeech_, 48000, 1));
    ASSERT_EQ(platform::VirtualAudioHardware::Instance().SetMicrophoneWav(micPath, platform::MicEndMode::kLoop), 0);
    ASSERT_TRUE(pages_.ok() && frames_.ok());
    ASSERT_TRUE(view_->Navigate(pages_.url("/viewer.html?frame=" + frames_.url("/frame.html")),
                                kDeadline))
        << "see " << view_->logPath();
    ASSERT_TRUE(WaitUntil([&] { return Eval("window.__frameLoaded") == Json::Value(true); }, kDeadline));
    errorsBefore_ = view_->PageErrors().size();
    console_.Install(PlenarLog::shared());
  }
  void TearDown() override {
    PlenarManager::shared().destroyViewer();
    ConsoleCapture::Uninstall(PlenarLog::shared());
    PlenarLog::shared().setCipher(PlenarLog::kDefaultKey, PlenarLog::kDefaultIV);
    if (view_) CloudRoomFixture::TearDown();
  }

  Json::Value Eval(const std::string& expression) {
    return view_->Evaluate(expression).value_or(Json::Value("<no value>"));
  }
  // Waits until `expression` is true in the page.
  bool PageHolds(const std::string& expression, milliseconds deadline = kDeadline) {
    return WaitUntil([&] { return Eval(expression) == Json::Value(true); }, deadline);
  }
  std::string Calls() { return JsonText(Eval("window.__calls")); }
  std::string speakerPath() const { return dir_.path() + "/page_speaker.wav"; }
  std::string peerHeardPath() const { return dir_.path() + "/peer_heard.wav"; }
  bool Lists(const std::string& user) {
    for (const auto& m : room().members(room().groupIdForText("1001")))
      if (m.user_id == user) return true;
    return false;
  }

  std::shared_ptr<ChromiumWebView> view_;
  PageServer pages_{ExclusiveLoopbackAddress(), KIVO_BRIDGE_PAGE_DIR};
  PageServer frames_{ExclusiveLoopbackAddress(), KIVO_BRIDGE_PAGE_DIR};
  ConsoleCapture console_;
  size_t errorsBefore_ = 0;
  Pcm pageSpeech_;
};

TEST_F(BridgeChromiumE2ETest, PageEntersHearsMutesLeavesAndIsLogged) {
  auto host = std::make_shared<RecordingHost>();
  PlenarLog::shared().setCipher(kLogKey, kLogIV);
  PlenarManager::shared().setViewerStateDelegate(host);
  PlenarManager::shared().openViewer(view_);
  ASSERT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar"), Json::Value("object"));

  const std::string peerLiteral = JsonText(Json::Value(kPeerId));
  RoomPeerProcess peer(KIVO_ROOM_PEER,
                       {"--str-room", "1001", "--user-json", peerLiteral, "--scene", "2",
                        "--env-file", envFile(), "--data-root", dir_.path() + "/peer",
                        "--mic-tone", "600", "--ans", "0", "--audio-before-enter", "1",
                        "--speaker-wav", peerHeardPath()},
                       dir_.path() + "/peer.log");
  ASSERT_TRUE(peer.Running());
  ASSERT_TRUE(peer.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  ASSERT_EQ(peer.Find({"\"event\":\"onEnterRoom\"", "\"result\":-"}), -1) << "the peer was refused";

  // 1. The page enters; it and the host hear about the room.
  ASSERT_EQ(Eval("plenarPost({action:'enterRoom',params:{sdkAppId:' 1400000001 ',userId:42,"
                 "roomId:'1001',userSig:'sig-abcdefgh'}})"),
            Json::Value(true));
  ASSERT_TRUE(PageHolds("callsNamed('onEnterRoom').some(a => a[0] >= 0)")) << Calls();
  ASSERT_TRUE(PageHolds("callsNamed('onRemoteUserEnterRoom').some(a => a[0] === " + peerLiteral + ")"))
      << Calls();
  ASSERT_TRUE(PageHolds("callsNamed('onFirstAudioFrame').some(a => a[0] === " + peerLiteral + ")"))
      << Calls();
  EXPECT_TRUE(Lists("42"));
  // Quality reports under the entered id, about every 2 s.
  ASSERT_TRUE(PageHolds("callsNamed('onNetworkQuality').filter(a => a[0] === '42').length >= 3",
                        seconds(20)))
      << Calls();
  const Json::Value quality = Eval(
      "window.__calls.filter(c => c.name === 'onNetworkQuality' && c.args[0] === '42')"
      ".map(c => [c.args[1], c.at])");
  ASSERT_GE(quality.size(), 3u);
  for (Json::ArrayIndex i = 0; i < quality.size(); ++i) {
    // The first report fires as the room is entered and may come before
    // the first grade exists (0, unknown); every later one is graded.
    const int q = quality[i][0].asInt();
    EXPECT_TRUE(q >= (i == 0 ? 0 : 1) && q <= 6) << "report " << i << ": " << q;
    if (i > 0) {
      const double gap = quality[i][1].asDouble() - quality[i - 1][1].asDouble();
      EXPECT_GT(gap, 1000.0);
      EXPECT_LT(gap, 4000.0);
    }
  }
  // The host got the same, on the main queue; the local report has no id.
  EXPECT_EQ(host->Count("onEnterRoom("), 1u);
  EXPECT_EQ(host->Count("onEnterRoom(-"), 0u) << ::testing::PrintToString(host->Texts());
  EXPECT_EQ(host->Count("onRemoteUserEnterRoom(" + kPeerId + ")"), 1u);
  EXPECT_EQ(host->Count("onFirstAudioFrame(" + kPeerId + ")"), 1u);
  EXPECT_GE(host->Count("onNetworkQuality(,"), 3u);
  for (const auto& e : host->Entries()) EXPECT_TRUE(e.onMainQueue) << e.text;

  // 2. Mute: the peer sees the page's audio go.
  ASSERT_EQ(Eval("plenarPost({action:'muteLocalAudio',params:{mute:true}})"), Json::Value(true));
  EXPECT_TRUE(peer.WaitFor({"\"event\":\"onUserAudioAvailable\"", "\"userId\":\"42\"",
                            "\"available\":false"},
                           kDeadline));
  ASSERT_EQ(Eval("plenarPost({action:'setAudioRoute',params:{route:1}})"), Json::Value(true));

  // 3. A blank room id is refused before the room object sees it.
  const uint64_t entersBefore = room().counters(kEnterCommand).received;
  ASSERT_EQ(Eval("plenarPost({action:'enterRoom',params:{sdkAppId:' 1400000001 ',userId:42,"
                 "roomId:'   ',userSig:'sig-abcdefgh'}})"),
            Json::Value(true));
  ASSERT_TRUE(PageHolds("callsNamed('onEnterRoom').some(a => a[0] === -900001)")) << Calls();
  EXPECT_TRUE(WaitUntil([&] { return host->Count("onEnterRoom(-900001)") == 1; }, kDeadline));
  EXPECT_EQ(room().counters(kEnterCommand).received, entersBefore);

  // 4. A frame of another origin posts an enter: refused, no host call.
  const size_t hostEnters = host->Count("onEnterRoom(");
  ASSERT_EQ(Eval("framePost({action:'enterRoom',params:{sdkAppId:'1400000001',userId:'intruder',"
                 "roomId:'1001',userSig:'sig-abcdefgh'}})"),
            Json::Value(true));
  ASSERT_TRUE(PageHolds("window.__frameResults.some(r => r.posted === true)"));
  EXPECT_TRUE(WaitUntil([&] { return !console_.Matching("rejected message from frame").empty(); },
                        kDeadline))
      << console_.All();
  EXPECT_NE(console_.Matching("rejected message from frame")[0].find("[Web->SDK]"), std::string::npos);
  EXPECT_EQ(host->Count("onEnterRoom("), hostEnters);
  EXPECT_EQ(room().counters(kEnterCommand).received, entersBefore);
  EXPECT_FALSE(Lists("intruder"));
  // Only the host's allow-list lets such a frame through.
  ASSERT_EQ(Eval("framePost({action:'onExitVr'})"), Json::Value(true));
  ASSERT_TRUE(PageHolds("window.__frameResults.filter(r => r.posted === true).length === 2"));
  EXPECT_TRUE(WaitUntil([&] { return console_.Matching("rejected message from frame").size() == 2; },
                        kDeadline));
  EXPECT_EQ(host->Count("onExitVR()"), 0u);
  PlenarManager::shared().setAllowedOrigins({ExclusiveLoopbackAddress()});
  ASSERT_EQ(Eval("framePost({action:'onExitVr'})"), Json::Value(true));
  EXPECT_TRUE(WaitUntil([&] { return host->Count("onExitVR()") == 1; }, kDeadline));
  PlenarManager::shared().setAllowedOrigins({});

  // 5. The page leaves: the host at once, then the room's own report.
  const size_t exitsBefore = host->Count("onExitRoom(");
  ASSERT_EQ(Eval("plenarPost({action:'exitRoom'})"), Json::Value(true));
  ASSERT_TRUE(WaitUntil([&] { return host->Count("onExitRoom(0)") >= exitsBefore + 2; }, kDeadline))
      << ::testing::PrintToString(host->Texts());
  ASSERT_TRUE(PageHolds("callsNamed('onExitRoom').some(a => a[0] === 0)")) << Calls();
  EXPECT_TRUE(WaitUntil([&] { return !Lists("42"); }, kDeadline));
  EXPECT_TRUE(peer.WaitFor({"\"event\":\"onRemoteUserLeaveRoom\"", "\"userId\":\"42\""}, kDeadline));

  // 6. Closing the viewer takes the handler out of the page.
  PlenarManager::shared().destroyViewer();
  EXPECT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar"), Json::Value("undefined"));
  const auto errors = view_->PageErrors();
  EXPECT_EQ(errors.size(), errorsBefore_) << ::testing::PrintToString(errors);

  // What the page's client heard: the peer's tone, clean.
  peer.Send("quit");
  EXPECT_TRUE(peer.WaitExit(kDeadline));
  platform::VirtualAudioHardware::Instance().Close();
  Pcm pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(ReadWav(speakerPath(), &pcm, &rate, &channels));
  const Pcm left = TakeChannel(pcm, channels, 0);
  // In 100 ms windows (a jitter-buffer stretch or a concealed packet
  // spoils only the window it falls in, and a loaded machine makes many):
  // at least 2 s audible, the 600 Hz tone dominant throughout and clean
  // (600 Hz within 30 Hz, THD+N under -20 dB) in a third of the windows at
  // least.
  const ToneWindows tone = CountToneWindows(left, rate, 600.0);
  const int audible = tone.audible, clean = tone.clean;
  EXPECT_GE(audible, 20) << "100 ms windows of audible playout";
  EXPECT_GE(clean * 3, audible) << clean << " of " << audible << " windows clean";
  EXPECT_NEAR(DominantFrequency(left.data(), left.size(), rate), 600.0, 10.0);

  // What the peer heard: the page's microphone (looped speech) from the
  // page's enter until its mute, several seconds apart. A stretch of it
  // must match the speech somewhere in the loop.
  Pcm heard;
  ASSERT_TRUE(ReadWav(peerHeardPath(), &heard, &rate, &channels));
  const Pcm heardLeft = TakeChannel(heard, channels, 0);
  const size_t window = static_cast<size_t>(rate) / 10;
  int speechWindows = 0;
  size_t onset = heardLeft.size();
  for (size_t at = 0; at + window <= heardLeft.size(); at += window) {
    if (RmsDbfs(heardLeft.data() + at, window) < -45.0) continue;
    ++speechWindows;
    onset = std::min(onset, at);
  }
  EXPECT_GE(speechWindows, 20) << "100 ms windows of the page's speech at the peer";
  // Each second from the third on is placed in the loop on its own (the
  // receiver may stretch or shrink its buffer between them); the loudness
  // contour survives the codec, noise suppression and gain control where
  // the waveform may not. The first two seconds after the onset are the
  // start-up (the receiver's buffer still grows, the gain control still
  // settles) and are left out, so the one miss of four allowed stays for
  // a pause or a stretch.
  Pcm loop2 = pageSpeech_;
  loop2.insert(loop2.end(), pageSpeech_.begin(), pageSpeech_.end());
  const size_t second = static_cast<size_t>(rate);
  std::vector<double> contours;
  for (size_t from = onset + 2 * second; from + second <= heardLeft.size() && contours.size() < 4;
       from += second) {
    if (RmsDbfs(heardLeft.data() + from, second) < -45.0) break;  // the mute
    const int lag = FindDelay(heardLeft.data() + from, second, loop2.data(), loop2.size(),
                              static_cast<int>(pageSpeech_.size()));
    contours.push_back(EnvelopeCorrelation(loop2.data() + lag, second, heardLeft.data() + from, second, window / 5));
  }
  ASSERT_GE(contours.size(), 2u) << "seconds of the page's speech at the peer";
  EXPECT_GE(std::count_if(contours.begin(), contours.end(), [](double c) { return c >= 0.8; }) + 1,
            static_cast<long>(contours.size()))
      << ::testing::PrintToString(contours);

  // The viewer log: every line deciphers with the configured key, each kind
  // of line is there, and the signature is only ever shown as its length.
  const std::string logDir = PlenarLog::shared().directoryForTesting();
  std::vector<std::string> plain;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    for (const std::string& line : ReadLines(entry.path().string())) {
      auto text = DecipherLine(line, kLogKey, kLogIV);
      ASSERT_TRUE(text.has_value()) << entry.path() << ": a line that does not decipher";
      plain.push_back(*text);
    }
  }
  ASSERT_FALSE(plain.empty());
  for (const char* tag : {"[API]", "[Web->SDK]", "[SDK->Web]", "[RTC]", "[RTC-CB]", "[SDK->App]"}) {
    EXPECT_TRUE(std::any_of(plain.begin(), plain.end(),
                            [&](const std::string& l) { return l.find(tag) != std::string::npos; }))
        << tag;
  }
  bool lengthShown = false;
  bool routeLogged = false;
  for (const auto& line : plain) {
    EXPECT_EQ(line.find("sig-abcdefgh"), std::string::npos) << line;
    lengthShown = lengthShown || line.find("<len:12>") != std::string::npos;
    routeLogged = routeLogged || line.find("setAudioRoute=1") != std::string::npos;
  }
  EXPECT_TRUE(lengthShown);
  EXPECT_TRUE(routeLogged);
}

}  // namespace
}  // namespace kivo::test
