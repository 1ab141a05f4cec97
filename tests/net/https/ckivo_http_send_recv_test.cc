/*
 * Runs CKIVOHttpSendRecv against a local TLS server and checks posts, redirects, certificate
 * refusal, proxy rewriting and downloads to a file. A test sets handler_ to script the server's
 * answer, starts a request with a Collector's callback, and blocks in Wait() until the callback
 * delivers an Outcome. Only then does it look at the requests the server recorded or the files on
 * disk. The proxy and the extra CA file are process-wide settings, which SetUp puts back for each
 * test.
 */
#include "net/https/ckivo_http_send_recv.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "support/tls_test_server.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::TlsTestServer;

// What one callback delivered. The initial code 99 is none of the results expected here (0, 1 and
// -1), so an Outcome that was never filled in cannot pass for one.
struct Outcome {
  int code = 99;
  std::string body;
  std::map<std::string, std::string> headers;
  std::thread::id thread;
};

// Collects one callback; Wait() gives it or fails after a deadline.
class Collector {
 public:
  // The lambda keeps a pointer to this Collector, which must therefore outlive the request. The
  // promise takes one value only, and a second set_value would throw, so each request needs its
  // own Collector.
  CKIVOHttpSendRecv::Callback callback() {
    return [this](int code, ZVCopyOnWriteBuffer& body, const std::map<std::string, std::string>& h) {
      Outcome o;
      o.code = code;
      // Copies by length, so zero bytes in a body survive.
      o.body.assign(reinterpret_cast<const char*>(body.cdata()), body.size());
      o.headers = h;
      o.thread = std::this_thread::get_id();
      promise_.set_value(o);
    };
  }
  // Call once per Collector: a promise hands out its future a single time and throws on the next
  // request for it.
  Outcome Wait() {
    auto future = promise_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.valid() ? future.get() : Outcome{};
  }

 private:
  std::promise<Outcome> promise_;
};

// A file that cannot be opened also gives an empty string, so a test for an empty file must check
// Exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Counts names of every sort except "." and "..", hidden ones included, so a leftover temporary
// file shows up. A directory that cannot be opened counts as 0.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

class HttpsSendRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<kivo::test::TestPki>(dir_.path());
    // Set again for every test, because the host name test points this setting at a different CA.
    kivo::net::HttpsClient::SetExtraCaFile(pki_->ca_file());
    // The lambda reads handler_ at each request, not when the server is built, so a test can
    // install or replace its handler after SetUp. With none set, a default Response is returned.
    server_ = std::make_unique<TlsTestServer>(*pki_, [this](const TlsTestServer::Request& r) {
      return handler_ ? handler_(r) : TlsTestServer::Response{};
    });
    // Drops any proxy that an earlier test left in the global profile.
    ZVGlobalEnvConfig::setGlobalEnv("default");
  }
  // Stops the server while handler_ still exists, since the server's lambda reaches it through
  // this fixture.
  void TearDown() override { server_.reset(); }

  // Changes only the two proxy fields of the current profile and installs the result as custom. It
  // lasts until the next setGlobalEnv or SetCurrentEnv.
  void SetProxy(const std::string& domain, int app_id) {
    ZVEnvProfile profile = ZVGlobalEnvConfig::GetCurrentEnv();
    profile.GetProxyEnv().domain = domain;
    profile.GetProxyEnv().sdk_app_id = app_id;
    ZVGlobalEnvConfig::SetCurrentEnv(profile, ZVEnvProfile::kCustom);
  }

  kivo::test::TempDir dir_;
  // Kept apart from dir_, which holds the certificates, so that CountEntries sees only what
  // downloads leave behind.
  kivo::test::TempDir files_;
  std::unique_ptr<kivo::test::TestPki> pki_;
  std::function<TlsTestServer::Response(const TlsTestServer::Request&)> handler_;
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(HttpsSendRecvTest, PostErrorStatusCompletesWithBodyAndHeaders) {
  handler_ = [](const TlsTestServer::Request&) {
    return TlsTestServer::Response{500, {{"X-Answer", "yes"}}, "server broke", -1};
  };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("ping-body", 9);
  Collector collector;
  // The return value 0 tells only that the request was started; its result arrives through the
  // callback.
  EXPECT_EQ(sender->sendHttpsRequest(body, server_->Url("/report"), collector.callback()), 0);
  Outcome o = collector.Wait();
  // For a post, code 0 means that an HTTP answer came back, whatever its status: a 500 still
  // delivers its body and headers.
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.body, "server broke");
  EXPECT_EQ(o.headers.at("X-Answer"), "yes");
  // The callback runs on a thread other than the caller's, so state shared with it needs
  // synchronization; the Collector's promise provides that here.
  EXPECT_NE(o.thread, std::this_thread::get_id());
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/report");
  EXPECT_EQ(requests[0].body, "ping-body");
  // The server's request headers are looked up by lower-case name.
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
}

TEST_F(HttpsSendRecvTest, ARedirectToPlainHttpFailsWithoutSendingTheBody) {
  // A plain listener stands where the redirect points.
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(plain, 4), 0);
  socklen_t len = sizeof(addr);
  // The bind used port 0, so the system picked a free port and getsockname is needed to learn it.
  ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/report";
  handler_ = [&](const TlsTestServer::Request& r) {
    // Status 307 keeps the method and the body, so following this redirect would repost the body
    // in plain text.
    if (r.target == "/moved") return TlsTestServer::Response{307, {{"Location", target}}, "", -1};
    return TlsTestServer::Response{200, {}, "ok", -1};
  };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("usersig=secret", 14);
  Collector collector;
  sender->sendHttpsRequest(body, server_->Url("/moved"), collector.callback());
  EXPECT_EQ(collector.Wait().code, 1);
  // Nothing connected to the plain port.
  pollfd pfd{plain, POLLIN, 0};
  // A waiting connection would make the listening socket readable. A result of 0 with no timeout
  // means that none is queued, which counts as proof only because the request has already
  // finished.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  ::close(plain);

  // A redirect that stays on https is still followed.
  handler_ = [&](const TlsTestServer::Request& r) {
    // Same status and path as before; only the scheme of the target differs, so the refusal above
    // comes from the scheme and not from redirects as such.
    if (r.target == "/moved") return TlsTestServer::Response{307, {{"Location", server_->Url("/new")}}, "", -1};
    return TlsTestServer::Response{200, {}, "landed", -1};
  };
  Collector again;
  sender->sendHttpsRequest(body, server_->Url("/moved"), again.callback());
  Outcome o = again.Wait();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.body, "landed");
}

TEST_F(HttpsSendRecvTest, PostWithHeadersSetsThemOnceEach) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "ok", -1}; };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  std::string big(5000, 'b');  // large enough that curl would ask for 100-continue
  ZVCopyOnWriteBuffer body(big.data(), big.size());
  // Key order puts "X-Kind" before "x-kind": the later one wins.
  std::map<std::string, std::string> headers = {
      {"Content-Type", "application/json"}, {"X-Kind", "first"}, {"x-kind", "second"},
      {"X-Bad", "a\r\nInjected: 1"}};
  Collector collector;
  sender->sendHttpsRequest(headers, body, server_->Url("/h"), collector.callback());
  EXPECT_EQ(collector.Wait().code, 0);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, big);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The two spellings are separate keys in the std::map but one header in HTTP, so just one of
  // them is sent.
  EXPECT_EQ(requests[0].headers.at("x-kind"), "second");
  // The value with a line break is not cut or cleaned: the whole X-Bad header is left out, and so
  // the line after the break never becomes a header.
  EXPECT_EQ(requests[0].headers.count("injected"), 0u);
  EXPECT_EQ(requests[0].headers.count("x-bad"), 0u);
}

TEST_F(HttpsSendRecvTest, PostToUnreachableHostFailsWithCodeOne) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listen() reserves the port, so no other process can start answering on it. The
  // socket stays open until the callback has come.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("x", 1);
  Collector collector;
  sender->sendHttpsRequest(body, url, collector.callback());
  Outcome o = collector.Wait();
  ::close(fd);
  // No HTTP answer at all gives code 1 with an empty body and no headers, unlike the 500 answer
  // above, which gives 0.
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.body.empty());
  EXPECT_TRUE(o.headers.empty());
}

TEST_F(HttpsSendRecvTest, ServerOutsideTheTrustedCasIsRefused) {
  // A second CA written to the same directory under another name. It is not passed to
  // SetExtraCaFile, so the client has no reason to accept its certificates.
  kivo::test::TestPki other(dir_.path(), "other");
  TlsTestServer untrusted(other, [](const TlsTestServer::Request&) {
    return TlsTestServer::Response{200, {}, "secret", -1};
  });
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("x", 1);
  Collector collector;
  sender->sendHttpsRequest(body, untrusted.Url("/"), collector.callback());
  Outcome o = collector.Wait();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.body.empty());
  // The refusal comes during the TLS handshake, before any HTTP is sent, so the server has no
  // request on record.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(HttpsSendRecvTest, HostNameMustMatchTheCertificate) {
  // A trusted CA, but the certificate names another host.
  kivo::test::TestPki named(dir_.path(), "named", "DNS:elsewhere.test");
  // With this CA accepted, the name in the certificate is the remaining ground for refusal. SetUp
  // restores the usual CA for the next test.
  kivo::net::HttpsClient::SetExtraCaFile(named.ca_file());
  TlsTestServer mismatched(named, [](const TlsTestServer::Request&) {
    return TlsTestServer::Response{200, {}, "secret", -1};
  });
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("x", 1);
  Collector collector;
  sender->sendHttpsRequest(body, mismatched.Url("/"), collector.callback());
  Outcome o = collector.Wait();
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.body.empty());
  EXPECT_TRUE(mismatched.requests().empty());
}

TEST_F(HttpsSendRecvTest, CallbackRunsAfterTheSenderIsGone) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "late", -1}; };
  Collector collector;
  {
    // The test's only reference to the sender, and the body too, end with this block, possibly
    // before the answer arrives. The request has to keep alive what it still needs, while the
    // Collector outside the block stays valid for the callback.
    auto sender = std::make_shared<CKIVOHttpSendRecv>();
    ZVCopyOnWriteBuffer body("x", 1);
    sender->sendHttpsRequest(body, server_->Url("/"), collector.callback());
  }
  Outcome o = collector.Wait();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.body, "late");
}

// One row of the rewrite table: the URL asked for, the URL to connect to, and the value of the
// real-host header.
struct ProxyCase {
  std::string target;
  std::string expected_url;
  std::string expected_host;
};

TEST_F(HttpsSendRecvTest, ProxyRewriteTable) {
  SetProxy("https://proxy.test", 1400);
  const ProxyCase cases[] = {
      {"https://h", "https://proxy.test", "h"},
      {"https://h/", "https://proxy.test/", "h"},
      {"https://api.room.test/cgi/run?x=1#f", "https://proxy.test/cgi/run?x=1#f", "api.room.test"},
      {"http://plain.test/path", "https://proxy.test", "http://plain.test/path"},
      {"ftp://x/?next=https://y/z", "https://proxy.test", "ftp://x/?next=https://y/z"},
  };
  for (const ProxyCase& c : cases) {
    std::string proxy = "https://proxy.test";
    // The stale real host must be overwritten and the unrelated header kept, which makes three
    // entries with the app id.
    std::map<std::string, std::string> headers = {{"X-Kivo-Real-Host", "stale"}, {"Keep", "1"}};
    CKIVOHttpSendRecv::getProxyParameters(proxy, c.target, headers);
    EXPECT_EQ(proxy, c.expected_url) << c.target;
    EXPECT_EQ(headers["X-Kivo-Real-Host"], c.expected_host) << c.target;
    // The app id is not an argument; it comes from the global profile that SetProxy installed.
    EXPECT_EQ(headers["X-Kivo-Sdkappid"], "1400");
    EXPECT_EQ(headers["Keep"], "1");
    EXPECT_EQ(headers.size(), 3u);
  }
}

TEST_F(HttpsSendRecvTest, PostGoesThroughTheConfiguredProxy) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "via", -1}; };
  // The local server plays the proxy. The request names another host, so it can only arrive here
  // if the URL was rewritten.
  SetProxy(server_->Url(""), 1400);
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  ZVCopyOnWriteBuffer body("x", 1);
  Collector collector;
  EXPECT_EQ(CKIVOHttpSendRecv::sendHttpsRequest(sender, body, "https://real.room.test/cgi?x=1",
                                                collector.callback()),
            0);
  EXPECT_EQ(collector.Wait().body, "via");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/cgi?x=1");
  EXPECT_EQ(requests[0].headers.at("x-kivo-real-host"), "real.room.test");
  EXPECT_EQ(requests[0].headers.at("x-kivo-sdkappid"), "1400");
}

TEST_F(HttpsSendRecvTest, NoProxyWithoutIdOrDomain) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "", -1}; };
  // A proxy needs both settings: an app id of 0 or an empty domain turns it off. If the first pair
  // were used anyway, the request would go to port 1 and not reach the server.
  const std::pair<std::string, int> settings[] = {{"https://127.0.0.1:1", 0}, {"", 1400}};
  for (const auto& [domain, id] : settings) {
    SetProxy(domain, id);
    auto sender = std::make_shared<CKIVOHttpSendRecv>();
    std::map<std::string, std::string> headers = {{"A", "b"}};
    ZVCopyOnWriteBuffer body("x", 1);
    Collector collector;
    CKIVOHttpSendRecv::sendHttpsRequest(sender, headers, body, server_->Url("/direct"),
                                        collector.callback());
    EXPECT_EQ(collector.Wait().code, 0);
    // The caller's own map must not gain proxy headers when no proxy is used.
    EXPECT_EQ(headers.size(), 1u);
  }
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/direct");
    EXPECT_EQ(r.headers.count("x-kivo-real-host"), 0u);
    EXPECT_EQ(r.headers.count("x-kivo-sdkappid"), 0u);
    EXPECT_EQ(r.headers.at("a"), "b");
  }
}

TEST_F(HttpsSendRecvTest, DownloadStoresTheBody) {
  std::string payload;
  // A repeating pattern of 26 letters, so that lost or reordered pieces of the body show in the
  // comparison.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  handler_ = [&](const TlsTestServer::Request& r) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return a
    // Response.
    EXPECT_EQ(r.method, "GET");
    return TlsTestServer::Response{200, {}, payload, -1};
  };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  std::string path = files_.file("model.bin");
  Collector collector;
  EXPECT_EQ(sender->downloadFile(server_->Url("/model"), path, collector.callback()), 0);
  Outcome o = collector.Wait();
  EXPECT_EQ(o.code, 0);
  // The content goes to the file alone; the callback gets an empty body and no headers even on
  // success.
  EXPECT_TRUE(o.body.empty());
  EXPECT_TRUE(o.headers.empty());
  EXPECT_EQ(ReadFile(path), payload);
  EXPECT_EQ(CountEntries(files_.path()), 1u);  // no temporary file left
}

TEST_F(HttpsSendRecvTest, DownloadOfEmptyBodyMakesEmptyFile) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "", -1}; };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  std::string path = files_.file("empty");
  Collector collector;
  sender->downloadFile(server_->Url("/e"), path, collector.callback());
  EXPECT_EQ(collector.Wait().code, 0);
  // Needed beside the next check, since ReadFile gives "" for a missing file too.
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(HttpsSendRecvTest, FailedDownloadsLeaveNoFile) {
  struct Case {
    TlsTestServer::Response response;
    bool existing;  // a file from before is at the path
  };
  // Two kinds of failure, an error status and a body cut after 5000 of 100000 bytes, each with and
  // without an earlier file at the path.
  const Case cases[] = {
      {{404, {}, "not here", -1}, false},
      {{404, {}, "not here", -1}, true},
      {{200, {}, std::string(100000, 'z'), 5000}, false},  // connection lost mid-body
      {{200, {}, std::string(100000, 'z'), 5000}, true},
  };
  for (const Case& c : cases) {
    handler_ = [&](const TlsTestServer::Request&) { return c.response; };
    std::string path = files_.file("target");
    ::unlink(path.c_str());
    // The temporary stream closes at the end of the statement, so "old" is on disk before the
    // download begins.
    if (c.existing) std::ofstream(path) << "old";
    auto sender = std::make_shared<CKIVOHttpSendRecv>();
    Collector collector;
    sender->downloadFile(server_->Url("/f"), path, collector.callback());
    // Downloads report failure as -1, where posts use 1, and an error status counts as failure
    // here although a post completes with 0.
    EXPECT_EQ(collector.Wait().code, -1);
    if (c.existing) {
      EXPECT_EQ(ReadFile(path), "old");
    } else {
      EXPECT_FALSE(Exists(path));
    }
    // Besides the earlier file, if there was one, nothing may remain, so partial data under a
    // temporary name is caught as well.
    EXPECT_EQ(CountEntries(files_.path()), c.existing ? 1u : 0u);
  }
}

TEST_F(HttpsSendRecvTest, DownloadIntoUnwritablePathFails) {
  handler_ = [](const TlsTestServer::Request&) { return TlsTestServer::Response{200, {}, "data", -1}; };
  auto sender = std::make_shared<CKIVOHttpSendRecv>();
  Collector collector;
  // The parent directories do not exist, and the download does not create them.
  sender->downloadFile(server_->Url("/f"), files_.file("missing/dir/file"), collector.callback());
  EXPECT_EQ(collector.Wait().code, -1);
}

}  // namespace
}  // namespace zvmorvik
