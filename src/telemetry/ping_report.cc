/*
 * Keeps the values of a quality-test report, encodes them for the wire and renders them as log
 * text. Each setter stores a value and raises its flag, and CodeStruct and toString consult the
 * flags rather than the values. A body nests its ping and trace entries, whose own encoders run as
 * part of the body's. Apart from that, a process-wide queue behind one mutex holds copies of
 * recent bodies for tests.
 */
#include "telemetry/ping_report.h"

#include <deque>
#include <mutex>

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

void PingResult::set_str_ping_dest(const std::string& value) {
  str_ping_dest_ = value;
  has_str_ping_dest_ = true;
}

// A round trip of 0 still counts as set and is encoded; only a field whose setter never ran is
// left out.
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

bool PingResult::CodeStruct(zv_pb_buffer_t* buf) const {
  // An unset field counts as success. The first write that fails ends the chain, so after false
  // the buffer may already hold the earlier fields.
  return (!has_str_ping_dest_ || jq::PutBytes(buf, 1, str_ping_dest_)) &&
         (!has_uint32_rtt_ || jq::PutU32(buf, 2, uint32_rtt_)) &&
         (!has_uint32_loss_ || jq::PutU32(buf, 3, uint32_loss_));
}

std::string PingResult::toString() const {
  std::string out = "PingResult:(";
  jq::AppendField(&out, " ping dest:", has_str_ping_dest_, str_ping_dest_);
  jq::AppendField(&out, " avg rtt:", has_uint32_rtt_, uint32_rtt_);
  jq::AppendField(&out, " max rtt:", has_uint32_max_rtt_, uint32_max_rtt_);
  jq::AppendField(&out, " loss:", has_uint32_loss_, uint32_loss_);
  out += ")";
  return out;
}

// Built from the same field list that declares the members in the header, so a field added there
// reaches both places.
KP_RECORD(TraceRouterResult, "TraceRouterResult:(", KP_TRACE_ROUTER_RESULT_FIELDS)

void QualityTestResultReqBody::set_uint32_sdk_app_id(uint32_t value) {
  uint32_sdk_app_id_ = value;
  has_uint32_sdk_app_id_ = true;
}

void QualityTestResultReqBody::set_msg_user_info(const user_info& value) {
  msg_user_info_ = value;
  has_msg_user_info_ = true;
}

void QualityTestResultReqBody::set_uint64_timestamp(uint64_t value) {
  uint64_timestamp_ = value;
  has_uint64_timestamp_ = true;
}

void QualityTestResultReqBody::set_uint32_seq(uint32_t value) {
  uint32_seq_ = value;
  has_uint32_seq_ = true;
}

bool QualityTestResultReqBody::CodeStruct(zv_pb_buffer_t* buf) const {
  // The two lists have no flag, so PutList is called for them even when they are empty.
  return (!has_uint32_sdk_app_id_ || jq::PutU32(buf, 1, uint32_sdk_app_id_)) &&
         (!has_msg_user_info_ || jq::PutMsg(buf, 2, msg_user_info_)) &&
         (!has_uint64_timestamp_ || jq::PutU64(buf, 3, uint64_timestamp_)) &&
         (!has_uint32_seq_ || jq::PutU32(buf, 4, uint32_seq_)) && jq::PutList(buf, 5, ping_result_) &&
         jq::PutList(buf, 6, trace_result_);
}

std::string QualityTestResultReqBody::toString() const {
  std::string out = "QualityTestResultReqBody:(";
  jq::AppendField(&out, " sdk_appid:", has_uint32_sdk_app_id_, uint32_sdk_app_id_);
  jq::AppendField(&out, " user_info:", has_msg_user_info_, msg_user_info_);
  jq::AppendField(&out, " timestamp:", has_uint64_timestamp_, uint64_timestamp_);
  jq::AppendField(&out, " seq:", has_uint32_seq_, uint32_seq_);
  jq::AppendList(&out, " ping_result:", ping_result_);
  jq::AppendList(&out, " trace_result:", trace_result_);
  out += ")";
  return out;
}

namespace {

std::mutex& ReportsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes no lock itself: hold ReportsMutex() for as long as the returned reference is in use.
std::deque<QualityTestResultReqBody>& Reports() {
  static auto* reports = new std::deque<QualityTestResultReqBody>;  // never destroyed
  return *reports;
}

}  // namespace

void KeepPingReportForTesting(const QualityTestResultReqBody& body) {
  std::lock_guard<std::mutex> lock(ReportsMutex());
  // Appending before trimming keeps the newest body: the 65th makes the size 65, then the oldest
  // is dropped and 64 remain.
  Reports().push_back(body);
  while (Reports().size() > kKeptPingReports) Reports().pop_front();
}

std::vector<QualityTestResultReqBody> PingReportsForTesting() {
  std::lock_guard<std::mutex> lock(ReportsMutex());
  // The copy is made before the lock is released, so later reports don't affect the caller's
  // vector.
  return {Reports().begin(), Reports().end()};
}

void ClearPingReportsForTesting() {
  std::lock_guard<std::mutex> lock(ReportsMutex());
  Reports().clear();
}

}  // namespace zvmorvik
