// ScriptedTranscodingService: a loopback HTTPS live-transcoding service for
// tests. Each request takes the next scripted step (the last step repeats):
// answer with a JSON text, answer with an HTTP status, or stay silent until
// the service goes away. It trusts its own test CA through the HTTPS
// client's extra CA file and points the environment's transcoding endpoint
// at itself. Header-only; threads: the handler runs on the server's threads,
// the observations may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/env/zv_global_env_config.h"
#include "net/https/https_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace kivo::test {

class ScriptedTranscodingService {
 public:
  struct Step {
    enum Kind { kAnswer, kSilence } kind = kAnswer;
    int status = 200;
    std::string body;
  };
  static Step Answer(const std::string& body, int status = 200) { return {Step::kAnswer, status, body}; }
  static Step Silence() { return {Step::kSilence, 0, ""}; }

  ScriptedTranscodingService()
      : pki_(dir_.path()), server_(pki_, [this](const TlsTestServer::Request& r) { return Handle(r); }) {
    kivo::net::HttpsClient::SetExtraCaFile(pki_.ca_file());
    const std::string json =
        "{\"kivo_env\":{\"live_transcoding\":{\"url\":\"" + server_.Url("/v3/liveinterface/") +
        "\",\"push_domain_suffix\":\".push.test\"}}}";
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(json.c_str());
  }
  ~ScriptedTranscodingService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cond_.notify_all();
  }

  void Script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_ = std::move(steps);
    next_ = 0;
  }
  // Every request so far (silent ones included), in arrival order.
  std::vector<TlsTestServer::Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  bool WaitForCount(size_t n) {
    return WaitUntil([&] { return Count() >= n; });
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  TlsTestServer::Response Handle(const TlsTestServer::Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    Step step = steps_.empty() ? Answer("{\"code\":0,\"message\":\"success\"}")
                               : steps_[std::min(next_, steps_.size() - 1)];
    ++next_;
    TlsTestServer::Response response;
    if (step.kind == Step::kSilence) {
      cond_.wait(lock, [&] { return released_; });
      response.status = 503;
      return response;
    }
    response.status = step.status;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = step.body;
    return response;
  }

  TempDir dir_;
  TestPki pki_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<TlsTestServer::Request> requests_;
  TlsTestServer server_;
};

}  // namespace kivo::test
