#include "telemetry/ping_report.h"

#include <deque>
#include <mutex>
#include <sstream>

#include "base/log/zvc_log.h"
#include "telemetry/key_point_report.h"

namespace zvmorvik {

void PingResult::set_str_ping_dest(const std::string& value) {
  str_ping_dest_ = value;
  has_str_ping_dest_ = true;
}

void PingResult::set_uint32_rtt(uint32_t value) {
  uint32_rtt_ = value;
  has_uint32_rtt_ = true;
}

void PingResult::set_uint32_max_rtt(uint32_t value) {
  uint32_max_rtt_ = value;
  has_uint32_max_rtt_ = true;
}

void PingResult::set_uint32_loss(uint32_t value) {
  uint32_loss_ = value;
  has_uint32_loss_ = true;
}

std::string PingResult::toString() const {
  std::ostringstream text;
  text << "PingResult:(" << " ping dest:" << str_ping_dest_ << " avg rtt:" << uint32_rtt_
       << " max rtt:" << uint32_max_rtt_ << " loss:" << uint32_loss_ << ")";
  return text.str();
}

namespace {

std::mutex& ReportsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<QualityTestResultReqBody>& Reports() {
  static std::deque<QualityTestResultReqBody> reports;
  return reports;
}

}  // namespace

void ZVCKeyPointReportModule::sendPingReport(QualityTestResultReqBody* body) {
  if (body == nullptr) return;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "quality test report with %d ping results",
          body->ping_result_size());
  std::lock_guard<std::mutex> lock(ReportsMutex());
  Reports().push_back(*body);
  while (Reports().size() > kKeptPingReports) Reports().pop_front();
}

std::vector<QualityTestResultReqBody> PingReportsForTesting() {
  std::lock_guard<std::mutex> lock(ReportsMutex());
  return {Reports().begin(), Reports().end()};
}

void ClearPingReportsForTesting() {
  std::lock_guard<std::mutex> lock(ReportsMutex());
  Reports().clear();
}

}  // namespace zvmorvik
