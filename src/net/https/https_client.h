// HttpsClient: the process's HTTP(S) transfer service over libcurl. One
// worker thread "KivoHttpsThread" drives every transfer through one curl
// multi handle; Start() may be called from any thread and returns at once,
// and the completion runs later on the worker thread (never inside Start).
// TLS peers are always verified (certificate chain and host name) against
// the system's trust store plus an optional extra CA file.
#ifndef KIVO_NET_HTTPS_HTTPS_CLIENT_H_
#define KIVO_NET_HTTPS_HTTPS_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::net {

struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Request header fields in the order they are set; a later field replaces
  // an earlier one of the same name (names compare without case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;  // POST body
  // Idle time-out: the connection must be made, and afterwards data must
  // keep moving, within this many seconds.
  int timeout_s = 60;
  // When set, a 200 body is streamed into a temporary file next to this
  // path and renamed onto it once complete; nothing is kept in memory.
  std::string download_path;
};

struct HttpsResponse {
  int curl_code = 0;       // 0: the exchange completed (any HTTP status)
  std::string error;       // curl's text when curl_code is not 0
  long status = 0;         // HTTP status of the final response; 0 for none
  // Header fields of the final response, names as received; repeated
  // fields joined with ", ".
  std::map<std::string, std::string> headers;
  std::vector<uint8_t> body;  // empty for downloads
  // Downloads only: true when the body was stored at download_path.
  bool file_written = false;
  // Downloads only: errno of a failed temporary-file open (0 otherwise).
  int open_errno = 0;
};

// Adds one received header line ("Name: value", line break included or not)
// to `headers`: a status line ("HTTP/...") starts a new response and clears
// them; a line without a name is ignored; a repeated name joins its
// non-empty values with ", ".
void AddResponseHeaderLine(const std::string& line, std::map<std::string, std::string>* headers);

class HttpsClient {
 public:
  using Completion = std::function<void(HttpsResponse& response)>;

  // The process-wide client; created on first use and never destroyed.
  static HttpsClient& Shared();

  // Queues one transfer. `done` runs exactly once on the worker thread.
  void Start(HttpsRequest request, Completion done);

  // A PEM file of extra trusted CAs, used besides the system store by
  // transfers started afterwards; empty for none.
  static void SetExtraCaFile(const std::string& path);
  static std::string ExtraCaFile();

  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  struct Impl;

 private:
  HttpsClient();
  ~HttpsClient();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::net

#endif  // KIVO_NET_HTTPS_HTTPS_CLIENT_H_
