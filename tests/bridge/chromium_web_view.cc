/*
 * Runs a headless Chromium as a child process and drives one page in it with JSON messages over a
 * socket pair, behind the platform's web view interface. Send registers a reply under a fresh id
 * and writes the message; the reader thread in ReadLoop matches answers to replies and feeds the
 * page's events to OnEvent, which tracks frames and script contexts. A script injected into the
 * page turns messageHandlers posts into binding calls, which OnBindingCalled checks and forwards
 * to the registered handler on the main queue. mutex_ guards the state both sides share, and
 * sendMutex_ keeps messages whole on the wire.
 */
#include "bridge/chromium_web_view.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include "platform/dispatch_queue.h"

extern char** environ;

namespace kivo::test {
namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::optional<Json::Value> ParseJson(const char* begin, const char* end) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(begin, end, &value, &errors)) return std::nullopt;
  return value;
}

// A JavaScript string literal of `text` (JSON's form, which scripts accept).
std::string Literal(const std::string& text) { return Compact(Json::Value(text)); }

// The text of a console argument or a thrown value.
std::string RemoteObjectText(const Json::Value& object) {
  if (object.isMember("value")) {
    const Json::Value& v = object["value"];
    return v.isString() ? v.asString() : Compact(v);
  }
  if (object.isMember("description")) return object["description"].asString();
  return object.get("type", "?").asString();
}

bool WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A negative result means there is no such child to wait for any more, which counts as gone.
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing else to wait on for a child's exit: poll it briefly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool ChromiumWebView::Installed(const std::string& chromium) {
  return access(chromium.c_str(), X_OK) == 0;
}

std::shared_ptr<ChromiumWebView> ChromiumWebView::Launch(const Options& options,
                                                         std::string* error) {
  // The view is owned by a shared_ptr before Start runs, since its callbacks rely on
  // weak_from_this. When Start fails, dropping this pointer runs the destructor, which undoes
  // whatever steps had been reached.
  std::shared_ptr<ChromiumWebView> view(new ChromiumWebView());
  if (!view->Start(options, error)) return nullptr;
  return view;
}

bool ChromiumWebView::Start(const Options& options, std::string* error) {
  if (!Installed(options.chromium)) {
    *error = options.chromium + " is not installed";
    return false;
  }
  char pattern[] = "/tmp/kivo-chromium-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "cannot make the browser's data folder";
    return false;
  }
  dataDir_ = pattern;
  logPath_ = options.logPath.empty() ? dataDir_ + "/chromium.log" : options.logPath;
  std::random_device random;
  char suffix[17];
  // Two 8-digit hex numbers and the terminator fill the 17 bytes. The random part keeps the
  // binding's name apart from the page's own globals.
  std::snprintf(suffix, sizeof(suffix), "%08x%08x", random(), random());
  bindingName_ = std::string("__kivoWebViewPost_") + suffix;

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    *error = "socketpair failed";
    return false;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {
      options.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
      "--no-first-run", "--user-data-dir=" + dataDir_, "--remote-debugging-pipe",
      // One renderer process for the page and its frames, so cross-origin
      // frames stay in the page's target.
      "--disable-site-isolation-trials",
      "--disable-features=site-per-process,IsolateOrigins,Translate,MediaRouter,"
      "OptimizationHints,AutofillServerCommunication,DialMediaRouteProvider",
      // Nothing leaves the machine: no background traffic, no name lookups.
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
      "--disable-breakpad", "--no-pings", "--no-default-browser-check", "--mute-audio",
      "--metrics-recording-only", "--password-store=basic", "--use-mock-keychain",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.*", "about:blank"};
  // These pointers lead into the strings of args, so args must not change or go away before
  // execve; envp depends on env in the same way.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  // The inherited HOME was left out above, so the browser sees only this one and keeps its
  // per-user files in the folder the destructor deletes.
  env.push_back("HOME=" + dataDir_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = logPath_;

  pid_ = fork();
  if (pid_ == 0) {
    // The child leads its own process group, so that the destructor can kill the browser's helper
    // processes along with it.
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The socket first moves to descriptor 10 or higher, so that filling 0 to 4 cannot overwrite
    // it. This also ensures that dup2 makes real copies: those lose the close-on-exec flag and
    // survive execve, while a dup2 onto the same number would leave the flag set.
    const int channel = fcntl(sockets[1], F_DUPFD_CLOEXEC, 10);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // With --remote-debugging-pipe, Chromium reads commands from descriptor 3 and writes answers
    // to 4; a single two-way socket serves as both. Exit code 126 means this setup failed, 127
    // that execve did.
    if (channel < 0 || dup2(channel, 3) < 0 || dup2(channel, 4) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copy of the child's end, or the reader would not see end of file when
  // the browser exits.
  close(sockets[1]);
  if (pid_ < 0) {
    close(sockets[0]);
    *error = "fork failed";
    return false;
  }
  fd_ = sockets[0];
  // Started before the first Call, because answers arrive only through this thread.
  reader_ = std::thread([this] { ReadLoop(); });

  // The page: a target of our own, attached in flat mode.
  auto created = Call("Target.createTarget", [] {
    Json::Value p;
    p["url"] = "about:blank";
    return p;
  }(), "", options.startDeadline);
  if (!created || !(*created)["result"].isMember("targetId")) {
    *error = "the browser did not answer Target.createTarget; see " + logPath_;
    return false;
  }
  Json::Value attach;
  attach["targetId"] = (*created)["result"]["targetId"];
  attach["flatten"] = true;
  auto attached = Call("Target.attachToTarget", attach, "", options.startDeadline);
  if (!attached || !(*attached)["result"].isMember("sessionId")) {
    *error = "cannot attach to the page target";
    return false;
  }
  {
    // From here on Dispatch lets this session's events through to OnEvent. The reader thread
    // compares session_ at the same time, hence the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = (*attached)["result"]["sessionId"].asString();
  }

  Json::Value binding;
  binding["name"] = bindingName_;
  // session_ has to be set before these calls: Runtime.enable reports the contexts that already
  // exist as events, and OnEvent would miss them if Dispatch still dropped them.
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, Json::Value>>{{"Page.enable", Json::objectValue},
                                                        {"Runtime.enable", Json::objectValue},
                                                        {"Runtime.addBinding", binding}}) {
    auto answer = PageCall(method, params, options.startDeadline);
    if (!answer || answer->isMember("error")) {
      *error = method + " failed: " + (answer ? Compact((*answer)["error"]) : "no answer");
      return false;
    }
  }
  auto tree = PageCall("Page.getFrameTree", Json::objectValue, options.startDeadline);
  if (tree && (*tree)["result"]["frameTree"].isMember("frame")) {
    // The first frame was there before Page.enable, so its navigation may not have been reported.
    // Feeding it in as an event fills mainFrameId_ and frames_ by the usual path.
    Json::Value navigated;
    navigated["frame"] = (*tree)["result"]["frameTree"]["frame"];
    OnEvent("Page.frameNavigated", navigated);
  }
  // The shim with no names yet: window.webkit.messageHandlers is empty.
  Json::Value script;
  script["source"] = ShimSource(bindingName_, {});
  auto added = PageCall("Page.addScriptToEvaluateOnNewDocument", script, options.startDeadline);
  if (!added || !(*added)["result"].isMember("identifier")) {
    *error = "cannot install the page shim";
    return false;
  }
  // RefreshShim needs this identifier to replace the script when the handler names change.
  shimScriptId_ = (*added)["result"]["identifier"].asString();
  return true;
}

ChromiumWebView::~ChromiumWebView() {
  if (pid_ > 0) {
    // A polite close comes first. If the child is still there after 10 seconds, its whole group is
    // killed, and then the child by its own id in case it had not yet become a group leader.
    if (Alive()) Call("Browser.close", Json::objectValue, "", std::chrono::seconds(10));
    if (!WaitChild(pid_, std::chrono::seconds(10))) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      WaitChild(pid_, std::chrono::seconds(5));
    }
  }
  // The shutdown makes a blocked read return, so the join can finish. The descriptor is closed
  // only after that, since its number could otherwise be reused while the reader still reads from
  // it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  if (!dataDir_.empty()) {
    // With an error code argument remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
  }
}

// ---- the pipe -------------------------------------------------------------

bool ChromiumWebView::Send(const std::string& method, const Json::Value& params,
                           const std::string& session, Reply reply) {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    id = nextId_++;
    // Registered before anything is written, because the answer can reach the reader thread before
    // send returns.
    pending_[id] = std::move(reply);
  }
  Json::Value message;
  message["id"] = static_cast<Json::Int64>(id);
  message["method"] = method;
  message["params"] = params;
  if (!session.empty()) message["sessionId"] = session;
  std::string text = Compact(message);
  // The pipe protocol ends each message with a zero byte, the mark ReadLoop splits on.
  text.push_back('\0');
  // Held for the whole loop, since a long message may take several sends and another thread's
  // bytes must not land in between. mutex_ is free meanwhile, so the reader can go on dispatching.
  // Where both are held, sendMutex_ is taken first.
  std::lock_guard<std::mutex> lock(sendMutex_);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard<std::mutex> state(mutex_);
      // The message did not go out whole, so no answer can be expected and the reply is taken
      // back.
      pending_.erase(id);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Json::Value> ChromiumWebView::Call(const std::string& method,
                                                 const Json::Value& params,
                                                 const std::string& session,
                                                 std::chrono::milliseconds deadline) {
  // The reply shares ownership of the promise, so an answer that comes after the deadline still
  // has a live object to write to. Do not use Call on the reader thread: it would wait for an
  // answer that only this thread can deliver.
  auto promise = std::make_shared<std::promise<Json::Value>>();
  auto future = promise->get_future();
  if (!Send(method, params, session, [promise](const Json::Value& m) { promise->set_value(m); })) {
    return std::nullopt;
  }
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  Json::Value answer = future.get();
  // This member is ReadLoop's own mark for a lost connection, not something the browser sent.
  if (answer.isMember("closed")) return std::nullopt;
  return answer;
}

void ChromiumWebView::ReadLoop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // One read may bring several messages or only part of one. After {"id":1}, a zero byte and
    // {"id" the first 8 characters are dispatched, start moves to 9, and the 5 left over wait for
    // the next read.
    for (size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      auto message = ParseJson(pending.data() + start, pending.data() + end);
      if (message && message->isObject()) Dispatch(*message);
    }
    pending.erase(0, start);
  }
  std::map<int64_t, Reply> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Setting closed_ and taking the replies under one lock leaves no gap: a concurrent Send
    // either has its reply in this map or sees closed_ and refuses.
    orphans.swap(pending_);
    cv_.notify_all();
  }
  Json::Value closed;
  closed["closed"] = true;
  // Waiting callers are released at once instead of sitting out their deadlines.
  for (auto& [id, reply] : orphans) {
    if (reply) reply(closed);
  }
}

void ChromiumWebView::Dispatch(const Json::Value& message) {
  if (message.isMember("id")) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(message["id"].asInt64());
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    // Called without mutex_, because a reply may lock it itself, as evaluateJavaScript's does
    // through AddPageError.
    if (reply) reply(message);
    return;
  }
  // Events of other sessions (frames attached on their own) are not ours
  // to read; the page's session is.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.get("sessionId", "").asString() != session_) return;
  }
  OnEvent(message["method"].asString(), message["params"]);
}

// ---- events -----------------------------------------------------------------

void ChromiumWebView::OnEvent(const std::string& method, const Json::Value& params) {
  if (method == "Runtime.bindingCalled") {
    OnBindingCalled(params);
    return;
  }
  if (method == "Runtime.exceptionThrown") {
    const Json::Value& details = params["exceptionDetails"];
    std::string text = details.get("text", "").asString();
    if (details.isMember("exception")) text += " " + RemoteObjectText(details["exception"]);
    AddPageError("exception: " + text + " at " + details.get("url", "").asString() + ":" +
                 std::to_string(details.get("lineNumber", 0).asInt64()));
    return;
  }
  if (method == "Runtime.consoleAPICalled") {
    if (params["type"].asString() != "error" && params["type"].asString() != "assert") return;
    std::string text = "console." + params["type"].asString() + ":";
    for (const Json::Value& arg : params["args"]) text += " " + RemoteObjectText(arg);
    AddPageError(std::move(text));
    return;
  }
  // The lock is taken only here, since the branches above call functions that lock mutex_
  // themselves, and a std::mutex must not be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (method == "Runtime.executionContextCreated") {
    const Json::Value& context = params["context"];
    const Json::Value& aux = context["auxData"];
    const int64_t id = context["id"].asInt64();
    contextFrames_[id] = aux.get("frameId", "").asString();
    // A frame's default context is the one its own scripts run in. RefreshShim updates just these,
    // while contextFrames_ keeps the others too, so a sender can be looked up.
    if (aux.get("isDefault", false).asBool()) defaultContexts_.push_back(id);
  } else if (method == "Runtime.executionContextDestroyed") {
    const int64_t id = params["executionContextId"].asInt64();
    contextFrames_.erase(id);
    std::erase(defaultContexts_, id);
  } else if (method == "Runtime.executionContextsCleared") {
    contextFrames_.clear();
    defaultContexts_.clear();
  } else if (method == "Page.frameNavigated") {
    const Json::Value& frame = params["frame"];
    Frame record;
    record.parentId = frame.get("parentId", "").asString();
    // The protocol delivers the part after # separately from the URL.
    record.url = frame.get("url", "").asString() + frame.get("urlFragment", "").asString();
    record.securityOrigin = frame.get("securityOrigin", "").asString();
    const std::string id = frame["id"].asString();
    // A frame without a parent is the main one; its id is taken again on every such navigation, in
    // case the browser replaced the frame.
    if (record.parentId.empty()) mainFrameId_ = id;
    frames_[id] = std::move(record);
  } else if (method == "Page.frameDetached") {
    frames_.erase(params["frameId"].asString());
  } else if (method == "Page.loadEventFired") {
    // A counter rather than a flag, so that Navigate can tell a new load from an earlier one.
    ++loadEvents_;
    cv_.notify_all();
  }
}

void ChromiumWebView::OnBindingCalled(const Json::Value& params) {
  if (params["name"].asString() != bindingName_) return;
  const std::string payload = params["payload"].asString();
  auto posted = ParseJson(payload.data(), payload.data() + payload.size());
  // Page scripts can call the binding directly with any string, so the shape is checked before the
  // fields are used.
  if (!posted || !posted->isObject() || !(*posted)["name"].isString()) {
    AddPageError("a malformed message post: " + payload.substr(0, 200));
    return;
  }
  platform::ScriptMessage message;
  message.name = (*posted)["name"].asString();
  message.body = (*posted)["body"];
  std::shared_ptr<platform::ScriptMessageHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto handlerIt = handlers_.find(message.name);
    // A page that calls the binding itself under a name nobody registered
    // reaches no one, as on a phone.
    if (handlerIt == handlers_.end()) return;
    handler = handlerIt->second;
    // Who posted is what the browser says about the calling context.
    auto contextIt = contextFrames_.find(params["executionContextId"].asInt64());
    // A post whose context or frame is no longer known is dropped, because the handler could not
    // be told who sent it.
    if (contextIt == contextFrames_.end()) return;
    auto frameIt = frames_.find(contextIt->second);
    if (frameIt == frames_.end()) return;
    message.frameInfo.isMainFrame = frameIt->second.parentId.empty();
    message.frameInfo.requestUrl = frameIt->second.url;
    message.frameInfo.securityOrigin = ParseOrigin(frameIt->second.securityOrigin);
  }
  // A weak reference, so a message waiting in the queue does not keep the view alive.
  message.webView = weak_from_this();
  // This runs on the reader thread, so delivery moves to the main queue. The task holds the
  // handler itself: removing the handler after this point does not stop the delivery, nor leave it
  // with a dead object.
  platform::DispatchQueue::Main().Async(
      [handler, message = std::move(message)] { handler->didReceive(message); });
}

void ChromiumWebView::AddPageError(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  pageErrors_.push_back(std::move(text));
}

// ---- for tests ------------------------------------------------------------------

bool ChromiumWebView::Navigate(const std::string& url, std::chrono::milliseconds deadline) {
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before the command goes out, because the load event may arrive before the answer is
    // handled. With 1 load seen so far, the wait below ends once the count reaches 2.
    before = loadEvents_;
  }
  Json::Value params;
  params["url"] = url;
  auto answer = PageCall("Page.navigate", params, deadline);
  // A page that cannot be reached still gets a normal answer, with errorText inside the result, so
  // checking for "error" alone would miss it.
  if (!answer || answer->isMember("error") || (*answer)["result"].isMember("errorText")) {
    AddPageError("navigation to " + url + " failed: " + (answer ? Compact(*answer) : "no answer"));
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A lost browser ends the wait early and counts as failure. The deadline applies to the answer
  // and to the load separately, so the whole call may take up to twice as long.
  return cv_.wait_for(lock, deadline, [&] { return closed_ || loadEvents_ > before; }) && !closed_;
}

std::optional<Json::Value> ChromiumWebView::Evaluate(const std::string& expression,
                                                     std::chrono::milliseconds deadline) {
  Json::Value params;
  params["expression"] = expression;
  // The result comes back as JSON instead of a handle to an object in the page, and with
  // awaitPromise a promise is replaced by what it resolves to.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  auto answer = PageCall("Runtime.evaluate", params, deadline);
  if (!answer || answer->isMember("error") || (*answer)["result"].isMember("exceptionDetails")) {
    return std::nullopt;
  }
  // An undefined result carries no value and becomes JSON null, which keeps it apart from the
  // nullopt of a failed evaluation.
  return (*answer)["result"]["result"].get("value", Json::Value());
}

std::vector<std::string> ChromiumWebView::PageErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pageErrors_;
}

bool ChromiumWebView::Alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_;
}

// ---- platform::WebView ------------------------------------------------------------

void ChromiumWebView::evaluateJavaScript(const std::string& script) {
  Json::Value params;
  params["expression"] = script;
  // The call returns without waiting for the script, and failures show up later in PageErrors. The
  // pending reply holds only a weak reference, so it does not prolong the view's life.
  std::weak_ptr<ChromiumWebView> weak = weak_from_this();
  Send("Runtime.evaluate", params, session_, [weak, script](const Json::Value& answer) {
    auto self = weak.lock();
    if (!self || answer.isMember("closed")) return;
    if (answer.isMember("error") || answer["result"].isMember("exceptionDetails")) {
      self->AddPageError("script failed: " + script.substr(0, 200) + " " +
                         Compact(answer.isMember("error") ? answer["error"]
                                                          : answer["result"]["exceptionDetails"]));
    }
  });
}

std::optional<platform::SecurityOrigin> ChromiumWebView::mainFrameSecurityOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(mainFrameId_);
  // Until a real page has been shown there is no origin to report, and about:blank counts as no
  // page.
  if (it == frames_.end() || it->second.url.empty() || it->second.url == "about:blank") {
    return std::nullopt;
  }
  return ParseOrigin(it->second.securityOrigin);
}

void ChromiumWebView::addScriptMessageHandler(
    std::shared_ptr<platform::ScriptMessageHandler> handler, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[name] = std::move(handler);
  }
  // Called after the lock is released, because it takes mutex_ again in HandlerNames and Send.
  RefreshShim();
}

void ChromiumWebView::removeScriptMessageHandler(const std::string& name) {
  std::shared_ptr<platform::ScriptMessageHandler> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(name);
    // An unknown name changes nothing, so the page scripts are left as they are.
    if (it == handlers_.end()) return;
    removed = std::move(it->second);  // released after the lock
    handlers_.erase(it);
  }
  RefreshShim();
}

std::vector<std::string> ChromiumWebView::HandlerNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

// The document scripts of later pages get the new names, and every frame
// shown now is updated in place.
void ChromiumWebView::RefreshShim() {
  const std::string source = ShimSource(bindingName_, HandlerNames());
  const auto deadline = std::chrono::seconds(10);
  // The old script is removed first; otherwise each later document would run one more shim for
  // every change of names.
  if (!shimScriptId_.empty()) {
    Json::Value remove;
    remove["identifier"] = shimScriptId_;
    PageCall("Page.removeScriptToEvaluateOnNewDocument", remove, deadline);
    shimScriptId_.clear();
  }
  Json::Value add;
  add["source"] = source;
  if (auto added = PageCall("Page.addScriptToEvaluateOnNewDocument", add, deadline)) {
    shimScriptId_ = (*added)["result"].get("identifier", "").asString();
  }
  std::vector<int64_t> contexts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the calls below run without the lock, which the reader needs to deliver their
    // answers. A context that vanishes meanwhile yields an error answer, which is ignored.
    contexts = defaultContexts_;
  }
  for (int64_t context : contexts) {
    Json::Value params;
    params["expression"] = source;
    params["contextId"] = static_cast<Json::Int64>(context);
    // Waited for, so the names are in place when the caller goes on.
    PageCall("Runtime.evaluate", params, deadline);
  }
}

// Builds the script that gives a page its messageHandlers object. Every run makes a fresh object
// from the full list, so a removed name disappears from the page, and where the binding is absent
// nothing is touched. An undefined body is sent as null, since JSON.stringify would leave the
// member out.
std::string ChromiumWebView::ShimSource(const std::string& binding,
                                        const std::vector<std::string>& names) {
  // Typed as an array from the start, so that no names give [] and not null, on which forEach
  // would throw.
  Json::Value list(Json::arrayValue);
  for (const auto& n : names) list.append(n);
  return "(function(){var b=window[" + Literal(binding) + "];"
         "if(typeof b!=='function')return;"
         "var names=" + Compact(list) + ";var handlers={};"
         "names.forEach(function(n){handlers[n]=Object.freeze({postMessage:function(body){"
         "b(JSON.stringify({name:n,body:body===undefined?null:body}));}});});"
         "if(typeof window.webkit!=='object'||window.webkit===null)window.webkit={};"
         "window.webkit.messageHandlers=handlers;})();";
}

platform::SecurityOrigin ChromiumWebView::ParseOrigin(const std::string& origin) {
  platform::SecurityOrigin out;
  const size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return out;  // opaque ("null")
  out.protocol = origin.substr(0, scheme);
  std::string rest = origin.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.erase(slash);
  const size_t colon = rest.rfind(':');
  const size_t bracket = rest.rfind(']');
  // A colon inside an IPv6 address is not a port mark. In [::1] the last colon is at 2 and the
  // bracket at 4, so all of it is the host; in [::1]:80 the colon at 5 follows the bracket and the
  // port is 80.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    out.host = rest.substr(0, colon);
    out.port = std::atoi(rest.c_str() + colon + 1);
  } else {
    out.host = rest;
  }
  return out;
}

}  // namespace kivo::test
