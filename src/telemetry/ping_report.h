// The quality-test (ping) report body the ping tool fills: one PingResult per
// probed destination. Plain values, not synchronised; the key-point report
// module completes, encodes and sends a body it is handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvmorvik {

// One probed destination. Only destination, average round trip and loss go
// on the wire; the maximum round trip appears only in the log text.
class PingResult {
 public:
  void set_str_ping_dest(const std::string& value);
  void set_uint32_rtt(uint32_t value);
  void set_uint32_max_rtt(uint32_t value);
  void set_uint32_loss(uint32_t value);

  const std::string& str_ping_dest() const { return str_ping_dest_; }
  uint32_t uint32_rtt() const { return uint32_rtt_; }
  uint32_t uint32_max_rtt() const { return uint32_max_rtt_; }
  uint32_t uint32_loss() const { return uint32_loss_; }
  bool has_str_ping_dest() const { return has_str_ping_dest_; }
  bool has_uint32_rtt() const { return has_uint32_rtt_; }
  bool has_uint32_max_rtt() const { return has_uint32_max_rtt_; }
  bool has_uint32_loss() const { return has_uint32_loss_; }

  // "PingResult:( ping dest:… avg rtt:… max rtt:… loss:…)".
  std::string toString() const;

 private:
  std::string str_ping_dest_;
  uint32_t uint32_rtt_ = 0;
  uint32_t uint32_max_rtt_ = 0;
  uint32_t uint32_loss_ = 0;
  bool has_str_ping_dest_ = false;
  bool has_uint32_rtt_ = false;
  bool has_uint32_max_rtt_ = false;
  bool has_uint32_loss_ = false;
};

// The quality-test report body (content type 1002). The ping tool only adds
// ping results; the report module fills in the rest.
class QualityTestResultReqBody {
 public:
  QualityTestResultReqBody() = default;

  // Appends a copy of `result`.
  void add_ping_result(const PingResult& result) { ping_result_.push_back(result); }
  const std::vector<PingResult>& ping_result() const { return ping_result_; }
  int ping_result_size() const { return static_cast<int>(ping_result_.size()); }

 private:
  std::vector<PingResult> ping_result_;
};

// Test hooks: the bodies ZVCKeyPointReportModule::sendPingReport took, oldest
// first (at most the last kKeptPingReports), and forgetting them.
inline constexpr size_t kKeptPingReports = 64;
std::vector<QualityTestResultReqBody> PingReportsForTesting();
void ClearPingReportsForTesting();

}  // namespace zvmorvik
