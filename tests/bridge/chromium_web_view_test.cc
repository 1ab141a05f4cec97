// The Chromium view behaves towards a page as a phone's web view does: a
// handler exists in the page (and its frames) only while registered, posts
// arrive on the main queue with their JSON kinds intact, and who posted is
// what the browser knows of the calling frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bridge/chromium_test_browser.h"
#include "bridge/page_server.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = seconds(20);

// Filled on the main queue while the test thread polls it, so the mutex guards each access to the
// entries.
class RecordingHandler : public platform::ScriptMessageHandler {
 public:
  struct Entry {
    platform::ScriptMessage message;
    bool onMainQueue = false;
  };
  void didReceive(const platform::ScriptMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is sampled here, inside the call; asked later from a test body, it would describe
    // the test thread instead.
    entries_.push_back({message, platform::IsMainThread()});
  }
  // Gives a copy, so a test can index the result while further posts arrive.
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ChromiumWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_REQUIRE_BROWSER(view_);
    ASSERT_TRUE(pages_.ok() && frames_.ok());
    ASSERT_TRUE(view_->Navigate(pages_.url("/viewer.html?frame=" + frames_.url("/frame.html")),
                                kDeadline))
        << ::testing::PrintToString(view_->PageErrors()) << " see " << view_->logPath();
    // Evaluations that come too early simply compare unequal to true and are tried again until the
    // embedded frame has reported in.
    ASSERT_TRUE(WaitUntil([&] { return Eval("window.__frameLoaded") == Json::Value(true); },
                          kDeadline));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, hence the null check. Tests
    // that registered nothing, or already removed the name, also come through here, so removing an
    // unknown name has to be harmless.
    if (view_) platform::DispatchQueue::Main().SyncRun([&] { view_->removeScriptMessageHandler("Plenar"); });
  }
  // An exception, dead browser or timeout becomes the text "<no value>", which equals none of the
  // values expected here. A comparison then fails with a readable message, and a WaitUntil poll
  // counts it as not yet.
  Json::Value Eval(const std::string& expression) {
    return view_->Evaluate(expression).value_or(Json::Value("<no value>"));
  }
  void Register(std::shared_ptr<platform::ScriptMessageHandler> handler) {
    // The reference capture and the Eval that follows a registration both rely on SyncRun
    // returning only after the block has run.
    platform::DispatchQueue::Main().SyncRun([&] { view_->addScriptMessageHandler(handler, "Plenar"); });
  }

  std::shared_ptr<ChromiumWebView> view_;
  PageServer pages_{ExclusiveLoopbackAddress(), KIVO_BRIDGE_PAGE_DIR};
  // Same folder as pages_ but a server of its own: the differing port gives the embedded frame
  // another origin than the main page.
  PageServer frames_{ExclusiveLoopbackAddress(), KIVO_BRIDGE_PAGE_DIR};
};

TEST_F(ChromiumWebViewTest, HandlerExistsInEveryFrameOnlyWhileRegistered) {
  // Reading Plenar yields "undefined" only if window.webkit.messageHandlers itself exists without
  // any handler; otherwise the expression throws and Eval gives "<no value>".
  EXPECT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar"), Json::Value("undefined"));
  auto handler = std::make_shared<RecordingHandler>();
  Register(handler);
  EXPECT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar.postMessage"), Json::Value("function"));
  ASSERT_EQ(Eval("framePost({probe:1})"), Json::Value(true));
  // The frame's answer arrives separately from framePost's own return value, so it has to be
  // waited for.
  ASSERT_TRUE(WaitUntil([&] { return Eval("window.__frameResults.length") == Json::Value(1); }, kDeadline));
  EXPECT_EQ(Eval("window.__frameResults[0].posted"), Json::Value(true));

  platform::DispatchQueue::Main().SyncRun([&] { view_->removeScriptMessageHandler("Plenar"); });
  EXPECT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar"), Json::Value("undefined"));
  EXPECT_EQ(Eval("plenarPost({late:true})"), Json::Value(false));
  ASSERT_EQ(Eval("framePost({probe:2})"), Json::Value(true));
  // Results accumulate in the same document, so the second probe makes the length 2 and sits at
  // index 1.
  ASSERT_TRUE(WaitUntil([&] { return Eval("window.__frameResults.length") == Json::Value(2); }, kDeadline));
  EXPECT_EQ(Eval("window.__frameResults[1].posted"), Json::Value(false));

  // A reload keeps the registered names: they are part of every new document.
  Register(handler);
  ASSERT_TRUE(view_->Navigate(pages_.url("/viewer.html"), kDeadline));
  EXPECT_EQ(Eval("typeof window.webkit.messageHandlers.Plenar"), Json::Value("object"));
}

TEST_F(ChromiumWebViewTest, PostsCarryTheirKindsAndTheBrowsersFrameRecord) {
  auto handler = std::make_shared<RecordingHandler>();
  Register(handler);
  ASSERT_EQ(Eval("plenarPost({b:true,i:42,r:1.5,s:'t\\u2028\"',n:null,a:[1,'x'],o:{k:{}}})"),
            Json::Value(true));
  // The page cannot claim to be another frame: only the browser's record counts.
  ASSERT_EQ(Eval("framePost({isMainFrame:true,securityOrigin:location.origin})"), Json::Value(true));
  ASSERT_TRUE(WaitUntil([&] { return handler->Entries().size() == 2; }, kDeadline));

  const auto entries = handler->Entries();
  const platform::ScriptMessage& main = entries[0].message;
  EXPECT_TRUE(entries[0].onMainQueue);
  EXPECT_EQ(main.name, "Plenar");
  EXPECT_TRUE(main.body["b"].isBool());
  EXPECT_TRUE(main.body["i"].isInt());
  EXPECT_EQ(main.body["i"].asInt(), 42);
  EXPECT_TRUE(main.body["r"].isDouble());
  // E2 80 A8 is U+2028 in UTF-8.
  EXPECT_EQ(main.body["s"].asString(), "t\xE2\x80\xA8\"");
  EXPECT_TRUE(main.body["n"].isNull());
  EXPECT_TRUE(main.body["a"].isArray());
  EXPECT_TRUE(main.body["o"]["k"].isObject());
  EXPECT_TRUE(main.frameInfo.isMainFrame);
  EXPECT_EQ(main.frameInfo.requestUrl.value_or(""),
            pages_.url("/viewer.html?frame=" + frames_.url("/frame.html")));
  EXPECT_EQ(main.frameInfo.securityOrigin.protocol, "http");
  EXPECT_EQ(main.frameInfo.securityOrigin.host, ExclusiveLoopbackAddress());
  EXPECT_EQ(main.frameInfo.securityOrigin.port, pages_.port());
  // The message refers to its view weakly, so the entries a handler keeps do not hold the browser
  // open.
  EXPECT_EQ(main.webView.lock(), view_);

  const platform::ScriptMessage& sub = entries[1].message;
  EXPECT_TRUE(entries[1].onMainQueue);
  EXPECT_FALSE(sub.frameInfo.isMainFrame);
  EXPECT_EQ(sub.frameInfo.requestUrl.value_or(""), frames_.url("/frame.html"));
  // The payload claimed the main page's origin; believing it would give pages_.port() here.
  EXPECT_EQ(sub.frameInfo.securityOrigin.port, frames_.port());

  const auto origin = view_->mainFrameSecurityOrigin();
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->port, pages_.port());
}

// The end-to-end test's "no page errors" rests on these being caught.
TEST_F(ChromiumWebViewTest, UncaughtExceptionsConsoleErrorsAndFailedScriptsAreCollected) {
  // Errors are collected since launch, so the search below skips those that precede this test.
  const size_t before = view_->PageErrors().size();
  // Thrown from a timer, the error escapes Evaluate and is truly uncaught; the trailing 1 gives
  // the expression a plain value.
  Eval("setTimeout(() => { throw new Error('thrown-later'); }, 0); 1");
  Eval("console.error('logged-error', 7); 1");
  Eval("console.log('only-a-log'); 1");
  // evaluateJavaScript returns nothing, so the page error list is where its failure shows.
  platform::DispatchQueue::Main().SyncRun([&] { view_->evaluateJavaScript("undefinedFunction()"); });
  auto has = [&](const std::string& text) {
    const auto errors = view_->PageErrors();
    return std::any_of(errors.begin() + static_cast<long>(before), errors.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(WaitUntil([&] { return has("thrown-later"); }, kDeadline));
  // The console call's two arguments are expected joined by a space.
  EXPECT_TRUE(WaitUntil([&] { return has("logged-error 7"); }, kDeadline));
  EXPECT_TRUE(WaitUntil([&] { return has("undefinedFunction"); }, kDeadline))
      << ::testing::PrintToString(view_->PageErrors());
  // Checked last because absence cannot be waited for: the log call ran before
  // undefinedFunction(), whose error has arrived by now.
  EXPECT_FALSE(has("only-a-log"));
}

TEST(ChromiumOriginTest, OriginTextsAsTheBrowserWritesThem) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* host;
    // 0 stands for a port missing from the text. The "[::1]" cases pin down that colons inside
    // brackets belong to the host: cutting "[::1]" at its last colon would leave "[:" and "1]".
    int port;
  } cases[] = {
      {"http://127.0.0.2:8123", "http", "127.0.0.2", 8123},
      {"https://app.example", "https", "app.example", 0},
      {"http://[::1]:81", "http", "[::1]", 81},
      {"http://[::1]", "http", "[::1]", 0},
      {"null", "", "", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    const platform::SecurityOrigin o = ChromiumWebView::ParseOrigin(c.text);
    EXPECT_EQ(o.protocol, c.protocol) << c.text;
    EXPECT_EQ(o.host, c.host) << c.text;
    EXPECT_EQ(o.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace kivo::test
