// The live-transcoding client against a loopback HTTPS service with
// scripted answers: parameter and user checks, the request URL (encoded
// values, no secrets in the log), the JSON bodies, answer handling, the
// retry policy (waits shortened through the wait policy), supersession,
// stops and the start held back until the room is entered.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/zvc_log.h"
#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "net/json/json.h"
#include "room/com/live_transcoding_adapter.h"
#include "room/log_lines.h"
#include "room/transcoding_service.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::ScriptedTranscodingService;
using kivo::test::WaitUntil;
using room_test::LogLines;
using Service = ScriptedTranscodingService;

// Turns each callback into one text such as "start(0,success)" and keeps starts and cancels in a
// single list, so a test can check their order relative to each other as well as their contents.
class Recorder : public REvuzTrancodingDelegate {
 public:
  void onTranscodingUpdated(int code, const std::string& msg) override { Add("start", code, msg); }
  void onCancelTranscoding(int code, const std::string& msg) override { Add("cancel", code, msg); }
  // Hands out a copy made under the lock, so a caller may index the result while further reports
  // are still being added.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Counts all reports since the recorder was made, not new ones: a caller that expects one more
  // passes the earlier count plus one. It polls through Calls(), so the lock is not held between
  // polls.
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Calls().size() >= n; }, std::chrono::seconds(20));
  }

 private:
  // Both callbacks end here, which keeps the text format and the locking in one place. The
  // expected strings in the tests depend on this exact format, with no space after the comma.
  void Add(const char* what, int code, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(what) + "(" + std::to_string(code) + "," + msg + ")");
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Builds a visible user. streamId and pureAudio keep their defaults, so a test that needs a named
// stream or an audio-only user sets them afterwards.
KIVOMixUserInternal User(const std::string& id, int z, int x = 0, int y = 0, int w = 100, int h = 100) {
  KIVOMixUserInternal u;
  u.userId = id;
  u.zOrder = z;
  u.x = x;
  u.y = y;
  u.width = w;
  u.height = h;
  return u;
}

// A configuration that passes the parameter check as long as the users do. bizId 7788 shows up
// again in the expected bodies, as the "7788_" prefix of stream ids and in the domain. streamId
// stays unset, so the output id is derived from the local user unless a test names one.
KIVOTranscodingConfigInternal Config(std::vector<KIVOMixUserInternal> users, int w = 640, int h = 360) {
  KIVOTranscodingConfigInternal c;
  c.mode = 1;
  c.appId = 1300;
  c.bizId = 7788;
  c.videoWidth = w;
  c.videoHeight = h;
  c.videoBitrate = 800;
  c.videoFramerate = 15;
  c.videoGOP = 2;
  c.audioSampleRate = 48000;
  c.audioBitrate = 64;
  c.audioChannels = 1;
  c.mixUsers = std::move(users);
  return c;
}

class LiveTranscodingTest : public ::testing::Test {
 protected:
  // The collected lines are process-wide, so they are cleared before the hook goes in, and the
  // hook is in place before the adapter exists. The signature "a+b/c=" holds three characters that
  // must be escaped in a URL. No room is entered here: each test chooses when to call Enter().
  void SetUp() override {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
    adapter_ = std::make_shared<LiveTranscodingAdapter>();
    recorder_ = std::make_shared<Recorder>();
    adapter_->setLiveTranscodingDelegate(recorder_);
    adapter_->updateUserInfo(1400, "a+b/c=", "alice");
    // Retry delays last a millisecond; answers are waited for in full.
    adapter_->setWaitPolicyForTesting([](LiveTranscodingAdapter::WaitKind kind, int ms) {
      return std::chrono::milliseconds(kind == LiveTranscodingAdapter::WaitKind::kRetryDelay ? 1 : ms);
    });
  }
  // The adapter is reset and released while the hook is still installed. The environment setting
  // and the CA file are process-wide, so they are put back for whichever test runs next.
  void TearDown() override {
    adapter_->resetInfo();
    adapter_.reset();
    zvf_log_set_hooker(nullptr);
    ZVGlobalEnvConfig::setGlobalEnv("default");
    kivo::net::HttpsClient::SetExtraCaFile("");
  }
  // The room id 4321 goes into the hashed stream ids. The second value contains "&" and "=", which
  // would split the query string if it were sent unescaped.
  void Enter() { adapter_->updateEnterRoomInfo("4321", "k&x=1"); }
  // Starts and waits for the one report.
  std::string StartAndWait(const KIVOTranscodingConfigInternal& config) {
    // Taken before the start, so that index `before` is this start's own report. That holds only
    // if no other report is due: a start that first cancels an old mix gets the cancel's report
    // here, and its test has to wait for both itself.
    const size_t before = recorder_->Calls().size();
    adapter_->setLiveMixTranscoding(config);
    // Returning a text instead of indexing past the end makes a missing report show up as an
    // ordinary mismatch in the caller's comparison.
    if (!recorder_->WaitFor(before + 1)) return "no report";
    return recorder_->Calls()[before];
  }
  // Parses the newest request only. With no request yet it returns a default value, so a test
  // should check the count first if that difference matters.
  json::Value LastBody() {
    const auto requests = service_.Requests();
    return requests.empty() ? json::Value() : json::Deserialize(requests.back().body);
  }

  // Declared first and therefore destroyed last, so the service outlives the adapter and the
  // recorder.
  Service service_;
  std::shared_ptr<LiveTranscodingAdapter> adapter_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(LiveTranscodingTest, InvalidParametersAreReportedWithoutARequest) {
  Enter();
  KIVOTranscodingConfigInternal no_app = Config({User("alice", 1)});
  no_app.appId = 0;
  EXPECT_EQ(StartAndWait(no_app), "start(-3324,setLiveMixTranscoding failure, param is invalid)");
  KIVOTranscodingConfigInternal no_users = Config({});
  EXPECT_EQ(StartAndWait(no_users), "start(-3324,setLiveMixTranscoding failure, param is invalid)");

  // The sixteen layers run from 1 to 16, distinct and within range, so the number of users is the
  // only thing left to refuse.
  std::vector<KIVOMixUserInternal> users;
  for (int i = 0; i < 16; ++i) users.push_back(User("u" + std::to_string(i), i + 1));
  EXPECT_EQ(StartAndWait(Config(users)), "start(-3324,mixUsersArray is invalid)");
  EXPECT_EQ(service_.Count(), 0u);
  // Each early failure leaves one task report (posted after the result).
  EXPECT_TRUE(WaitUntil([] { return LogLines::Count("LiveTranscodingOptResult") == 3; }));

  // Removing one user leaves 15, the largest count accepted here, and the same list then goes
  // through with a single post.
  users.pop_back();
  EXPECT_EQ(StartAndWait(Config(users)), "start(0,success)");
  ASSERT_EQ(service_.Count(), 1u);
  EXPECT_EQ(LastBody()["input_stream_list"].ToArray().size(), 16u);  // canvas + 15
}

// Compares the whole query apart from the random number, so an added, missing or reordered
// parameter fails the test too.
TEST_F(LiveTranscodingTest, UrlCarriesEncodedValuesAndNothingSecretIsLogged) {
  Enter();
  ASSERT_EQ(StartAndWait(Config({User("alice", 1)})), "start(0,success)");
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  const std::string& target = requests[0].target;
  const std::string prefix = "/v3/liveinterface/set_live_mix_transcoding?sdkappid=1400&random=";
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
  // The random number ends at the next "&". Cutting it out there allows its range to be checked
  // and the rest of the target to be compared exactly.
  const size_t amp = target.find('&', prefix.size());
  ASSERT_NE(amp, std::string::npos);
  const int random = std::stoi(target.substr(prefix.size(), amp - prefix.size()));
  EXPECT_GE(random, 0);
  EXPECT_LE(random, 9999);
  EXPECT_EQ(target.substr(amp), "&usersig=a%2Bb%2Fc%3D&parivMapKey=k%26x%3D1");
  // The signature is looked for in both its raw and its escaped form, and the name of the first
  // query parameter would give away a logged request URL.
  EXPECT_EQ(LogLines::Count("a+b/c="), 0);
  EXPECT_EQ(LogLines::Count("a%2Bb"), 0);
  EXPECT_EQ(LogLines::Count("sdkappid="), 0);
}

// The users are passed with layers 5, 2 and 9 and must come out as bob, alice, carol. The same
// request also covers the three kinds of input: a stream id given by the caller, one derived by
// hashing, and an audio-only user.
TEST_F(LiveTranscodingTest, MixBodyOrdersUsersByLayerAndSortsKeys) {
  Enter();
  // A stream id set by the caller is sent as it is, without the "7788_" prefix or the hash that
  // alice's id gets.
  KIVOMixUserInternal b = User("bob", 2, 10, 20, 30, 40);
  b.streamId = "bob-stream";
  KIVOMixUserInternal c = User("carol", 9);
  c.pureAudio = 1;
  c.x = -1;  // ignored for pure audio
  KIVOTranscodingConfigInternal config = Config({User("alice", 5), b, c});
  config.backgroundColor = 0x0A0B0C;
  config.mixExtraInfo = "extra";
  ASSERT_EQ(StartAndWait(config), "start(0,success)");
  const std::string text = service_.Requests().back().body;
  // Keys in ascending byte order, six-decimal numbers only where computed.
  const std::vector<std::string> keys = {"\"appid\":1300",       "\"domain\":\"7788.push.test\"", "\"event_id\":",
                                         "\"input_stream_list\":", "\"interface\":\"set_live_mix_transcoding\"",
                                         "\"mix_sei\":",          "\"output_param\":",            "\"path\":\"live\"",
                                         "\"session_id\":",       "\"timestamp\":",               "\"use_mix_crop_center\":1"};
  // Each search starts where the previous key was found, so a key that stands before its
  // predecessor counts as missing. This checks the order and not just the presence.
  size_t at = 0;
  for (const std::string& key : keys) {
    const size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  json::Value body = json::Deserialize(text);
  json::Array inputs = body["input_stream_list"].ToArray();
  ASSERT_EQ(inputs.size(), 4u);
  json::Value canvas = inputs[0];
  EXPECT_EQ(canvas["input_stream_id"].ToString(), "canvas1");
  EXPECT_EQ(canvas["layout_params"]["color"].ToString(), "0x0A0B0C");
  EXPECT_EQ(canvas["layout_params"]["input_type"].ToInt(), 3);
  const std::vector<std::string> ids = {"bob-stream", "", ""};
  const std::vector<int> layers = {2, 3, 4};
  // Layers follow the sorted position, not the zOrder passed in: with a canvas in front the users
  // get 2, 3 and 4, although their zOrder values were 2, 5 and 9.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(inputs[i]["layout_params"]["image_layer"].ToInt(), layers[i - 1]);
  EXPECT_EQ(inputs[1]["input_stream_id"].ToString(), "bob-stream");
  EXPECT_EQ(inputs[1]["layout_params"]["location_y"].ToInt(), 20);
  // alice: "<bizId>_" + MD5("4321_alice_main").
  EXPECT_EQ(inputs[2]["input_stream_id"].ToString(), "7788_7cb180dfe09a99f4d4f3ce6ce159cc62");
  // carol is audio only: her input gets type 4 and no position, and her region further down has no
  // "x" either. That is why her x of -1 does no harm.
  EXPECT_EQ(inputs[3]["layout_params"]["input_type"].ToInt(), 4);
  EXPECT_FALSE(inputs[3]["layout_params"].HasKey("location_x"));
  json::Value out = body["output_param"];
  EXPECT_EQ(out["output_stream_bitrate"].ToInt(), 800);
  EXPECT_EQ(out["output_sei"].ToString(), "extra");
  // Without a streamId in the configuration the output reuses the local user's own main stream id,
  // the same hash as alice's input, and its type is 0. A configured streamId gives type 1, as the
  // size test shows.
  EXPECT_EQ(out["output_stream_id"].ToString(), "7788_7cb180dfe09a99f4d4f3ce6ce159cc62");
  EXPECT_EQ(out["output_stream_type"].ToInt(), 0);
  // mix_sei is a JSON document stored as a string inside the body, so it has to be parsed a second
  // time.
  json::Value sei = json::Deserialize(body["mix_sei"].ToString());
  EXPECT_EQ(sei["canvas"]["w"].ToInt(), 640);
  json::Array regions = sei["regions"].ToArray();
  ASSERT_EQ(regions.size(), 3u);
  // The regions carry the renumbered zOrder, not the layer: bob's 2 becomes 1, alice's 5 becomes
  // 2, and carol, last in the order, keeps 9.
  EXPECT_EQ(regions[0]["zorder"].ToInt(), 1);
  EXPECT_EQ(regions[1]["zorder"].ToInt(), 2);
  EXPECT_EQ(regions[2]["zorder"].ToInt(), 9);
  EXPECT_EQ(regions[2]["uid"].ToString(), "carol");
  EXPECT_FALSE(regions[2].HasKey("x"));
  EXPECT_EQ(sei["ver"].ToString(), "1.0.0");
}

TEST_F(LiveTranscodingTest, OutputSizeAndBitrateRules) {
  Enter();
  struct Case {
    int w, h;
    std::string bitrate;  // the raw text after "output_stream_bitrate":, or "" for absent
    int canvas_w, canvas_h;
    int first_layer;
  };
  // Both expected bit rates equal 1.7 times the square root of the area: 1280 x 720 has the root
  // 960, giving 1632, and 16 x 100 has the root 40, giving 68. Only the size 0 x 0 stays as it is
  // and produces no canvas.
  const std::vector<Case> cases = {
      {1280, 720, "1632.000000", 1280, 720, 2},
      {0, 100, "68.000000", 16, 100, 2},  // raised to 16 x 100 first
      {0, 0, "", 0, 0, 1},
  };
  for (const Case& c : cases) {
    KIVOTranscodingConfigInternal config = Config({User("bob", 1)}, c.w, c.h);
    // Zero makes the adapter work out the bit rate; the 800 set by Config() would be sent
    // unchanged.
    config.videoBitrate = 0;
    config.streamId = "out-1";  // one output: no cancel between the cases
    ASSERT_EQ(StartAndWait(config), "start(0,success)");
    const std::string text = service_.Requests().back().body;
    // Looks at the raw text, because parsing would lose the six decimals that this test is about.
    const size_t at = text.find("\"output_stream_bitrate\":");
    if (c.bitrate.empty()) {
      EXPECT_EQ(at, std::string::npos) << text;
      EXPECT_EQ(text.find("output_stream_frame_rate"), std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos) << text;
      // The key with its quotes and colon is 24 characters long, so the value begins at that
      // offset.
      EXPECT_EQ(text.substr(at + 24, c.bitrate.size()), c.bitrate);
    }
    json::Value body = json::Deserialize(text);
    json::Array inputs = body["input_stream_list"].ToArray();
    // Without a canvas the first input is already bob, so there is no canvas size to compare.
    if (c.canvas_w) {
      EXPECT_EQ(inputs[0]["layout_params"]["image_width"].ToInt(), c.canvas_w);
      EXPECT_EQ(inputs[0]["layout_params"]["image_height"].ToInt(), c.canvas_h);
    }
    // bob is the only user and so the last input: layer 2 behind a canvas, layer 1 without one.
    EXPECT_EQ(inputs[inputs.size() - 1]["layout_params"]["image_layer"].ToInt(), c.first_layer);
    EXPECT_EQ(body["output_param"]["output_stream_type"].ToInt(), 1);
    EXPECT_EQ(body["session_id"].ToString(), config.streamId);
  }
}

TEST_F(LiveTranscodingTest, ServiceAnswersBecomeResults) {
  Enter();
  struct Case {
    std::string answer;
    std::string reported;
  };
  // A non-zero code is reported as -300000 minus its magnitude: 1001 becomes -301001 and -7
  // becomes -300007. The smallest int is passed on unchanged. With ErrorCode 0 the ErrorInfo text
  // is dropped, and a code given as a string counts as unreadable.
  const std::vector<Case> cases = {
      {"{\"code\":0,\"message\":\"success\"}", "start(0,success)"},
      {"{\"code\":1001,\"message\":\"bad stream\"}", "start(-301001,bad stream)"},
      {"{\"ErrorCode\":0,\"ErrorInfo\":\"x\"}", "start(0,)"},
      {"{\"ErrorCode\":-7,\"ErrorInfo\":\"seven\"}", "start(-300007,seven)"},
      {"{\"code\":-2147483648}", "start(-2147483648,)"},
      {"{\"code\":\"0\"}", "start(-3324,recv message can't parse)"},
      {"{\"other\":1}", ""},  // neither member: no report
  };
  for (const Case& c : cases) {
    service_.Script({Service::Answer(c.answer)});
    const size_t before = service_.Count();
    if (c.reported.empty()) {
      adapter_->setLiveMixTranscoding(Config({User("bob", 1)}));
      // The first post has to reach the service before the script is replaced, or it could be
      // given the answer meant for the second start.
      ASSERT_TRUE(service_.WaitForCount(before + 1));
      // The next start's report proves the first left none.
      service_.Script({Service::Answer("{\"code\":0}")});
      EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(0,success)");
      continue;
    }
    EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), c.reported) << c.answer;
    // One post for each answer: none of these is retried, not even the one whose code has the
    // wrong type.
    EXPECT_EQ(service_.Count(), before + 1) << c.answer;
  }
}

// The service count runs on through the test: 11 posts for the first start, 11 for the second and
// 2 for the third, 24 in total.
TEST_F(LiveTranscodingTest, UnreadableAnswersAreRetriedThenReported) {
  Enter();
  // The single scripted answer serves all eleven posts, the first one and ten retries. Only after
  // the last of them is the failure reported.
  service_.Script({Service::Answer("not json", 500)});
  EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(-3324,recv message can't parse)");
  EXPECT_EQ(service_.Count(), 11u);
  service_.Script({Service::Answer("")});
  EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(-3324,recv message nil)");
  EXPECT_EQ(service_.Count(), 22u);
  // A readable answer can ask for a retry as well: code -28 leads to a second post, and the
  // success that follows is the only thing reported.
  service_.Script({Service::Answer("{\"code\":-28}"), Service::Answer("{\"code\":0}")});
  EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(0,success)");
  EXPECT_EQ(service_.Count(), 24u);
}

// Codes -5, -4 and -3 are retried only while the request has a single input. The size 0 x 0
// matters here: it leaves out the canvas, which would otherwise be a second input beside bob. With
// carol added the same code is final after one post.
TEST_F(LiveTranscodingTest, SingleInputCodesAreRetriedOnlyForOneAudioInput) {
  Enter();
  for (int code : {-5, -4, -3}) {
    const std::string answer = "{\"code\":" + std::to_string(code) + "}";
    const std::string reported = "start(" + std::to_string(-300000 + code) + ",)";
    service_.Script({Service::Answer(answer)});
    size_t before = service_.Count();
    EXPECT_EQ(StartAndWait(Config({User("bob", 1)}, 0, 0)), reported);
    EXPECT_EQ(service_.Count() - before, 11u) << code;
    before = service_.Count();
    EXPECT_EQ(StartAndWait(Config({User("bob", 1), User("carol", 2)}, 0, 0)), reported);
    EXPECT_EQ(service_.Count() - before, 1u) << code;
  }
}

// The service accepts every post and never answers, so the waiting itself has to end each try.
TEST_F(LiveTranscodingTest, NoAnswerAtAllTimesOutAfterElevenPosts) {
  // Replaces the fixture's policy, which waits for answers in full; at that length eleven
  // unanswered posts would make the test very slow.
  adapter_->setWaitPolicyForTesting([](LiveTranscodingAdapter::WaitKind kind, int) {
    return std::chrono::milliseconds(kind == LiveTranscodingAdapter::WaitKind::kRetryDelay ? 1 : 30);
  });
  Enter();
  service_.Script({Service::Silence()});
  EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(-3322,http post time out)");
  // Waits for the count instead of reading it, because the report may arrive before the service
  // has registered the last post.
  EXPECT_TRUE(service_.WaitForCount(11));
  // One such line is written for each try. Unlike the early parameter failures, a time-out leaves
  // no task report in the log.
  EXPECT_EQ(LogLines::Count("startMixStream index: "), 11 + 0);
  EXPECT_EQ(LogLines::Count("LiveTranscodingOptResult"), 0);
}

TEST_F(LiveTranscodingTest, TransportFailureIsReportedAsTimeoutCode) {
  // Nothing listens on port 1 of loopback.
  ZVGlobalEnvConfig::setGlobalEnv("{\"kivo_env\":{\"live_transcoding\":{\"url\":\"https://127.0.0.1:1/v3/liveinterface/\"}}}");
  Enter();
  // A refused connection shares the code -3322 with a missing answer; only the message tells them
  // apart. The three escaped bytes are the UTF-8 form of a full-width comma.
  EXPECT_EQ(StartAndWait(Config({User("bob", 1)})), "start(-3322,http post return error\xEF\xBC\x8C retcode:1)");
}

// The first start is left waiting for an answer when the second one arrives. It then gives up
// without a retry and without a report, so the service sees two posts and the delegate a single
// result.
TEST_F(LiveTranscodingTest, SupersededStartGivesUpAtItsNextWakeUp) {
  Enter();
  service_.Script({Service::Silence(), Service::Answer("{\"code\":0}")});
  adapter_->setLiveMixTranscoding(Config({User("bob", 1)}));
  // Makes sure that the first start has taken the silent answer, which leaves the success for the
  // second.
  ASSERT_TRUE(service_.WaitForCount(1));
  EXPECT_EQ(StartAndWait(Config({User("carol", 1)})), "start(0,success)");
  EXPECT_EQ(service_.Count(), 2u);
  EXPECT_EQ(recorder_->Calls().size(), 1u);
  // Read without waiting: tasks run in order, so the first start has already given up by the time
  // the second reports.
  EXPECT_EQ(LogLines::Count("startMixStream index(1) != mixTaskIndex(2)"), 1);
}

TEST_F(LiveTranscodingTest, StopCancelsOnlyAnAcceptedMix) {
  Enter();
  adapter_->stopLiveMixTranscoding();
  // Tasks run in order: the start's report shows the stop left none.
  EXPECT_EQ(StartAndWait(Config({User("alice", 1)})), "start(0,success)");
  EXPECT_EQ(recorder_->Calls().size(), 1u);
  EXPECT_EQ(LogLines::Count("last_session_id == null"), 1);
  // The remembered session id is the output stream id, here derived from alice. It is what a later
  // stop sends to the service.
  const std::string session = adapter_->lastSessionIdForTesting();
  EXPECT_EQ(session, "7788_7cb180dfe09a99f4d4f3ce6ce159cc62");

  adapter_->stopLiveMixTranscoding();
  ASSERT_TRUE(recorder_->WaitFor(2));
  EXPECT_EQ(recorder_->Calls()[1], "cancel(0,success)");
  json::Value cancel = LastBody();
  EXPECT_EQ(cancel["session_id"].ToString(), session);
  EXPECT_EQ(cancel["output_param"]["output_stream_id"].ToString(), session);
  json::Array inputs = cancel["input_stream_list"].ToArray();
  ASSERT_EQ(inputs.size(), 1u);
  // A cancel still carries one input on layer 1, although nothing is left to mix.
  EXPECT_EQ(inputs[0]["layout_params"]["image_layer"].ToInt(), 1);
  // The id is forgotten after the cancel, so a further stop would find nothing to cancel.
  EXPECT_TRUE(adapter_->lastSessionIdForTesting().empty());
}

TEST_F(LiveTranscodingTest, NewOutputStreamCancelsTheOldMixFirst) {
  Enter();
  KIVOTranscodingConfigInternal first = Config({User("bob", 1)});
  first.streamId = "out-a";
  ASSERT_EQ(StartAndWait(first), "start(0,success)");
  // A copy that differs in streamId only, so nothing else can be the cause of the cancel.
  KIVOTranscodingConfigInternal second = first;
  second.streamId = "out-b";
  // The cancel's and the start's reports, in that order.
  adapter_->setLiveMixTranscoding(second);
  // Waits for three reports in total. StartAndWait would return the cancel's report as if it were
  // the start's.
  ASSERT_TRUE(recorder_->WaitFor(3));
  EXPECT_EQ(recorder_->Calls()[1], "cancel(0,success)");
  EXPECT_EQ(recorder_->Calls()[2], "start(0,success)");
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::Deserialize(requests[1].body)["session_id"].ToString(), "out-a");
  EXPECT_EQ(json::Deserialize(requests[2].body)["session_id"].ToString(), "out-b");
  EXPECT_EQ(adapter_->lastSessionIdForTesting(), "out-b");
}

TEST_F(LiveTranscodingTest, StartBeforeTheRoomIsSentOnEnter) {
  adapter_->setLiveMixTranscoding(Config({User("bob", 1)}));
  // The count of zero below means something only once the start has been processed and put aside,
  // so the test waits for that first.
  ASSERT_TRUE(WaitUntil([&] { return adapter_->pendingStartForTesting(); }));
  EXPECT_EQ(service_.Count(), 0u);
  Enter();
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(recorder_->Calls()[0], "start(0,success)");
  EXPECT_EQ(service_.Count(), 1u);
}

TEST(LiveTranscodingRules, MixUserCheckAndOrder) {
  struct Case {
    std::vector<KIVOMixUserInternal> users;
    int result;
  };
  KIVOMixUserInternal audio = User("", 3);
  audio.pureAudio = 1;  // not looked at: empty id and a repeated zOrder pass
  // The accepted zOrder range is 0 to 16 with both ends included: 16 and 0 pass together, while -1
  // and 17 fail. An empty list, an empty id and a layer used twice are refused as well.
  const std::vector<Case> cases = {
      {{}, -1},
      {{User("", 1)}, -1},
      {{User("a", -1)}, -1},
      {{User("a", 17)}, -1},
      {{User("a", 16), User("b", 0)}, 0},
      {{User("a", 3), User("b", 3)}, -1},
      {{User("a", 3), audio}, 0},
  };
  for (const Case& c : cases) {
    // The check sorts and renumbers the list it is given, so it works on a copy of the constant
    // case.
    auto users = c.users;
    EXPECT_EQ(LiveTranscodingAdapter::CheckMixUserParam(users), c.result) << c.users.size();
  }
  // Sorting gives b, a, c; their layers 2 and 5 become 1 and 2, while the last one keeps its 9. A
  // list of one user is therefore left unchanged, as the 7 below shows.
  std::vector<KIVOMixUserInternal> users = {User("a", 5), User("b", 2), User("c", 9)};
  ASSERT_EQ(LiveTranscodingAdapter::CheckMixUserParam(users), 0);
  EXPECT_EQ(users[0].userId, "b");
  EXPECT_EQ(users[1].userId, "a");
  EXPECT_EQ(users[2].userId, "c");
  EXPECT_EQ(users[0].zOrder, 1);
  EXPECT_EQ(users[1].zOrder, 2);
  EXPECT_EQ(users[2].zOrder, 9);
  std::vector<KIVOMixUserInternal> one = {User("a", 7)};
  ASSERT_EQ(LiveTranscodingAdapter::CheckMixUserParam(one), 0);
  EXPECT_EQ(one[0].zOrder, 7);
}

TEST(LiveTranscodingRules, RetryDecisionAndDelays) {
  struct Case {
    int code;
    std::string body;
    int kind;
    bool single;
    bool retry;
  };
  // A non-zero transport code means a retry even if the body reports success, and so does an empty
  // or unparsable body. Code -4 depends on the single-input flag, while 0 and 1001 are final even
  // with it set.
  const std::vector<Case> cases = {
      {1, "{\"code\":0}", 2, false, true},      {0, "", 2, false, true},
      {0, "<html>", 3, false, true},            {0, "{\"code\":-10017}", 2, false, true},
      {0, "{\"ErrorCode\":-505}", 2, false, true}, {0, "{\"code\":-505}", 3, false, false},
      {0, "{\"code\":-4}", 2, true, true},      {0, "{\"code\":-4}", 2, false, false},
      {0, "{\"code\":0}", 2, true, false},      {0, "{\"code\":1001}", 2, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiveTranscodingAdapter::isRetryRequest(c.code, c.body, c.kind, c.single), c.retry) << c.body;
  }
  // Three waits of one second, three of two, then five seconds each. Indexes 0 to 9 add up to 29
  // seconds, which the fixture's wait policy cuts to one millisecond a step.
  const int expected[] = {1000, 1000, 1000, 2000, 2000, 2000, 5000, 5000, 5000, 5000, 5000, 5000};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(LiveTranscodingAdapter::getDelayTime(k), expected[k]) << k;
  // Letters and "~._-" stay as they are, and a space becomes %20 rather than a plus sign.
  EXPECT_EQ(LiveTranscodingAdapter::PercentEncode("a+b/c= ~._-"), "a%2Bb%2Fc%3D%20~._-");
  EXPECT_EQ(KivoFormatString("%d_%s", 7, "x"), "7_x");
}

}  // namespace
}  // namespace zvmorvik
