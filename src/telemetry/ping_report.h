// The quality-test (ping) report body the ping tool fills: one PingResult per
// probed destination (content type 1002 of the key-point report envelope).
// Plain values, not synchronised; the key-point report module completes,
// encodes and sends a body it is handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_record_model.h"
#include "telemetry/key_point_records.h"

namespace zvmorvik {

// One probed destination. Only destination (1), average round trip (2) and
// loss (3) go on the wire; the maximum round trip appears only in the log
// text.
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

  // Writes the set wire fields; false when the buffer ran out.
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // "PingResult:( ping dest:… avg rtt:… max rtt:… loss:…)", "NULL" for an
  // unset field.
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

// One traced destination (part of the format; the probe sends none).
#define KP_TRACE_ROUTER_RESULT_FIELDS(F, L)              \
  F(1, std::string, str_trace_dest, " trace_dest:")      \
  F(2, PingResult, msg_trace_info, " trace_info:")
struct TraceRouterResult {
  JQ_REC_MEMBERS(KP_TRACE_ROUTER_RESULT_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The quality-test report body. The ping tool only adds ping results; the
// report module fills in the rest.
class QualityTestResultReqBody {
 public:
  QualityTestResultReqBody() = default;

  void set_uint32_sdk_app_id(uint32_t value);
  void set_msg_user_info(const user_info& value);
  void set_uint64_timestamp(uint64_t value);
  void set_uint32_seq(uint32_t value);
  // Append copies.
  void add_ping_result(const PingResult& result) { ping_result_.push_back(result); }
  void add_trace_result(const TraceRouterResult& result) { trace_result_.push_back(result); }

  uint32_t uint32_sdk_app_id() const { return uint32_sdk_app_id_; }
  const user_info& msg_user_info() const { return msg_user_info_; }
  uint64_t uint64_timestamp() const { return uint64_timestamp_; }
  uint32_t uint32_seq() const { return uint32_seq_; }
  bool has_uint32_sdk_app_id() const { return has_uint32_sdk_app_id_; }
  bool has_msg_user_info() const { return has_msg_user_info_; }
  bool has_uint64_timestamp() const { return has_uint64_timestamp_; }
  bool has_uint32_seq() const { return has_uint32_seq_; }
  const std::vector<PingResult>& ping_result() const { return ping_result_; }
  int ping_result_size() const { return static_cast<int>(ping_result_.size()); }
  const std::vector<TraceRouterResult>& trace_result() const { return trace_result_; }

  // Fields 1-4 when set, then one nested record per ping (5) and trace (6)
  // entry; false when the buffer ran out.
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;

 private:
  uint32_t uint32_sdk_app_id_ = 0;
  user_info msg_user_info_;
  uint64_t uint64_timestamp_ = 0;
  uint32_t uint32_seq_ = 0;
  bool has_uint32_sdk_app_id_ = false;
  bool has_msg_user_info_ = false;
  bool has_uint64_timestamp_ = false;
  bool has_uint32_seq_ = false;
  std::vector<PingResult> ping_result_;
  std::vector<TraceRouterResult> trace_result_;
};

// Test hooks: the bodies ZVCKeyPointReportModule::sendPingReport took, oldest
// first (at most the last kKeptPingReports), and forgetting them.
inline constexpr size_t kKeptPingReports = 64;
std::vector<QualityTestResultReqBody> PingReportsForTesting();
// Called by sendPingReport with the completed body.
void KeepPingReportForTesting(const QualityTestResultReqBody& body);
void ClearPingReportsForTesting();

}  // namespace zvmorvik
