#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kivo::test {
namespace {

// Turns a failed setup call into an exception, so a test stops at the step named in `what`.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names both certificates because "hash" is computed from the subject's public key and
// "keyid" is looked up in the issuer. The public key must therefore be set before this runs.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed CA; otherwise the result is a server certificate signed by
// `issuer_key`. The caller owns the returned certificate.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const std::string& san) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates clocks that differ a little; the certificate expires a
  // day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, which is why the subject name has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The "keyid" lookup for the server certificate reads this identifier from the CA.
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, san.c_str());
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  Check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestPki::TestPki(const std::string& dir, const std::string& name, const std::string& san) {
  ca_key_ = EVP_EC_gen("P-256");
  server_key_ = EVP_EC_gen("P-256");
  Check(ca_key_ != nullptr && server_key_ != nullptr, "key");
  // The CA comes first, as the server certificate takes its issuer name and key identifier from
  // it. Serials 1 and 2 keep the two distinct under the same issuer.
  ca_cert_ = MakeCert(ca_key_, ("kivo test " + name).c_str(), nullptr, ca_key_, 1, san);
  server_cert_ = MakeCert(server_key_, "kivo test server", ca_cert_, ca_key_, 2, san);
  ca_file_ = dir + "/" + name + ".pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  Check(f != nullptr, "write CA file");
  PEM_write_X509(f, ca_cert_);
  std::fclose(f);
}

TestPki::~TestPki() {
  X509_free(server_cert_);
  X509_free(ca_cert_);
  EVP_PKEY_free(server_key_);
  EVP_PKEY_free(ca_key_);
}

TlsTestServer::TlsTestServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up (a refused certificate) must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  Check(ctx_ != nullptr, "SSL_CTX_new");
  // The context takes its own references to the certificate and the key. With the certificate
  // loaded first, loading the key also checks that the two belong together.
  Check(SSL_CTX_use_certificate(ctx_, pki.server_cert()) == 1, "certificate");
  Check(SSL_CTX_use_PrivateKey(ctx_, pki.server_key()) == 1, "private key");
  Listen();
}

TlsTestServer::TlsTestServer(Handler handler) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  Listen();
}

// The socket is already listening when this returns, so a client can connect at once, even before
// the acceptor first polls. The thread starts last because it reads the socket and the stop pipe.
void TlsTestServer::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "bind");
  Check(::listen(listen_fd_, 64) == 0, "listen");
  // Port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Check(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The byte in the pipe wakes the acceptor from its endless poll. Once it is joined no worker can
// be added, and the context is freed only after the last worker has ended.
TlsTestServer::~TlsTestServer() {
  char c = 1;
  (void)!::write(stop_pipe_[1], &c, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out so that they are joined without the lock: a worker needs it to
    // record its request and would otherwise never finish.
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(ctx_);
}

std::string TlsTestServer::Url(const std::string& path) const {
  return (ctx_ != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Returns a copy taken under the lock. A request is recorded before its response is sent, so a
// client that has its answer will find its request here.
std::vector<TlsTestServer::Request> TlsTestServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TlsTestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // An interrupted poll is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop byte is checked before new connections and is never read, so the pipe stays
    // readable.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A silent client can block a single read or write for ten seconds at most, which keeps the
    // destructor's join from hanging on it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Owns `fd` and closes it on the normal way out, whether or not a whole request arrived.
void TlsTestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
  }
  // Both transports return a positive byte count, or zero or less on end, timeout or error, so the
  // loops below need not know which one is in use.
  auto recv_some = [&](char* buf, int size) {
    return ssl != nullptr ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(size), 0));
  };
  auto send_some = [&](const char* buf, int size) {
    return ssl != nullptr ? SSL_write(ssl, buf, size)
                          : static_cast<int>(::send(fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL));
  };
  // A client that refuses the certificate fails the handshake, and no request is recorded for it.
  if (ssl == nullptr || SSL_accept(ssl) == 1) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      int n = recv_some(buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    if (head_end != std::string::npos) {
      Request request;
      std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' ');
      size_t sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4: "/a?b=1".
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = line.substr(colon + 1);
          size_t b = value.find_first_not_of(' ');
          // Only leading spaces are dropped, and a repeated header keeps its last value.
          request.headers[name] = b == std::string::npos ? "" : value.substr(b);
        }
        pos = end + 2;
      }
      // The read that completed the head may have brought the start of the body with it.
      request.body = data.substr(head_end + 4);
      size_t length = 0;
      auto it = request.headers.find("content-length");
      if (it != request.headers.end()) length = std::stoul(it->second);
      while (request.body.size() < length) {
        int n = recv_some(buf, sizeof(buf));
        // If the client stops early, the handler still gets the part that arrived.
        if (n <= 0) break;
        request.body.append(buf, static_cast<size_t>(n));
      }
      // Called without the lock, so handlers of parallel connections can run at the same time.
      Response response = handler_(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      // A 304 answer has no body, so both the length and the body are left out.
      if (response.status != 304) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      if (response.status != 304) {
        out += response.truncate_body_to >= 0
                   ? response.body.substr(0, static_cast<size_t>(response.truncate_body_to))
                   : response.body;
      }
      size_t sent = 0;
      // A send may take only part of the buffer; the loop carries on from there.
      while (sent < out.size()) {
        int n = send_some(out.data() + sent, static_cast<int>(out.size() - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (ssl != nullptr) SSL_shutdown(ssl);
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
}

}  // namespace kivo::test
