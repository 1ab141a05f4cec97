// A stand-in for the room session as owner of the network probes: one
// PingTool and one KIVOSpeedTest (the latter on the owner's "KivoNetThread"
// looper), driven at the points where the room session drives them, and the
// progress listener that passes each figure on to the host's delegate while
// that delegate exists. Methods may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/loop/io_looper.h"
#include "net/ping/ping_tool.h"
#include "net/speedtest/kivo_speed_test.h"

namespace kivo::test {

class NetworkOwnerDouble : public zvmorvik::IKIVOSpeedTestCallback,
                           public std::enable_shared_from_this<NetworkOwnerDouble> {
 public:
  static constexpr uint32_t kTerminalType = 7;
  static constexpr uint32_t kSdkVersion = 1234;

  explicit NetworkOwnerDouble(zvmorvik::PingTool::Environment ping_environment)
      : looper_(std::make_shared<zvmorvik::ZVCIOLooper>("KivoNetThread", true)) {
    looper_->Start();
    ping_ = std::make_shared<zvmorvik::PingTool>(std::move(ping_environment));
    speed_ = std::make_shared<zvmorvik::KIVOSpeedTest>(looper_);
  }
  ~NetworkOwnerDouble() override {
    ping_->Stop();
    speed_->Stop();
    speed_.reset();
    ping_.reset();
    looper_->Stop();
  }

  // Room entry with the access answer's ping policy.
  void EnterRoom(const zvmorvik::JQ_SDKPingPolicy& policy) {
    ping_->Start();
    ping_->SetPingPolicy(policy);
  }
  void OnHeartbeatTimeout() { ping_->SignalTimeOut(); }
  // The enter-room result as reported to the host.
  void OnEnterResult(int code) {
    if (code == -3308) ping_->SignalTimeOut();
    ping_->ReportPingResult();
  }
  void OnNetworkQuality(uint32_t quality) { ping_->UpdateNetworkQuality(quality); }
  void OnPingPush() { ping_->ReceiveServerPush(); }
  void ExitRoom() {
    ping_->Stop();
    speed_->Stop();
  }

  // The host's speed-test request and its stop request.
  void StartSpeedTest(uint32_t app_id, const std::string& user_id, const std::string& user_sig,
                      std::weak_ptr<zvmorvik::IKIVOSpeedTestCallback> delegate) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate_ = std::move(delegate);
    }
    speed_->SetCallback(weak_from_this());
    zvmorvik::KIVOSpeedTestParam param;
    param.sdkAppId = app_id;
    param.userId = user_id;
    param.userSig = user_sig;
    param.terminalType = kTerminalType;
    param.sdkVersion = kSdkVersion;
    speed_->Start(param);
  }
  void StopSpeedTest() { speed_->Stop(); }

  // Passes the figures on unchanged while the host's delegate exists; never
  // calls back into the speed test (it holds its mutex during this call).
  void onSpeedTestProgress(const zvmorvik::_KIVOSpeedInfo& info, uint32_t finished,
                           uint32_t total) override {
    std::shared_ptr<zvmorvik::IKIVOSpeedTestCallback> delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delegate = delegate_.lock();
    }
    if (delegate) delegate->onSpeedTestProgress(info, finished, total);
  }

  zvmorvik::PingTool& ping() { return *ping_; }
  zvmorvik::KIVOSpeedTest& speed() { return *speed_; }

 private:
  std::shared_ptr<zvmorvik::ZVCIOLooper> looper_;
  std::shared_ptr<zvmorvik::PingTool> ping_;
  std::shared_ptr<zvmorvik::KIVOSpeedTest> speed_;
  std::mutex mutex_;
  std::weak_ptr<zvmorvik::IKIVOSpeedTestCallback> delegate_;
};

}  // namespace kivo::test
