/*
 * Stands in for a browser's web view: Post looks up the handler registered under a name, builds
 * the message and runs the handler on the main queue, while evaluateJavaScript only notes the
 * script. Two locks are in use: mutex_ guards the handler map, and the mutex inside the shared
 * record guards the scripts, since that record can outlive the view.
 */
#include "bridge/fake_web_view.h"

#include "platform/dispatch_queue.h"

namespace kivo::test {

std::shared_ptr<FakeWebView> FakeWebView::Create(std::string identity,
                                                 platform::SecurityOrigin mainOrigin) {
  // std::make_shared cannot reach the private constructor. Shared ownership is needed because Post
  // takes a weak pointer to the view.
  return std::shared_ptr<FakeWebView>(new FakeWebView(std::move(identity), std::move(mainOrigin)));
}

FakeWebView::FakeWebView(std::string identity, platform::SecurityOrigin mainOrigin)
    : identity_(std::move(identity)), mainOrigin_(std::move(mainOrigin)) {}

platform::FrameInfo FakeWebView::MainFrame() const {
  platform::FrameInfo frame;
  frame.isMainFrame = true;
  // The port is written even when it is the scheme's default, such as 443 for https.
  frame.requestUrl = mainOrigin_.protocol + "://" + mainOrigin_.host + ":" +
                     std::to_string(mainOrigin_.port) + "/viewer.html";
  frame.securityOrigin = mainOrigin_;
  return frame;
}

platform::FrameInfo FakeWebView::SubFrame(platform::SecurityOrigin origin) {
  platform::FrameInfo frame;
  frame.isMainFrame = false;
  frame.requestUrl = origin.protocol + "://" + origin.host + ":" + std::to_string(origin.port) +
                     "/frame.html";
  // Moved last, because the URL above is built from the same origin.
  frame.securityOrigin = std::move(origin);
  return frame;
}

bool FakeWebView::Post(const std::string& name, Json::Value body,
                       const platform::FrameInfo& frame) {
  std::shared_ptr<platform::ScriptMessageHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return false;
    // The copy keeps the handler alive if it is unregistered while it runs. The lock ends here, so
    // a handler may add or remove handlers on this view without blocking on itself.
    handler = it->second;
  }
  platform::ScriptMessage message;
  message.name = name;
  message.body = std::move(body);
  message.frameInfo = frame;
  message.webView = weak_from_this();
  // Capturing by reference relies on SyncRun returning only after the handler is done with these
  // locals.
  platform::DispatchQueue::Main().SyncRun([&] { handler->didReceive(message); });
  return true;
}

bool FakeWebView::HasHandler(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.count(name) != 0;
}

std::vector<FakeWebView::Script> FakeWebView::Scripts() const {
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->scripts;
}

void FakeWebView::evaluateJavaScript(const std::string& script) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->scripts.push_back({script, platform::IsMainThread()});
}

void FakeWebView::addScriptMessageHandler(std::shared_ptr<platform::ScriptMessageHandler> handler,
                                          const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second handler under the same name takes the place of the first.
  handlers_[name] = std::move(handler);
}

void FakeWebView::removeScriptMessageHandler(const std::string& name) {
  // Locals are destroyed in reverse order, so declaring this one ahead of the lock lets a
  // handler's destructor call back into the view.
  std::shared_ptr<platform::ScriptMessageHandler> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  removed = std::move(it->second);  // released after the lock
  handlers_.erase(it);
}

}  // namespace kivo::test
