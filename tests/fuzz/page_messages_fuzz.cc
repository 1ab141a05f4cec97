// The page channel reading whatever a page posts: the input is posted as a
// text body and, when it reads as JSON, as the value itself. A message
// reaches the delegate at most once, a user signature placed in its params
// never shows in the log, and the string literal of the input reads back to
// the input (or is "" for text that is not UTF-8).
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/plenar_log.h"
#include "bridge/plenar_web_message_handler.h"
#include "fuzz/fuzz_data_root.h"
#include "fuzz/fuzz_target.h"

namespace {

using kivo::bridge::PlenarLog;
using kivo::bridge::PlenarWebMessageHandler;
using kivo::bridge::PlenarWebMessageHandlerDelegate;

constexpr const char* kSecret = "Fz-secret-signature-7Q";

struct Counter : PlenarWebMessageHandlerDelegate {
  void messageHandlerDidReceiveEnterRoom(PlenarWebMessageHandler&, const Json::Value&) override { ++calls; }
  void messageHandlerDidReceiveExitRoom(PlenarWebMessageHandler&) override { ++calls; }
  void messageHandlerDidReceiveExitVR(PlenarWebMessageHandler&) override { ++calls; }
  void messageHandlerDidReceiveMuteLocalAudio(PlenarWebMessageHandler&, bool) override { ++calls; }
  void messageHandlerDidReceiveSetAudioRoute(PlenarWebMessageHandler&, int64_t) override { ++calls; }
  int calls = 0;
};

struct Console {
  std::mutex mutex;
  std::string text;
};

// JsonCpp's default (lenient) reading: wider than the channel's own, so
// posted values cover more shapes and the literal check does not lean on
// the channel's reader.
std::optional<Json::Value> Lenient(const std::string& text) {
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

// Posts `body` from the main frame; the number of delegate calls it made.
int Post(PlenarWebMessageHandler& handler, Counter& counter, const Json::Value& body) {
  kivo::platform::ScriptMessage message;
  message.name = "Plenar";
  message.body = body;
  message.frameInfo.isMainFrame = true;
  const int before = counter.calls;
  handler.didReceive(message);
  return counter.calls - before;
}

}  // namespace

KIVO_FUZZ_TARGET(page_messages) {
  (void)kivo::fuzz::PrivateDataRoot();
  static const std::shared_ptr<Console> console = [] {
    auto c = std::make_shared<Console>();
    // No file lines (a key of the wrong length), the console is caught.
    PlenarLog::shared().setCipher("", "");
    PlenarLog::shared().setConsoleForTesting([c](std::string_view text) {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->text.append(text);
    });
    return c;
  }();
  static const std::shared_ptr<PlenarWebMessageHandler> handler = PlenarWebMessageHandler::init(nullptr);
  auto counter = std::make_shared<Counter>();
  handler->setDelegate(counter);

  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(Post(*handler, *counter, Json::Value(text)) <= 1);
  const std::optional<Json::Value> value = Lenient(text);
  if (value) FUZZ_CHECK(Post(*handler, *counter, *value) <= 1);

  // The signature placed in the params of the message (or of a bare object)
  // shows only as its length.
  if (value && value->isObject()) {
    Json::Value withSig = *value;
    Json::Value& params = withSig["params"];
    if (!params.isObject()) params = Json::Value(Json::objectValue);
    params["userSig"] = kSecret;
    {
      std::lock_guard<std::mutex> lock(console->mutex);
      console->text.clear();
    }
    (void)Post(*handler, *counter, withSig);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    (void)Post(*handler, *counter, Json::Value(Json::writeString(writer, withSig)));
    PlenarLog::shared().teardown();
    std::lock_guard<std::mutex> lock(console->mutex);
    if (text.find(kSecret) == std::string::npos) {
      FUZZ_CHECK(console->text.find(kSecret) == std::string::npos);
    }
  }

  // The literal is a JSON string that reads back to the text.
  const std::string literal = PlenarWebMessageHandler::javaScriptStringLiteral(text);
  FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  for (char c : literal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  if (literal != "\"\"") {
    const std::optional<Json::Value> back = Lenient("[" + literal + "]");
    FUZZ_CHECK(back && back->size() == 1 && (*back)[0].asString() == text);
  }
  handler->setDelegate({});
  return 0;
}
