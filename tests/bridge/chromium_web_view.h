// ChromiumWebView: a real page for tests, shown by Debian's headless
// Chromium and driven over the DevTools protocol on --remote-debugging-pipe
// (NUL-terminated JSON on the browser's fds 3 and 4). It implements
// platform::WebView the way a phone's web view behaves towards its page:
// window.webkit.messageHandlers[name].postMessage(body) exists for the
// registered names only, in every frame. The page's posts travel over a
// private DevTools binding; who posted is taken from the browser's own
// frame records (matched by the execution context of the call), never from
// the page's payload.
//
// Threading: the WebView and UserContentController methods run on the main
// queue (DispatchQueue::Main()), as the interface asks; a reader thread owns
// the browser's output and hands page messages to the main queue in order.
// Navigate, Evaluate and PageErrors are for the test thread (never the main
// queue: they wait for the browser). Destroying the view closes the browser.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web_view.h"

namespace kivo::test {

class ChromiumWebView : public platform::WebView,
                        public platform::UserContentController,
                        public std::enable_shared_from_this<ChromiumWebView> {
 public:
  static constexpr const char* kDefaultChromium = "/usr/bin/chromium";

  struct Options {
    std::string chromium = kDefaultChromium;
    // Start-up of a browser on a loaded machine takes a while.
    std::chrono::milliseconds startDeadline{60000};
    // Where the browser's own output goes; empty: its user-data folder.
    std::string logPath;
  };

  // Starts a browser with one page (about:blank); nullptr with `error` set
  // when the browser cannot be started or does not answer.
  static std::shared_ptr<ChromiumWebView> Launch(const Options& options, std::string* error);
  static bool Installed(const std::string& chromium = kDefaultChromium);
  ~ChromiumWebView() override;
  ChromiumWebView(const ChromiumWebView&) = delete;
  ChromiumWebView& operator=(const ChromiumWebView&) = delete;

  // Loads `url` in the page and waits for its load event.
  bool Navigate(const std::string& url, std::chrono::milliseconds deadline);
  // Runs `expression` in the main frame (awaiting a promise it returns) and
  // gives its value; nullopt on an exception, a dead browser or the deadline.
  std::optional<Json::Value> Evaluate(const std::string& expression,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Uncaught exceptions, console errors and failed scripts of the page, as
  // texts, since launch.
  std::vector<std::string> PageErrors() const;
  // Whether the browser process still runs and talks.
  bool Alive() const;
  // The browser's output file (for failure messages).
  std::string logPath() const { return logPath_; }

  // platform::WebView
  platform::UserContentController& userContentController() override { return *this; }
  void evaluateJavaScript(const std::string& script) override;
  std::string identity() const override { return "chromium-page"; }
  std::optional<platform::SecurityOrigin> mainFrameSecurityOrigin() const override;
  // platform::UserContentController
  void addScriptMessageHandler(std::shared_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandler(const std::string& name) override;

  // "scheme://host[:port]" as the browser reports an origin; a missing port
  // is 0, an opaque origin ("null") has no scheme.
  static platform::SecurityOrigin ParseOrigin(const std::string& origin);
  // The page script that defines window.webkit.messageHandlers for `names`,
  // each posting through the binding function `binding`.
  static std::string ShimSource(const std::string& binding, const std::vector<std::string>& names);

 private:
  struct Frame {
    std::string parentId;
    std::string url;
    std::string securityOrigin;
  };
  using Reply = std::function<void(const Json::Value& message)>;

  ChromiumWebView() = default;

  bool Start(const Options& options, std::string* error);
  // Sends a command; `reply` (may be empty) gets the whole answer on the
  // reader thread. False when the browser is gone.
  bool Send(const std::string& method, const Json::Value& params, const std::string& session,
            Reply reply);
  // Sends and waits for the answer; nullopt on the deadline or a dead
  // browser. The answer's "error" member tells a refused command.
  std::optional<Json::Value> Call(const std::string& method, const Json::Value& params,
                                  const std::string& session, std::chrono::milliseconds deadline);
  std::optional<Json::Value> PageCall(const std::string& method, const Json::Value& params,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return Call(method, params, session_, deadline);
  }
  void ReadLoop();
  void Dispatch(const Json::Value& message);
  void OnEvent(const std::string& method, const Json::Value& params);
  void OnBindingCalled(const Json::Value& params);
  void AddPageError(std::string text);
  void RefreshShim();
  std::vector<std::string> HandlerNames() const;

  pid_t pid_ = -1;
  int fd_ = -1;  // our end of the browser's fds 3 and 4
  std::string dataDir_;
  std::string logPath_;
  std::string session_;  // set once under mutex_ before the page's domains are on
  std::string bindingName_;
  std::thread reader_;

  mutable std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int64_t nextId_ = 1;
  std::map<int64_t, Reply> pending_;
  std::map<int64_t, std::string> contextFrames_;  // execution context id -> frame id
  std::vector<int64_t> defaultContexts_;
  std::map<std::string, Frame> frames_;
  std::string mainFrameId_;
  uint64_t loadEvents_ = 0;
  std::vector<std::string> pageErrors_;
  std::map<std::string, std::shared_ptr<platform::ScriptMessageHandler>> handlers_;
  std::string shimScriptId_;  // main queue only
};

}  // namespace kivo::test
