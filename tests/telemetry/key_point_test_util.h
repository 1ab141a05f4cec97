// Shared set-up of the key-point module tests: a fake clock, the module
// cleared with sending held (reports stay queued for inspection), and the
// queued packets taken apart by the collector's decoder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time/zvc_clock.h"
#include "support/collectors/key_point_https_collector.h"
#include "support/test_support.h"
#include "telemetry/key_point_records_body.h"
#include "telemetry/key_point_report.h"
#include "telemetry/sso_packet.h"

namespace zvmorvik::kptest {

inline constexpr uint64_t kLocalTiny = 9000001;
inline constexpr uint32_t kAnchor = 20;
inline constexpr uint32_t kAudience = 21;

class KeyPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    m_ = ZVCKeyPointReportModule::getInstance();
    m_->clearForTesting();
    m_->holdSendingForTesting(true);
    m_->setLocalUserInfo("local-user", kLocalTiny);
    m_->setLocalUserRole(kAnchor);
    KIVOBasicInfo info;
    info.osType = 2;
    info.appId = 1400000042;
    info.frameworkType = 1;
    info.scene = 3;
    info.deviceName = "box";
    info.osVersion = "6.1";
    info.sdkVersion = "1.0.0";
    info.packageName = "kivo.tests";
    m_->setDeviceInfo(info);
    m_->setRoomInfo("4321");
  }
  void TearDown() override {
    m_->clearForTesting();
    m_->closeCacheForTesting();
    SetClockSourceForTesting(nullptr);
  }

  void Advance(int64_t ms) { clock_.AdvanceMs(ms); }
  uint64_t Now() const { return static_cast<uint64_t>(clock_.SteadyMs()); }

  // A stay entered with result 0 (token, access and enter steps 10 ms apart).
  void EnterRoom() {
    m_->tagKeyPointStart(KP(ZVEKeyPoint::EnterRoom), -1);
    for (ZVEKeyPoint kp : {ZVEKeyPoint::RequestToken, ZVEKeyPoint::RequestAccIp,
                           ZVEKeyPoint::RequestEnterRoom}) {
      Advance(10);
      m_->tagKeyPointStart(KP(kp), -1);
      Advance(10);
      m_->tagKeyPointEnd(KP(kp), 0);
    }
    Advance(10);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::EnterRoom), 0);
  }
  // Leaves: exit start, then the exit request's answer sends the report.
  void ExitRoom(int32_t code = 0) {
    Advance(1000);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::ExitRoom), -1);
    m_->tagKeyPointStart(KP(ZVEKeyPoint::RequestExitRoom), -1);
    Advance(20);
    m_->tagKeyPointEnd(KP(ZVEKeyPoint::RequestExitRoom), code);
  }

  std::vector<kivo::test::KeyPointPacket> Packets() {
    std::vector<kivo::test::KeyPointPacket> out;
    for (const ZVCopyOnWriteBuffer& p : m_->pendingPacketsForTesting()) {
      out.push_back(kivo::test::DecodeKeyPointPacket(
          std::string(reinterpret_cast<const char*>(p.cdata()), p.size()), CSZVCSSOPacket::cipherKey()));
      EXPECT_TRUE(out.back().ok) << out.back().error;
    }
    return out;
  }
  // The one key-point body queued (content 1001); fails the test otherwise.
  kivo::testproto::kp::KeyPointReqBody OnlyBody() {
    kivo::testproto::kp::KeyPointReqBody body;
    int found = 0;
    for (const auto& p : Packets()) {
      if (p.content_type == 1001) {
        body = p.body;
        ++found;
      }
    }
    EXPECT_EQ(found, 1);
    return body;
  }
  KeyPointReqBody Current() {
    KeyPointReqBody body;
    m_->bodyForTesting(&body);
    return body;
  }

  FakeClock clock_;
  ZVCKeyPointReportModule* m_ = nullptr;
};

}  // namespace zvmorvik::kptest

#include <mutex>

#include "base/log/zvc_log.h"

namespace zvmorvik::kptest {

// Collects the bare log messages of this process while it lives.
class LogCapture {
 public:
  LogCapture() { zvf_log_set_hooker(&Hook); }
  ~LogCapture() { zvf_log_set_hooker(nullptr); }
  static size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(message);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace zvmorvik::kptest
