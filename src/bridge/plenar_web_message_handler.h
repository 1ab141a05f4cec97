// PlenarWebMessageHandler: the page's channel into the viewer bridge and the
// bridge's way back into the page. Registered on the host's web view as the
// script-message handler "Plenar", it checks who posted each message, logs
// it (the user signature only as its length), decodes it and hands the
// action to its delegate. evaluateJS() calls functions of the page's
// listener object window.WQMessageListener.
//
// Threading: created, registered, unregistered and fed messages on the main
// queue (DispatchQueue::Main()); the delegate is called there. evaluateJS()
// may be called from any thread: the page call runs on the main queue (at
// once when already there). No lock is taken: the fields are set on the
// main queue, the web view pointer only at creation.
#ifndef KIVO_BRIDGE_PLENAR_WEB_MESSAGE_HANDLER_H_
#define KIVO_BRIDGE_PLENAR_WEB_MESSAGE_HANDLER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_view.h"

namespace kivo::bridge {

class PlenarWebMessageHandler;

// The receiver of the page's actions (the viewer manager). All five are
// called on the main queue.
class PlenarWebMessageHandlerDelegate {
 public:
  virtual ~PlenarWebMessageHandlerDelegate() = default;
  // `params` is always an object (possibly empty), as the page sent it.
  virtual void messageHandlerDidReceiveEnterRoom(PlenarWebMessageHandler& handler,
                                                 const Json::Value& params) = 0;
  virtual void messageHandlerDidReceiveExitRoom(PlenarWebMessageHandler& handler) = 0;
  virtual void messageHandlerDidReceiveExitVR(PlenarWebMessageHandler& handler) = 0;
  virtual void messageHandlerDidReceiveMuteLocalAudio(PlenarWebMessageHandler& handler,
                                                      bool mute) = 0;
  virtual void messageHandlerDidReceiveSetAudioRoute(PlenarWebMessageHandler& handler,
                                                     int64_t route) = 0;
};

class PlenarWebMessageHandler : public platform::ScriptMessageHandler,
                                public std::enable_shared_from_this<PlenarWebMessageHandler> {
 public:
  static constexpr const char* kName = "Plenar";

  // Keeps `webView` weakly and registers the new handler on it under
  // "Plenar" (the view's content controller then holds it until
  // unregister()). A null view registers nothing.
  static std::shared_ptr<PlenarWebMessageHandler> init(
      const std::shared_ptr<platform::WebView>& webView);
  PlenarWebMessageHandler(const PlenarWebMessageHandler&) = delete;
  PlenarWebMessageHandler& operator=(const PlenarWebMessageHandler&) = delete;

  // Held weakly; read each time an action is dispatched.
  void setDelegate(std::weak_ptr<PlenarWebMessageHandlerDelegate> delegate);
  std::shared_ptr<PlenarWebMessageHandlerDelegate> delegate() const;

  // Hosts (compared without regard to case) whose frames may post besides
  // the main frame and frames of the main frame's origin.
  void setAllowedOrigins(std::vector<std::string> hosts);

  // Removes "Plenar" from the web view when it is still alive.
  void unregister();

  void didReceive(const platform::ScriptMessage& message) override;

  // Calls window.WQMessageListener.NAME(ARGS) in the page when the listener
  // and the function exist. `args` is the argument text as it stands.
  void evaluateJS(const std::string& name, const std::string& args);

  // The page call text for `name` and `args`.
  static std::string pageCallText(const std::string& name, const std::string& args);

  // `text` as a JSON string literal that is also a JavaScript one; "\"\""
  // when `text` is not valid UTF-8.
  static std::string javaScriptStringLiteral(std::string_view text);

  // Value rules of page parameters; `value` null means absent.
  static std::optional<int64_t> parseInt(const Json::Value* value);
  static bool parseMuteFlag(const Json::Value* value);

  // The message object of a body (an object, or text holding the JSON of
  // one); nullopt otherwise.
  static std::optional<Json::Value> parseMessageBody(const Json::Value& body);
  // The params object: an object as it is, text holding the JSON of an
  // object, else an empty object.
  static Json::Value normalizedParamsDictionary(const Json::Value* params);

  // The body as the log shows it: text as it is, other values as compact
  // JSON with sorted keys; every "userSig" value, also inside JSON texts,
  // shows as "<len:N>" (N its length in bytes).
  static std::string scriptMessageBodyLogString(const Json::Value& body);
  // The whole received-message line.
  static std::string scriptMessageReceivedLogMessage(const platform::ScriptMessage& message);

 private:
  explicit PlenarWebMessageHandler(const std::shared_ptr<platform::WebView>& webView);

  bool isTrustedSender(const platform::FrameInfo& frame) const;

  const std::weak_ptr<platform::WebView> webView_;
  std::weak_ptr<PlenarWebMessageHandlerDelegate> delegate_;
  std::vector<std::string> allowedHosts_;
};

}  // namespace kivo::bridge

#endif  // KIVO_BRIDGE_PLENAR_WEB_MESSAGE_HANDLER_H_
