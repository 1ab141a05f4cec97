/*
 * Runs HTTP transfers on one detached worker thread with a single curl multi handle. Start queues
 * a Transfer and wakes the worker; Run takes the queue over, Begin configures an easy handle and
 * files the transfer under it in running, OnHeader and OnBody collect the answer, and Finish fills
 * in the result and calls the completion. The pending queue and the extra CA path are shared
 * between threads, each behind its own mutex, while running belongs to the worker. Completions run
 * on that same thread, so a slow one delays all other transfers.
 */
#include "net/https/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log/zvc_log.h"

#define HTTPS_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::net {
namespace {

std::mutex& CaMutex() {
  static std::mutex m;
  return m;
}
std::string& CaFile() {
  // The detached worker may still read the path while statics are destroyed at exit. The returned
  // reference must be used only with CaMutex held.
  static auto* path = new std::string;  // never destroyed
  return *path;
}

bool HasLineBreak(const std::string& s) {
  // NUL counts too: header lines go to curl as C strings, which would end at it.
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// One transfer in flight: the request, its curl handles and what has come
// back so far. Owned by the worker.
struct Transfer {
  HttpsRequest request;
  HttpsClient::Completion done;
  HttpsResponse response;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // Download state.
  int fd = -1;
  std::string temp_path;
  bool write_failed = false;

  // A temp_path that is still set means the file was not renamed into place, so it is deleted. A
  // handle that was added to the multi must be removed from it first, as Finish does.
  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (fd >= 0) ::close(fd);
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
  }

  long CurrentStatus() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool OpenTemp() {
    // A name beside the target keeps both in one directory, so rename can replace the target in
    // one step. mkostemp overwrites the X's and therefore gets a writable, NUL-terminated copy; it
    // creates the file with mode 0600, which the finished download keeps.
    std::string pattern = request.download_path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      response.open_errno = errno;
      return false;
    }
    temp_path.assign(name.data());
    return true;
  }

  // Completes a download: flush, close and move the file into place.
  bool FinishFile() {
    if (fd < 0 && !OpenTemp()) return false;  // a 200 answer with no body
    bool ok = ::fsync(fd) == 0;
    // Close runs even if fsync failed, and fd is then reset so the destructor does not close that
    // number again, which might by then belong to another file.
    ok = (::close(fd) == 0) && ok;
    fd = -1;
    if (ok && ::rename(temp_path.c_str(), request.download_path.c_str()) == 0) {
      temp_path.clear();
      return true;
    }
    return false;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  AddResponseHeaderLine(std::string(data, n), &t->response.headers);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request.download_path.empty()) {
    t->response.body.insert(t->response.body.end(), reinterpret_cast<uint8_t*>(data),
                            reinterpret_cast<uint8_t*>(data) + n);
    return n;
  }
  // Downloads keep only the body of a 200 answer, streamed to disk.
  if (t->CurrentStatus() != 200) return n;
  if (t->fd < 0 && !t->OpenTemp()) {
    t->write_failed = true;
    return 0;  // aborts the transfer
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

}  // namespace

struct HttpsClient::Impl {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> pending;  // guarded by mutex
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;  // worker only
  std::thread worker;

  void Run();
  void Begin(std::unique_ptr<Transfer> t);
  void Finish(CURL* easy, CURLcode code);
};

void HttpsClient::Impl::Begin(std::unique_ptr<Transfer> t) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    t->response.curl_code = CURLE_FAILED_INIT;
    t->response.error = "curl_easy_init failed";
    HttpsClient::Completion done = std::move(t->done);
    if (done) done(t->response);
    return;
  }
  t->easy = easy;
  const HttpsRequest& r = t->request;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may never leave TLS: the request may carry a signature.
  // One to http:// ends the transfer with CURLE_UNSUPPORTED_PROTOCOL.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read when the worker begins the transfer, not in Start, so a change made in between still
  // applies.
  std::string ca = HttpsClient::ExtraCaFile();
  if (!ca.empty()) {
    // The extra file joins the system store rather than replacing it.
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* capath = (info != nullptr && info->capath != nullptr) ? info->capath : "/etc/ssl/certs";
    curl_easy_setopt(easy, CURLOPT_CAPATH, capath);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  long timeout = r.timeout_s > 0 ? r.timeout_s : 60;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  if (r.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    static const char kEmpty[] = "";
    // curl keeps this pointer without copying, so the body must stay unchanged in the Transfer
    // until the end. A null pointer would make curl ask a read callback for data, hence the empty
    // string for an empty body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     r.body.empty() ? kEmpty : reinterpret_cast<const char*>(r.body.data()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // Fields are set in order, a later one replacing an earlier one of the
  // same name; text that would break the header block is refused.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || name.find(':') != std::string::npos || HasLineBreak(name) ||
        HasLineBreak(value)) {
      HTTPS_LOG(kLevelWarn, "HttpsClient dropped a malformed request header (name length %zu)",
                name.size());
      continue;
    }
    // Given "X-A: 1" and then "x-a: 2", the first is erased and only "x-a: 2" is sent.
    for (auto it = fields.begin(); it != fields.end();) {
      it = strcasecmp(it->first.c_str(), name.c_str()) == 0 ? fields.erase(it) : it + 1;
    }
    fields.emplace_back(name, value);
  }
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  bool has_expect = false;
  for (const auto& [name, value] : fields) {
    if (strcasecmp(name.c_str(), "Expect") == 0) has_expect = true;
    // "Name;" is curl's form for a field sent with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());

  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) {
    t->response.curl_code = CURLE_FAILED_INIT;
    t->response.error = curl_multi_strerror(mc);
    HttpsClient::Completion done = std::move(t->done);
    if (done) done(t->response);
    return;
  }
  // The map takes over the pointer and the Transfer itself does not move, so the addresses given
  // to curl for callbacks, error text, body and header list stay valid.
  running.emplace(easy, std::move(t));
}

void HttpsClient::Impl::Finish(CURL* easy, CURLcode code) {
  auto it = running.find(easy);
  if (it == running.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  running.erase(it);
  // Must come before t.reset() cleans up the handle; the status, too, is read while the handle
  // exists.
  curl_multi_remove_handle(multi, easy);
  HttpsResponse& resp = t->response;
  resp.curl_code = static_cast<int>(code);
  resp.status = t->CurrentStatus();
  if (code != CURLE_OK) {
    resp.error = t->error_buffer[0] != '\0' ? t->error_buffer : curl_easy_strerror(code);
  }
  if (!t->request.download_path.empty()) {
    // FinishFile comes last and runs only if the earlier tests pass, so a 404 or a broken transfer
    // does not replace the target.
    resp.file_written = code == CURLE_OK && resp.status == 200 && !t->write_failed && t->FinishFile();
  }
  HttpsClient::Completion done = std::move(t->done);
  // The handles and any unfinished temporary file go before the caller
  // hears of the result.
  HttpsResponse result = std::move(resp);
  t.reset();
  if (done) done(result);
}

void HttpsClient::Impl::Run() {
  pthread_setname_np(pthread_self(), "KivoHttpsThread");
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Emptying the queue in one swap means the lock is not held in Begin and Finish, so a
      // completion may call Start again without deadlock.
      fresh.swap(pending);
    }
    for (auto& t : fresh) Begin(std::move(t));
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      // Both arguments are read before Finish removes the handle, which invalidates msg.
      if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
    }
    // Sleeps until a socket is ready, a curl timer is due, Start wakes it or 1000 ms pass. A
    // wake-up sent before the poll begins is kept and ends it at once, so a transfer queued just
    // before is not left waiting.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The multi handle must exist before the worker starts using it. The raw impl pointer stays
  // valid because the one client is never destroyed.
  impl_->multi = curl_multi_init();
  impl_->worker = std::thread([impl = impl_.get()] { impl->Run(); });
  impl_->worker.detach();
}

HttpsClient::~HttpsClient() = default;

HttpsClient& HttpsClient::Shared() {
  // Never destroyed: transfers may still run while the process exits.
  static HttpsClient* client = new HttpsClient();
  return *client;
}

void HttpsClient::Start(HttpsRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pending.push_back(std::move(t));
  }
  // Comes after the push: woken earlier, the worker could find the queue empty and sleep again.
  curl_multi_wakeup(impl_->multi);
}

void HttpsClient::SetExtraCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(CaMutex());
  CaFile() = path;
}

std::string HttpsClient::ExtraCaFile() {
  std::lock_guard<std::mutex> lock(CaMutex());
  return CaFile();
}

void AddResponseHeaderLine(const std::string& line, std::map<std::string, std::string>* headers) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim answer).
    headers->clear();
    return;
  }
  size_t colon = line.find(':');
  // Also skips the blank line that ends a header block. Only the first colon splits, so values
  // such as URLs keep theirs.
  if (colon == std::string::npos || colon == 0) return;
  std::string name = Trim(line.substr(0, colon));
  std::string value = Trim(line.substr(colon + 1));
  if (name.empty()) return;
  // Two "Via" lines with "a" and "b" give "a, b". The lookup minds case, so "via" would be an
  // entry of its own.
  auto it = headers->find(name);
  if (it == headers->end()) {
    headers->emplace(name, value);
  } else if (it->second.empty()) {
    it->second = value;
  } else if (!value.empty()) {
    // Empty members of a repeated field are dropped, not joined as ", ".
    it->second += ", " + value;
  }
}

}  // namespace kivo::net
