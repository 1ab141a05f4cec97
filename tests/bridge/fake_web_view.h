// A web view for tests: it keeps the handlers registered on it, records every
// script it is asked to run (and whether that happened on the main queue),
// and lets a test post a page message with chosen frame information, as a
// browser would: on the main queue, to the handler registered under the
// message's name. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_view.h"

namespace kivo::test {

class FakeWebView : public platform::WebView,
                    public platform::UserContentController,
                    public std::enable_shared_from_this<FakeWebView> {
 public:
  struct Script {
    std::string text;
    bool onMainQueue = false;
  };
  // What the view ran; shared so that a test can read it after the view is
  // gone.
  struct Record {
    std::mutex mutex;
    std::vector<Script> scripts;
  };

  static std::shared_ptr<FakeWebView> Create(
      std::string identity = "fake-view-1",
      platform::SecurityOrigin mainOrigin = {"https", "app.example", 443});

  // The main frame of this view, and a sub-frame of `origin`.
  platform::FrameInfo MainFrame() const;
  static platform::FrameInfo SubFrame(platform::SecurityOrigin origin);

  // Posts `body` under `name` from `frame` and returns once the handler has
  // run; false (nothing delivered) when no handler is registered under name.
  bool Post(const std::string& name, Json::Value body, const platform::FrameInfo& frame);
  bool Post(const std::string& name, Json::Value body) { return Post(name, std::move(body), MainFrame()); }

  bool HasHandler(const std::string& name) const;
  std::vector<Script> Scripts() const;
  std::shared_ptr<Record> record() const { return record_; }

  // platform::WebView
  platform::UserContentController& userContentController() override { return *this; }
  void evaluateJavaScript(const std::string& script) override;
  std::string identity() const override { return identity_; }
  std::optional<platform::SecurityOrigin> mainFrameSecurityOrigin() const override {
    return mainOrigin_;
  }
  // platform::UserContentController
  void addScriptMessageHandler(std::shared_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandler(const std::string& name) override;

 private:
  FakeWebView(std::string identity, platform::SecurityOrigin mainOrigin);

  const std::string identity_;
  const platform::SecurityOrigin mainOrigin_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<platform::ScriptMessageHandler>> handlers_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace kivo::test
