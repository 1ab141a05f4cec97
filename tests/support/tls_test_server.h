// Test helpers for HTTP(S): a throw-away certificate authority with a server
// certificate for 127.0.0.1/localhost, and a tiny HTTP/1.1 server (HTTPS,
// or plain HTTP when made without a PKI) on a loopback port chosen by the
// OS that answers each request (one per connection) from a handler. The
// server runs on threads of its own; the handler runs there too.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::test {

// A CA (its certificate written as PEM into `dir`) and a server key pair
// with a certificate that CA signed for the names in `san`.
class TestPki {
 public:
  explicit TestPki(const std::string& dir, const std::string& name = "ca",
                   const std::string& san = "IP:127.0.0.1,DNS:localhost");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  std::string ca_file_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
};

class TlsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, only this many body bytes are sent (Content-Length still
    // announces the whole body) before the connection is closed.
    long truncate_body_to = -1;
  };
  using Handler = std::function<Response(const Request&)>;

  TlsTestServer(const TestPki& pki, Handler handler);
  // Plain HTTP.
  explicit TlsTestServer(Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>" ("http://" for a plain server).
  std::string Url(const std::string& path) const;
  std::vector<Request> requests();

 private:
  void Listen();
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace kivo::test
