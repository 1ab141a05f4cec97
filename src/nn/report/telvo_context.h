// The report context behind the C interface: the open reports, the sender and
// the dc_table, all guarded by one mutex that each public operation holds
// from start to end (DoReport holds it while the sender starts its thread,
// not while that thread sends). Also the report text, the value escaping and
// the library's auxiliary functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace telvo {

// The sender a context holds. DoReport must return promptly: the exchange
// itself runs elsewhere.
class TelvoReporter {
 public:
  virtual ~TelvoReporter() = default;
  virtual int32_t Initialize(const std::string& url, const std::string& key) = 0;
  virtual int32_t Uninitialize() = 0;
  virtual int32_t DoReport(const std::string& report) = 0;
};

class TelvoContext {
 public:
  TelvoContext() = default;
  TelvoContext(const TelvoContext&) = delete;
  TelvoContext& operator=(const TelvoContext&) = delete;

  // Makes and initialises an HTTP sender; on 0 it replaces the held one and
  // dc_table is stored. On failure both stay as they were.
  int32_t Initialize(const std::string& url, const std::string& dc_table, const std::string& key);
  // Drops every open report and the sender; ids keep counting. 0.
  int32_t Uninitialize();
  // 1 without a sender; otherwise a new empty report under the next id.
  int32_t GenReportData(int64_t& id);
  // 1 without a sender, 2 for an unknown id.
  int32_t AddReportItm(int64_t id, const std::string& key, const std::string& value);
  // 1 without a sender, 2 for an unknown id; else the sender's result. The
  // report stays open.
  int32_t DoReport(int64_t id);

  // Replaces the sender (for tests); null acts as "not initialised".
  void SetReporterForTesting(std::shared_ptr<TelvoReporter> reporter, const std::string& dc_table);

  static std::string EncodeReportValue(const std::string& value);
  // Caller holds the lock (reads dc_table).
  std::string GenerateReportString(const std::map<std::string, std::string>& items) const;

 private:
  void AddCommonReportString(std::ostream& out) const;

  std::map<int64_t, std::map<std::string, std::string>> items_;  // guarded by lock_
  std::shared_ptr<TelvoReporter> reporter_;                       // guarded by lock_
  std::mutex lock_;
  std::string dc_table_;  // guarded by lock_
  int64_t next_id_ = 0;   // guarded by lock_
};

// Seconds since the Unix epoch.
int64_t GetGmtTimeStamp();
// Always 2.
int32_t GetRunningPlatform();
// "iOS " followed by the system's version text (the kernel release here), or
// the text set by SetSystemInfoForTesting.
std::string GetSystemInfo();
// Replaces GetSystemInfo's answer; empty restores the real one.
void SetSystemInfoForTesting(const std::string& text);
// `src` with `from` replaced by `to` left to right, never searching inserted
// text; count -1 replaces all, any other count stops once that many (at
// least one) were replaced. An empty `from` changes nothing.
std::string ReplaceString(std::string src, const std::string& from, const std::string& to,
                          int count);

}  // namespace telvo
