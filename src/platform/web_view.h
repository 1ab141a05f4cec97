// The web view a host hands to the library: a page that can post messages
// to named script-message handlers, and in which the library can run
// JavaScript. A browser (or a test double) implements WebView and
// UserContentController; the library implements ScriptMessageHandler.
//
// Threading: handlers are called, and scripts run, on the main queue
// (DispatchQueue::Main()); addScriptMessageHandler/removeScriptMessageHandler
// and evaluateJavaScript are called there too. identity() and
// mainFrameSecurityOrigin() may be called from any thread.
//
// Frame information is filled in by the browser from what it knows of the
// posting frame, never from the page's payload, so a receiver may use it to
// decide whom to trust.
#ifndef KIVO_PLATFORM_WEB_VIEW_H_
#define KIVO_PLATFORM_WEB_VIEW_H_

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {

// The origin of a frame as the browser reports it: protocol without the
// colon ("https"), host, and port (0 when the browser reports none).
struct SecurityOrigin {
  std::string protocol;
  std::string host;
  int port = 0;
};

struct FrameInfo {
  bool isMainFrame = false;
  // The frame's request URL as absolute text; nullopt when the browser has
  // none.
  std::optional<std::string> requestUrl;
  SecurityOrigin securityOrigin;
};

class WebView;

// One value a page posted. The body keeps JSON's kinds apart: boolean,
// integer, real, text, null, array and object.
struct ScriptMessage {
  std::string name;
  Json::Value body;
  FrameInfo frameInfo;
  // The view the message came from; empty when the browser reports none.
  std::weak_ptr<WebView> webView;
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  // Called on the main queue with each message posted under a name this
  // handler is registered for.
  virtual void didReceive(const ScriptMessage& message) = 0;
};

// The page's side of the handlers: once a handler is added under `name`, the
// page can post to it; after removal it can no longer. The controller keeps
// the handler alive while it is registered.
class UserContentController {
 public:
  virtual ~UserContentController() = default;
  // Replaces a handler already registered under `name`.
  virtual void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                       const std::string& name) = 0;
  // Removing a name that is not registered does nothing.
  virtual void removeScriptMessageHandler(const std::string& name) = 0;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual UserContentController& userContentController() = 0;
  // Runs `script` in the page's main frame; no result, no completion.
  virtual void evaluateJavaScript(const std::string& script) = 0;
  // A short text that tells this view apart from others in log lines.
  virtual std::string identity() const = 0;
  // The origin of the document now shown in the main frame; nullopt while
  // none is loaded.
  virtual std::optional<SecurityOrigin> mainFrameSecurityOrigin() const = 0;
};

}  // namespace kivo::platform

#endif  // KIVO_PLATFORM_WEB_VIEW_H_
