// ZVCKeyPointReportModule: the process-wide record of enter and exit steps
// (key points with start, end and result code), basic values and the error
// codes of a room entry. All methods may be called from any thread.
//
// This build keeps the record in memory only and remembers every call in
// order so that tests can read what the signaling reported; building and
// sending the report to the service is not wired yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zvmorvik {

class QualityTestResultReqBody;  // telemetry/ping_report.h

class ZVCKeyPointReportModule {
 public:
  // One call as the module received it.
  struct Call {
    enum Kind { kStart, kEnd, kBasicInfo, kErrorCode };
    Kind kind;
    int32_t id;     // key point, basic-info type, or 0 for error codes
    int64_t value;  // start time (ms), end code, basic value or error code
  };

  static ZVCKeyPointReportModule* getInstance();

  // Starts key point `id`; a time of -1 means now (monotonic ms).
  void tagKeyPointStart(int32_t id, int64_t time);
  // Ends key point `id` now with its result code.
  void tagKeyPointEnd(int32_t id, int32_t code);
  void setBasicInfo(int32_t type, int value);
  // Remembers an error code of the entry; at most ten distinct codes.
  void setErrorCode(int32_t code);
  // Takes a filled quality-test (ping) body; a null body is ignored. This
  // build logs it and keeps a copy for tests (telemetry/ping_report.h).
  void sendPingReport(QualityTestResultReqBody* body);

  // Test hooks: the calls so far, oldest first (at most kKeptCalls), the
  // distinct error codes, and forgetting everything.
  static constexpr size_t kKeptCalls = 4096;
  std::vector<Call> callsForTesting();
  std::vector<int32_t> errorCodesForTesting();
  void clearForTesting();

 private:
  ZVCKeyPointReportModule() = default;
  void Record(Call call);

  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int32_t> error_codes_;
};

}  // namespace zvmorvik
