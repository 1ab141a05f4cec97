// The page channel: what reaches the delegate for each page message, what
// the log shows of it, who may post, and the page calls it runs.
#include "bridge/plenar_web_message_handler.h"

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_test_util.h"
#include "bridge/fake_web_view.h"
#include "bridge/plenar_log.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::bridge {
namespace {

using test::FakeWebView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Bodies made here reach the handler as parsed values. To test the handler's own parsing, cases
// pass Json::Value(text) instead. Malformed text fails the test without stopping it.
Json::Value FromJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Writes each call as one text, e.g. "route=1" or "enter {...}".
class RecordingDelegate : public PlenarWebMessageHandlerDelegate {
 public:
  void messageHandlerDidReceiveEnterRoom(PlenarWebMessageHandler&, const Json::Value& params) override {
    // An empty indentation makes JsonCpp write everything on one line, so the recorded call can be
    // compared as plain text.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    calls.push_back("enter " + Json::writeString(b, params));
    // Kept as a value too, so a test can read single fields, such as the signature, as the
    // delegate received them.
    enterParams = params;
  }
  void messageHandlerDidReceiveExitRoom(PlenarWebMessageHandler&) override { calls.push_back("exit"); }
  void messageHandlerDidReceiveExitVR(PlenarWebMessageHandler&) override { calls.push_back("exitVR"); }
  void messageHandlerDidReceiveMuteLocalAudio(PlenarWebMessageHandler&, bool mute) override {
    calls.push_back(mute ? "mute=true" : "mute=false");
  }
  void messageHandlerDidReceiveSetAudioRoute(PlenarWebMessageHandler&, int64_t route) override {
    calls.push_back("route=" + std::to_string(route));
  }
  std::vector<std::string> calls;  // main queue only
  Json::Value enterParams;
};

// Drives the handler on its own, with a recording delegate where the manager would be. The handler
// is made, configured and unregistered on the main queue throughout.
class PlenarWebMessageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the handler exists, because registering already writes a line that the
    // first test counts.
    console_.Install(PlenarLog::shared());
    web_ = FakeWebView::Create();
    platform::DispatchQueue::Main().SyncRun([&] {
      handler_ = PlenarWebMessageHandler::init(web_);
      handler_->setDelegate(delegate_);
    });
  }
  void TearDown() override {
    // The log outlives this fixture, so it must let go of console_ before the members are
    // destroyed.
    test::ConsoleCapture::Uninstall(PlenarLog::shared());
    PlenarLog::shared().teardown();
  }
  // Every line logged so far, once written.
  std::vector<std::string> Logged() {
    (void)PlenarLog::shared().openFilePathForTesting();
    return console_.Lines();
  }
  std::vector<std::string> Logged(std::string_view text) {
    (void)PlenarLog::shared().openFilePathForTesting();
    return console_.Matching(text);
  }
  // Forgets every line logged so far (once written).
  void ClearLog() {
    (void)PlenarLog::shared().openFilePathForTesting();
    console_.Clear();
  }
  // True means that a handler was found under the name; a message the handler rejects still gives
  // true.
  bool PostBody(const Json::Value& body) { return web_->Post("Plenar", body); }

  test::ConsoleCapture console_;
  std::shared_ptr<FakeWebView> web_;
  // The handler does not keep its delegate alive, so this pointer has to last as long as a test
  // expects calls.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<PlenarWebMessageHandler> handler_;
};

// Covers both ends of the registration, then a second removal after the view is released.
TEST_F(PlenarWebMessageHandlerTest, RegistersAndRemovesItselfUnderPlenar) {
  EXPECT_TRUE(web_->HasHandler("Plenar"));
  EXPECT_EQ(1u, Logged("[API] registerScriptMessageHandler: Plenar\n").size());
  platform::DispatchQueue::Main().SyncRun([&] { handler_->unregister(); });
  EXPECT_FALSE(web_->HasHandler("Plenar"));
  // With the handler removed the view finds nobody under the name, so the post itself reports
  // false.
  EXPECT_FALSE(web_->Post("Plenar", FromJson(R"({"action":"exitRoom"})")));
  EXPECT_EQ(1u, Logged("[API] removeScriptMessageHandler: Plenar\n").size());

  // With the view gone there is nothing to remove from, but the line stays.
  web_.reset();
  platform::DispatchQueue::Main().SyncRun([&] { handler_->unregister(); });
  // The count includes the line of the first removal; the second one is logged even though there
  // is no view.
  EXPECT_EQ(2u, Logged("[API] removeScriptMessageHandler: Plenar\n").size());
}

// A body may be an object or the JSON text of one, and so may its params. A bad body stops the
// message, while bad params merely turn into an empty object.
TEST_F(PlenarWebMessageHandlerTest, BodiesAndActionsReachTheDelegateOrAreLogged) {
  struct Case {
    const char* what;
    Json::Value body;
    std::vector<std::string> calls;
    std::string logged;  // a line that must appear
  };
  // An action that is missing or not text makes the whole body invalid, and so does anything after
  // the JSON text. With params [1,2] the delegate still gets "enter {}". Names are matched by
  // exact case, so ExitRoom is unknown.
  const std::vector<Case> cases = {
      {"object", FromJson(R"({"action":"exitRoom"})"), {"exit"}, "action=exitRoom params={}"},
      {"JSON text of the same object", Json::Value(R"({"action":"exitRoom"})"), {"exit"},
       "action=exitRoom params={}"},
      {"exit VR", FromJson(R"({"action":"onExitVr"})"), {"exitVR"}, "action=onExitVr"},
      {"params as JSON text", FromJson(R"({"action":"enterRoom","params":"{\"userId\":\"u1\"}"})"),
       {R"(enter {"userId":"u1"})"}, R"(params={"userId":"u1"})"},
      {"params of another kind", FromJson(R"({"action":"enterRoom","params":[1,2]})"), {"enter {}"},
       "params={}"},
      {"params text that is no object", FromJson(R"({"action":"enterRoom","params":"[1]"})"),
       {"enter {}"}, "params={}"},
      {"array text", Json::Value("[1,2]"), {}, "invalid message body: [1,2]"},
      {"number", Json::Value(5), {}, "invalid message body: 5"},
      {"empty object", Json::Value(Json::objectValue), {}, "invalid message body: {}"},
      {"no action", FromJson(R"({"params":{}})"), {}, "invalid message body: "},
      {"action not text", FromJson(R"({"action":7})"), {}, "invalid message body: "},
      {"text that is no JSON", Json::Value("exitRoom"), {}, "invalid message body: exitRoom"},
      {"trailing text", Json::Value(R"({"action":"exitRoom"} x)"), {}, "invalid message body: "},
      {"case matters", FromJson(R"({"action":"ExitRoom"})"), {}, "unknown action: ExitRoom"},
      {"unknown", FromJson(R"({"action":"dance"})"), {}, "unknown action: dance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one handler, so calls and log are emptied to make each row stand alone.
    delegate_->calls.clear();
    ClearLog();
    ASSERT_TRUE(PostBody(c.body));
    EXPECT_EQ(c.calls, delegate_->calls);
    // Exactly one line may contain the text, so a message that is handled or reported twice fails
    // here.
    EXPECT_THAT(Logged(c.logged), ::testing::SizeIs(1));
    // Every message gets its received line first.
    ASSERT_FALSE(Logged().empty());
    EXPECT_THAT(Logged()[0], HasSubstr("[Web->SDK] scriptMessage name=Plenar forBridge=true"));
  }
}

// Only the name decides this: the body is a valid exit, yet it goes no further than the received
// line.
TEST_F(PlenarWebMessageHandlerTest, MessageUnderAnotherNameIsOnlyLogged) {
  // The same handler object is registered under a second name, next to the one it registered
  // itself.
  web_->addScriptMessageHandler(handler_, "Other");
  ASSERT_TRUE(web_->Post("Other", FromJson(R"({"action":"exitRoom"})")));
  EXPECT_THAT(delegate_->calls, IsEmpty());
  const auto lines = Logged();
  ASSERT_EQ(1u, Logged("scriptMessage").size());
  // The origin is written as scheme, two slashes, host and port, with no colon after the scheme.
  EXPECT_THAT(Logged("scriptMessage")[0],
              HasSubstr("scriptMessage name=Other forBridge=false WKWebView(fake-view-1) "
                        "mainFrame=true url=https://app.example:443/viewer.html "
                        "securityOrigin=https//app.example:443 body={\"action\":\"exitRoom\"}"));
  // No action line, so the body was not taken apart as a command.
  EXPECT_THAT(Logged("action="), IsEmpty());
}

// Calls the formatter with a message filled in by hand, since a message posted through the view
// always carries a view and a URL here.
TEST_F(PlenarWebMessageHandlerTest, ReceivedLineShowsMissingViewAndUrl) {
  platform::ScriptMessage message;
  message.name = "Plenar";
  message.body = FromJson(R"({"action":"nothing"})");
  // The view, the URL and the origin are left at their defaults, which print as nil, (nil) and
  // //:0, an empty scheme and host with port 0.
  message.frameInfo.isMainFrame = true;
  EXPECT_EQ(
      "scriptMessage name=Plenar forBridge=true webView=nil mainFrame=true url=(nil) "
      "securityOrigin=//:0 body={\"action\":\"nothing\"}",
      PlenarWebMessageHandler::scriptMessageReceivedLogMessage(message));
}

// Whatever cannot be read as a whole number becomes 0, so the delegate is called in every row.
TEST_F(PlenarWebMessageHandlerTest, RouteValues) {
  struct Case {
    const char* params;  // JSON of the params object
    int64_t route;
  };
  // Numbers lose their fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. Text must be an
  // optional sign and digits with no blanks: "+1" gives 1 but " 1" gives 0. The largest 64-bit
  // value is kept, and one more falls to 0 instead of wrapping.
  const std::vector<Case> cases = {
      {R"({})", 0},           {R"({"route":null})", 0},  {R"({"route":"abc"})", 0},
      {R"({"route":" 1"})", 0}, {R"({"route":"1 "})", 0}, {R"({"route":"+1"})", 1},
      {R"({"route":"-3"})", -3}, {R"({"route":1})", 1},  {R"({"route":2.9})", 2},
      {R"({"route":-2.9})", -2}, {R"({"route":true})", 1}, {R"({"route":[1]})", 0},
      {R"({"route":"+"})", 0},  {R"({"route":""})", 0},
      {R"({"route":"9223372036854775807"})", 9223372036854775807LL},
      {R"({"route":"9223372036854775808"})", 0},  // does not fit
      {R"({"route":1e300})", 0},                  // does not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    delegate_->calls.clear();
    Json::Value body(Json::objectValue);
    body["action"] = "setAudioRoute";
    body["params"] = FromJson(c.params);
    ASSERT_TRUE(PostBody(body));
    // The handler does not limit the range: -3 is passed on as it is.
    EXPECT_THAT(delegate_->calls, ElementsAre("route=" + std::to_string(c.route)));
  }
}

// Mute is on for true and for values whose integer part is exactly 1, not for any non-zero value.
TEST_F(PlenarWebMessageHandlerTest, MuteValues) {
  struct Case {
    const char* params;
    bool mute;
  };
  // 1.5 is cut to 1 and mutes, 0.5 is cut to 0 and does not, and 2 does not either. Text is read
  // as a number, so "01" mutes while "true" does not.
  const std::vector<Case> cases = {
      {R"({"mute":true})", true},     {R"({"mute":1})", true},        {R"({"mute":"1"})", true},
      {R"({"mute":1.5})", true},      {R"({"mute":"+1"})", true},     {R"({"mute":"01"})", true},
      {R"({"mute":1.0})", true},      {R"({"mute":false})", false},   {R"({"mute":0})", false},
      {R"({"mute":2})", false},       {R"({"mute":"true"})", false},  {R"({})", false},
      {R"({"mute":null})", false},    {R"({"mute":{}})", false},      {R"({"mute":0.5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    delegate_->calls.clear();
    Json::Value body(Json::objectValue);
    body["action"] = "muteLocalAudio";
    body["params"] = FromJson(c.params);
    ASSERT_TRUE(PostBody(body));
    EXPECT_THAT(delegate_->calls, ElementsAre(c.mute ? "mute=true" : "mute=false"));
  }
}

// Sends the same enter in the three shapes a page may use, then two rejected bodies. The log may
// show the signature only as its length, while the delegate needs it intact.
TEST_F(PlenarWebMessageHandlerTest, UserSignatureShowsOnlyAsItsLength) {
  const std::string sig = "S1gnature";  // 9 characters
  const std::string params =
      R"({"sdkAppId":"1400000001","userId":"u1","roomId":"1001","userSig":")" + sig + R"("})";
  // An object, the whole body as JSON text, and an object whose params are JSON text. In the last
  // the quotes around the signature are escaped, so masking must cope with that form as well.
  const std::vector<Json::Value> bodies = {
      FromJson(R"({"action":"enterRoom","params":)" + params + "}"),
      Json::Value(R"({"action":"enterRoom","params":)" + params + "}"),
      FromJson(R"({"action":"enterRoom","params":)" + Json::valueToQuotedString(params.c_str()) + "}"),
  };
  for (const Json::Value& body : bodies) {
    ClearLog();
    delegate_->calls.clear();
    ASSERT_TRUE(PostBody(body));
    // The delegate gets the signature unchanged.
    ASSERT_EQ(1u, delegate_->calls.size());
    EXPECT_EQ(sig, delegate_->enterParams["userSig"].asString());
    const auto received = Logged("scriptMessage name=Plenar");
    const auto action = Logged("action=enterRoom");
    ASSERT_EQ(1u, received.size());
    ASSERT_EQ(1u, action.size());
    // Checks the mark alone, without its key, because the third shape shows the key with escaped
    // quotes in this line.
    EXPECT_THAT(received[0], HasSubstr("<len:9>"));
    // By now the params have been parsed, so all three shapes give the same plain text here.
    EXPECT_THAT(action[0], HasSubstr(R"("userSig":"<len:9>")"));
    EXPECT_THAT(console_.All(), ::testing::Not(HasSubstr(sig)));
  }
  // Nor in the line of a body that is rejected.
  ClearLog();
  // Valid JSON without an action, so the body is rejected and shown in the log, with the signature
  // masked.
  ASSERT_TRUE(PostBody(FromJson(R"({"params":{"userSig":")" + sig + R"("}})")));
  EXPECT_THAT(Logged("invalid message body: "), ElementsAre(HasSubstr("<len:9>")));
  // This text cannot be parsed at all, so the masking has to work on plain text and not just on
  // parsed fields.
  ASSERT_TRUE(PostBody(Json::Value(R"(garbage "userSig":")" + sig + "\"")));
  EXPECT_THAT(console_.All(), ::testing::Not(HasSubstr(sig)));
}

TEST_F(PlenarWebMessageHandlerTest, OnlyTheMainFrameItsOriginAndAllowedHostsMayPost) {
  const Json::Value exit = FromJson(R"({"action":"exitRoom"})");
  // Another origin's frame: refused with one line.
  ASSERT_TRUE(web_->Post("Plenar", exit, FakeWebView::SubFrame({"https", "evil.example", 443})));
  EXPECT_THAT(delegate_->calls, IsEmpty());
  EXPECT_THAT(Logged("rejected message from frame origin="),
              ElementsAre(HasSubstr("[Web->SDK] rejected message from frame origin=https//evil.example:443\n")));
  // The refusal comes before the body is read, so there is no action line.
  EXPECT_THAT(Logged("action="), IsEmpty());
  // Same host on another port or scheme is another origin; an opaque origin
  // is nobody's.
  for (const platform::SecurityOrigin& other :
       {platform::SecurityOrigin{"https", "app.example", 8443},
        platform::SecurityOrigin{"http", "app.example", 443}, platform::SecurityOrigin{"", "", 0}}) {
    // Post() still returns true, since the handler was found; the refusal shows in the delegate's
    // empty call list.
    ASSERT_TRUE(web_->Post("Plenar", exit, FakeWebView::SubFrame(other)));
  }
  EXPECT_THAT(delegate_->calls, IsEmpty());

  // A frame of the main frame's origin (host case aside).
  ASSERT_TRUE(web_->Post("Plenar", exit, FakeWebView::SubFrame({"https", "APP.example", 443})));
  EXPECT_THAT(delegate_->calls, ElementsAre("exit"));
  // An allow-listed host.
  platform::DispatchQueue::Main().SyncRun([&] { handler_->setAllowedOrigins({"partner.example"}); });
  // The allowed list names hosts only, so port 8443 passes here, although a different port is
  // refused for the main frame's own host.
  ASSERT_TRUE(web_->Post("Plenar", exit, FakeWebView::SubFrame({"https", "partner.example", 8443})));
  EXPECT_THAT(delegate_->calls, ElementsAre("exit", "exit"));
  ASSERT_TRUE(web_->Post("Plenar", exit, FakeWebView::SubFrame({"https", "evil.example", 443})));
  // Still two calls: allowing one host does not let another one in.
  EXPECT_EQ(2u, delegate_->calls.size());
}

// Dropping the last strong reference must not break later messages. The action is still logged, as
// that happens without regard to the delegate.
TEST_F(PlenarWebMessageHandlerTest, ReleasedDelegateEndsActionsSilently) {
  delegate_.reset();
  ASSERT_TRUE(PostBody(FromJson(R"({"action":"muteLocalAudio","params":{"mute":true}})")));
  EXPECT_EQ(1u, Logged("action=muteLocalAudio").size());
}

// Checks the literal byte by byte, then reads it back with JsonCpp to show that escaping loses
// nothing.
TEST(PlenarJavaScriptLiteralTest, EscapesAsAJsonStringAndRefusesBadUtf8) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Control characters are escaped, while DEL and the separators U+2028 and U+2029 stay raw. The
  // slash is escaped too, so "</script>" cannot appear in a script. Invalid UTF-8 turns the whole
  // text into an empty literal, not just the bad bytes: overlong, surrogate, cut-off and above
  // U+10FFFF all count. The NUL case passes its length, because a plain C string would end at it.
  const std::vector<Case> cases = {
      {"\"\\/\n", R"("\"\\\/\n")"},
      {"", R"("")"},
      {"peer 42", R"("peer 42")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\r\t\b\f\x1f\x7f", "\"\\r\\t\\b\\f\\u001f\x7f\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "\"line\xE2\x80\xA8sep\xE2\x80\xA9\""},  // raw
      {"caf\xC3\xA9 \xF0\x9F\x90\xB1", "\"caf\xC3\xA9 \xF0\x9F\x90\xB1\""},
      {"</script>", R"("<\/script>")"},
      {"bad \xFF", R"("")"},
      {"overlong \xC0\x80", R"("")"},
      {"surrogate \xED\xA0\x80", R"("")"},
      {"cut \xE2\x82", R"("")"},
      {"too big \xF4\x90\x80\x80", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.literal, PlenarWebMessageHandler::javaScriptStringLiteral(c.text)) << c.literal;
  }
  // An independent JSON reader gives every valid text back.
  for (const Case& c : cases) {
    // Skips the refused texts, whose empty literal cannot give them back. The text that really is
    // empty is still checked.
    if (c.literal == R"("")" && !c.text.empty()) continue;
    // Wrapped in a list of one element, so the literal is read as part of a complete JSON
    // document.
    const Json::Value parsed = FromJson("[" + PlenarWebMessageHandler::javaScriptStringLiteral(c.text) + "]");
    EXPECT_EQ(c.text, parsed[0].asString());
  }
}

// The guard tests the listener and then the method, so a page lacking either ignores the call.
// Arguments are inserted as given, so callers must pass finished literals, as with "bad" in its
// quotes.
TEST(PlenarPageCallTest, CallTextGuardsTheListenerAndKeepsArguments) {
  EXPECT_EQ(
      "if(window.WQMessageListener && window.WQMessageListener.onExitRoom)"
      "{window.WQMessageListener.onExitRoom()}",
      PlenarWebMessageHandler::pageCallText("onExitRoom", ""));
  EXPECT_EQ(
      "if(window.WQMessageListener && window.WQMessageListener.onError)"
      "{window.WQMessageListener.onError(-3317, \"bad\")}",
      PlenarWebMessageHandler::pageCallText("onError", "-3317, \"bad\""));
}

TEST_F(PlenarWebMessageHandlerTest, PageCallsRunOnTheMainQueueFromAnyThread) {
  // On the main queue: at once.
  platform::DispatchQueue::Main().SyncRun([&] {
    // Checked inside the same block: the script has to be there before the main queue can go on to
    // other work, which shows that it was run directly and not posted.
    handler_->evaluateJS("onEnterRoom", "0");
    ASSERT_EQ(1u, web_->Scripts().size());
  });
  // From a worker: posted, then run there.
  std::thread worker([&] { handler_->evaluateJS("onFirstAudioFrame", "\"peer\""); });
  // Joining only shows that the call was handed over; the script itself runs later on the main
  // queue, so the test waits for it.
  worker.join();
  ASSERT_TRUE(test::WaitUntil([&] { return web_->Scripts().size() == 2; }));
  const auto scripts = web_->Scripts();
  EXPECT_EQ(PlenarWebMessageHandler::pageCallText("onEnterRoom", "0"), scripts[0].text);
  EXPECT_EQ(PlenarWebMessageHandler::pageCallText("onFirstAudioFrame", "\"peer\""), scripts[1].text);
  EXPECT_TRUE(scripts[0].onMainQueue);
  EXPECT_TRUE(scripts[1].onMainQueue);
  // Both ways of running a call write one line each.
  EXPECT_EQ(2u, Logged("[SDK->Web] evaluateJS: if(window.WQMessageListener").size());
}

// Releases the view while the handler lives on, then makes a page call from a worker thread.
TEST_F(PlenarWebMessageHandlerTest, PageCallWithoutAViewRunsNothingAndSaysSo) {
  // The record is shared, so it can still be examined after the view itself is gone.
  const auto record = web_->record();
  web_->removeScriptMessageHandler("Plenar");  // the view's hold on the handler
  web_.reset();
  std::thread worker([&] { handler_->evaluateJS("onExitRoom", "0"); });
  worker.join();
  const std::string call = PlenarWebMessageHandler::pageCallText("onExitRoom", "0");
  // The call is posted to the main queue, and with no script to count, its error line is the sign
  // that it has run.
  ASSERT_TRUE(test::WaitUntil([&] {
    return !Logged("evaluateJS: " + call + ", ERROR: web = nil\n").empty();
  }));
  // The fields are read directly here, not through Scripts(), so the test takes the record's lock
  // itself.
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_THAT(record->scripts, IsEmpty());
}

}  // namespace
}  // namespace kivo::bridge
