/*
 * Carries messages both ways between the page and a delegate. Inbound, init() registers the
 * handler under kName, and didReceive() takes a message through fixed stages: log, name check,
 * sender check, body parsing, then a delegate call chosen by the action text. Outbound,
 * evaluateJS() wraps a listener method and its ready-made arguments in a guarded script and runs
 * it on the main queue. Mute flag and route are settled into plain values before the delegate sees
 * them, while enterRoom's params go on as a JSON object. Message bodies are masked for the log, so
 * that the signature shows as a length.
 */
#include "bridge/plenar_web_message_handler.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <utility>

#include "bridge/plenar_log.h"
#include "platform/dispatch_queue.h"

namespace kivo::bridge {
namespace {

constexpr const char* kTagApi = "API";
constexpr const char* kTagWebToSdk = "Web->SDK";
constexpr const char* kTagSdkToWeb = "SDK->Web";
constexpr const char* kSigKey = "userSig";

void Log(const char* tag, const std::string& message) { PlenarLog::shared().log(tag, message); }

// The platform's JSON reading, strict: the root is an object or array,
// nothing follows it, no comments, no duplicate keys.
std::optional<Json::Value> ParseJson(std::string_view text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // The parser's error text is dropped; callers take nullopt as "not JSON" and choose their own
  // fallback.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

std::string CompactJson(const Json::Value& value) {
  // Empty indentation keeps the text on one line, emitUTF8 leaves non-ASCII characters readable
  // instead of escaped, and 15 digits print 0.1 as 0.1 where 17 would give 0.10000000000000001.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  return Json::writeString(builder, value);
}

// The member `key` of `object`; null when absent or `object` is no object.
const Json::Value* Member(const Json::Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  return object.find(key.data(), key.data() + key.size());
}

std::string LengthMark(size_t length) { return "<len:" + std::to_string(length) + ">"; }

// Declared early because Masked and MaskText call each other: a JSON string can hold JSON text
// whose strings hold more of it.
std::string MaskText(const std::string& text);

// A copy of `value` in which every "userSig" value shows as its length.
Json::Value Masked(const Json::Value& value) {
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string key = it.name();
      // `{"userSig":"abcd"}` becomes `{"userSig":"<len:4>"}`. A value that is no string is
      // measured by its JSON text, so 123 gives `<len:3>`.
      if (key == kSigKey) {
        out[key] = LengthMark(it->isString() ? it->asString().size() : CompactJson(*it).size());
      } else {
        out[key] = Masked(*it);
      }
    }
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(Masked(item));
    return out;
  }
  // Strings under other keys are searched as well, since params may be JSON text that carries the
  // signature inside.
  if (value.isString()) return Json::Value(MaskText(value.asString()));
  return value;
}

// Text that holds JSON (params may come as text) is masked inside; other
// text that names the signature is shown only as its length.
std::string MaskText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
    if (auto parsed = ParseJson(text)) return CompactJson(Masked(*parsed));
  }
  // Reached also by text that looks like JSON but does not parse: `{"userSig":"abcd"` without its
  // closing brace is logged as `<len:17>`.
  if (text.find(kSigKey) != std::string::npos) return LengthMark(text.size());
  return text;
}

std::string OriginText(const platform::SecurityOrigin& origin) {
  return origin.protocol + "//" + origin.host + ":" + std::to_string(origin.port);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, independent of the locale; other bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Ports are compared as given, with no default filled in. Testing `a` alone for an empty scheme is
// enough, as an empty `b` cannot equal a non-empty `a`.
bool SameOrigin(const platform::SecurityOrigin& a, const platform::SecurityOrigin& b) {
  // An origin without a scheme is opaque: equal to nothing.
  return !a.protocol.empty() && EqualsIgnoringCase(a.protocol, b.protocol) &&
         EqualsIgnoringCase(a.host, b.host) && a.port == b.port;
}

// An optional sign, then one or more decimal digits, fitting int64.
std::optional<int64_t> ParseDecimal(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches empty text and a lone sign. Spaces are not skipped, so ` 1` fails at the digit test
  // below.
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number so INT64_MIN fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests that value * 10 - digit stays in range before computing it, since signed overflow is
    // undefined. Division rounds toward zero: at -922337203685477580 the digit 8 still fits and
    // gives INT64_MIN, while 9 makes the limit -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so `9223372036854775808` without a minus is refused.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Length of the UTF-8 sequence at `p` (n bytes left), 0 when invalid:
// overlong forms, surrogates and values above U+10FFFF are refused.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Checks the bounds as well, so a sequence cut off at the end of the text counts as invalid.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Starts at C2 because C0 and C1 could only begin overlong forms. Those two, and stray
  // continuation bytes, fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// ---- creation and registration ------------------------------------------

PlenarWebMessageHandler::PlenarWebMessageHandler(const std::shared_ptr<platform::WebView>& webView)
    : webView_(webView) {}

std::shared_ptr<PlenarWebMessageHandler> PlenarWebMessageHandler::init(
    const std::shared_ptr<platform::WebView>& webView) {
  // A null view still gives a handler, one that is registered nowhere, so openViewerInternal can
  // use the result without a null test.
  std::shared_ptr<PlenarWebMessageHandler> handler(new PlenarWebMessageHandler(webView));
  if (webView) {
    webView->userContentController().addScriptMessageHandler(handler, kName);
    Log(kTagApi, std::string("registerScriptMessageHandler: ") + kName);
  } else {
    Log(kTagApi, std::string("registerScriptMessageHandler: ") + kName + ", ERROR: web = nil");
  }
  return handler;
}

void PlenarWebMessageHandler::setDelegate(std::weak_ptr<PlenarWebMessageHandlerDelegate> delegate) {
  delegate_ = std::move(delegate);
}

std::shared_ptr<PlenarWebMessageHandlerDelegate> PlenarWebMessageHandler::delegate() const {
  return delegate_.lock();
}

void PlenarWebMessageHandler::setAllowedOrigins(std::vector<std::string> hosts) {
  allowedHosts_ = std::move(hosts);
}

void PlenarWebMessageHandler::unregister() {
  // Needs the view to remove the registration; once the view is gone, only the log line remains.
  if (auto web = webView_.lock()) web->userContentController().removeScriptMessageHandler(kName);
  Log(kTagApi, std::string("removeScriptMessageHandler: ") + kName);
}

// ---- receiving ------------------------------------------------------------

bool PlenarWebMessageHandler::isTrustedSender(const platform::FrameInfo& frame) const {
  // A frame is accepted on one of three grounds: it is the main frame, it shares the main frame's
  // origin, or its host is on the allowed list.
  if (frame.isMainFrame) return true;
  if (auto web = webView_.lock()) {
    // The main frame's origin is asked for anew with each check and not stored, so the answer
    // follows the page the view now shows.
    if (auto main = web->mainFrameSecurityOrigin(); main && SameOrigin(frame.securityOrigin, *main)) {
      return true;
    }
  }
  for (const std::string& host : allowedHosts_) {
    if (!host.empty() && EqualsIgnoringCase(host, frame.securityOrigin.host)) return true;
  }
  return false;
}

void PlenarWebMessageHandler::didReceive(const platform::ScriptMessage& message) {
  // Logged before the checks, so that refused messages leave a trace too.
  Log(kTagWebToSdk, scriptMessageReceivedLogMessage(message));
  if (message.name != kName) return;
  if (!isTrustedSender(message.frameInfo)) {
    Log(kTagWebToSdk,
        "rejected message from frame origin=" + OriginText(message.frameInfo.securityOrigin));
    return;
  }
  const std::optional<Json::Value> object = parseMessageBody(message.body);
  const Json::Value* action = object ? Member(*object, "action") : nullptr;
  // The order matters: `object` is tested before it is dereferenced, and `action` before its kind
  // is read.
  if (!object || object->empty() || action == nullptr || !action->isString()) {
    Log(kTagWebToSdk, "invalid message body: " + scriptMessageBodyLogString(message.body));
    return;
  }
  const std::string name = action->asString();
  // The result is always an object, so the lookups in `params` below need no kind check.
  const Json::Value params = normalizedParamsDictionary(Member(*object, "params"));
  Log(kTagWebToSdk, "action=" + name + " params=" + CompactJson(Masked(params)));

  // The locked pointer keeps the receiver alive during the call. With no receiver left the action
  // is dropped without a further log line.
  auto dispatch = [this](auto&& call) {
    if (auto receiver = delegate_.lock()) call(*receiver);
  };
  if (name == "enterRoom") {
    dispatch([&](PlenarWebMessageHandlerDelegate& d) {
      d.messageHandlerDidReceiveEnterRoom(*this, params);
    });
  } else if (name == "exitRoom") {
    dispatch([&](PlenarWebMessageHandlerDelegate& d) { d.messageHandlerDidReceiveExitRoom(*this); });
  } else if (name == "onExitVr") {
    dispatch([&](PlenarWebMessageHandlerDelegate& d) { d.messageHandlerDidReceiveExitVR(*this); });
  } else if (name == "muteLocalAudio") {
    // A missing or unreadable flag counts as false, so such a message unmutes.
    const bool mute = parseMuteFlag(Member(params, "mute"));
    dispatch([&](PlenarWebMessageHandlerDelegate& d) {
      d.messageHandlerDidReceiveMuteLocalAudio(*this, mute);
    });
  } else if (name == "setAudioRoute") {
    // A missing or unreadable route becomes 0; range checks are not made here.
    const int64_t route = parseInt(Member(params, "route")).value_or(0);
    dispatch([&](PlenarWebMessageHandlerDelegate& d) {
      d.messageHandlerDidReceiveSetAudioRoute(*this, route);
    });
  } else {
    Log(kTagWebToSdk, "unknown action: " + name);
  }
}

std::optional<Json::Value> PlenarWebMessageHandler::parseMessageBody(const Json::Value& body) {
  if (body.isObject()) return body;
  if (body.isString()) {
    const std::string text = body.asString();
    // A JSON array parses but has no members to look up, so it is refused like text that is no
    // JSON.
    if (auto parsed = ParseJson(text); parsed && parsed->isObject()) return parsed;
  }
  return std::nullopt;
}

Json::Value PlenarWebMessageHandler::normalizedParamsDictionary(const Json::Value* params) {
  if (params != nullptr) {
    if (params->isObject()) return *params;
    if (params->isString()) {
      if (auto parsed = ParseJson(params->asString()); parsed && parsed->isObject()) {
        return *parsed;
      }
    }
  }
  // Bad params do not stop the action: exitRoom still runs, while enterRoom reaches the manager
  // with no fields and is refused there.
  return Json::Value(Json::objectValue);
}

// ---- value rules ----------------------------------------------------------

std::optional<int64_t> PlenarWebMessageHandler::parseInt(const Json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // jsoncpp does not treat a boolean as an integer, so it needs its own rule.
  if (value->isBool()) return value->asBool() ? 1 : 0;
  if (value->isInt64()) return value->asInt64();
  if (value->isDouble() || value->isUInt64()) {
    // Truncated toward zero; a value beyond int64 gives nothing.
    const double truncated = std::trunc(value->asDouble());
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // 2.9 gives 2 and -2.9 gives -2, but the text `2.9` gives nothing, because ParseDecimal takes
    // digits only.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(truncated);
  }
  if (value->isString()) return ParseDecimal(value->asString());
  return std::nullopt;
}

bool PlenarWebMessageHandler::parseMuteFlag(const Json::Value* value) {
  if (value == nullptr) return false;
  if (value->isBool()) return value->asBool();
  // Numbers other than 0 and 1 fall through to parseInt, where the fraction is cut: 1.5 ends as 1
  // and mutes, 0.5 and 2 do not. The text `1` mutes, while the text `true` is no number and does
  // not.
  if (value->isNumeric()) {
    const double number = value->asDouble();
    if (number == 0.0) return false;
    if (number == 1.0) return true;
  }
  return parseInt(value) == std::optional<int64_t>(1);
}

// ---- log texts ------------------------------------------------------------

std::string PlenarWebMessageHandler::scriptMessageBodyLogString(const Json::Value& body) {
  // Text is masked directly so that it is logged without an extra layer of JSON quotes.
  if (body.isString()) return MaskText(body.asString());
  return CompactJson(Masked(body));
}

std::string PlenarWebMessageHandler::scriptMessageReceivedLogMessage(
    const platform::ScriptMessage& message) {
  const platform::FrameInfo& frame = message.frameInfo;
  std::string line = "scriptMessage name=" + message.name;
  line += message.name == kName ? " forBridge=true " : " forBridge=false ";
  if (auto web = message.webView.lock()) {
    line += "WKWebView(" + web->identity() + ")";
  } else {
    line += "webView=nil";
  }
  line += frame.isMainFrame ? " mainFrame=true" : " mainFrame=false";
  line += " url=" + frame.requestUrl.value_or("(nil)");
  line += " securityOrigin=" + OriginText(frame.securityOrigin);
  line += " body=" + scriptMessageBodyLogString(message.body);
  return line;
}

// ---- calling the page -----------------------------------------------------

std::string PlenarWebMessageHandler::pageCallText(const std::string& name,
                                                  const std::string& args) {
  // The guard makes the call do nothing when the page has not set up the listener or lacks this
  // method. `name` and `args` are pasted in as source, so text arguments must come from
  // javaScriptStringLiteral.
  return "if(window.WQMessageListener && window.WQMessageListener." + name +
         "){window.WQMessageListener." + name + "(" + args + ")}";
}

void PlenarWebMessageHandler::evaluateJS(const std::string& name, const std::string& args) {
  std::string script = pageCallText(name, args);
  Log(kTagSdkToWeb, "evaluateJS: " + script);
  // Taken now: the view stays alive until the call has run.
  std::shared_ptr<platform::WebView> web = webView_.lock();
  // Captured by value because a posted call runs after this method has returned. A view already
  // gone by now is reported when the call runs.
  auto run = [web, script = std::move(script)] {
    if (!web) {
      Log(kTagSdkToWeb, "evaluateJS: " + script + ", ERROR: web = nil");
      return;
    }
    web->evaluateJavaScript(script);
  };
  if (platform::IsMainThread()) {
    run();
  } else {
    platform::DispatchQueue::Main().Async(std::move(run));
  }
}

std::string PlenarWebMessageHandler::javaScriptStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(p + i, n - i);
      // One bad sequence gives up the whole text, not just the bad bytes. The result is still a
      // complete literal, so the script around it stays well formed.
      if (len == 0) return "\"\"";
      out.append(text.data() + i, len);
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // JavaScript reads `\/` as a plain slash, so the value is unchanged, but `</` cannot appear
      // in the script text.
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace kivo::bridge
