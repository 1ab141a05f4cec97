// The report sender: enciphers a finished report text and posts it over plain
// HTTP/1.1, each report on a detached thread of its own ("TelvoReport") that
// owns copies of the url, key and text, so the sender and its context may go
// away while reports are still in flight. telvo_http::Request is the minimal
// client it uses: one connection, one request, the answer read up to its
// status line (or whole, bounded) with send/receive time-outs.
//
// Threading: TelvoReporterHttp is driven by its context under the context's
// lock; DoReport only starts a thread. A Request serves one send() on one
// thread. ResponseReader is a plain parser with no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nn/report/telvo_context.h"

namespace telvo {

class TelvoReporterHttp : public TelvoReporter {
 public:
  // 3 for a key that is not 16 bytes (the cipher reads exactly 16); else 0.
  int32_t Initialize(const std::string& url, const std::string& key) override;
  int32_t Uninitialize() override;
  // Drops the report on the excluded system versions; otherwise starts the
  // sending thread (a report that cannot get a thread is dropped). 0.
  int32_t DoReport(const std::string& report) override;

 private:
  std::string url_;
  std::string key_;  // never logged
};

}  // namespace telvo

namespace telvo_http {

// Address family asked of name resolution: 0 IPv4, 1 IPv6, other either.
enum InternetProtocol : uint8_t { kIPv4 = 0, kIPv6 = 1, kAnyFamily = 2 };

struct Response {
  int32_t status = 0;  // 0 until a status line has been read
  std::vector<std::string> headers;
  std::vector<uint8_t> body;
};

// Incremental reader of an HTTP/1.1 answer. Numbers that do not parse, an
// over-long line or an over-large body end the answer and set error().
class ResponseReader {
 public:
  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kMaxBody = 1 << 20;

  explicit ResponseReader(bool status_only) : status_only_(status_only) {}
  // Consumes `size` bytes; true once the answer is complete (nothing more
  // need be read).
  bool Feed(const char* data, size_t size);
  bool finished() const { return phase_ == Phase::kDone; }
  const Response& response() const { return response_; }
  Response TakeResponse() { return std::move(response_); }
  // Why the answer was cut short; empty when it was not.
  const std::string& error() const { return error_; }

 private:
  enum class Phase { kStatus, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kDone };
  void Run();
  bool TakeLine(std::string& line);
  void HandleStatusLine(const std::string& line);
  void HandleHeaderLine(const std::string& line);
  void StartBody();
  void Fail(const char* why);

  bool status_only_;
  Phase phase_ = Phase::kStatus;
  std::string pending_;
  Response response_;
  std::string error_;
  size_t header_bytes_ = 0;
  bool chunked_ = false;
  bool has_length_ = false;
  size_t expected_length_ = 0;
  size_t chunk_left_ = 0;
};

class Request {
 public:
  // Splits `url` into scheme ("http" when none), domain, port ("80" when
  // none) and path ("/" when none; the fragment is cut). Never fails.
  Request(const std::string& url, InternetProtocol protocol, int timeout_seconds,
          bool status_only);

  // One exchange; every failure answers status 0. Only the scheme "http" is
  // spoken. Writes never raise SIGPIPE.
  Response send(const std::string& method, const std::vector<uint8_t>& body,
                const std::vector<std::string>& header_lines);

  // The request's bytes up to and including the empty line.
  std::string RequestHead(const std::string& method, size_t body_length,
                          const std::vector<std::string>& header_lines) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& domain() const { return domain_; }
  const std::string& port() const { return port_; }
  const std::string& path() const { return path_; }

 private:
  InternetProtocol protocol_;
  std::string scheme_;
  std::string domain_;
  std::string port_;
  std::string path_;
  int timeout_;
  bool status_only_;
};

}  // namespace telvo_http
