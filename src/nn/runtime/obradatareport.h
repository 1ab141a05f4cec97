// Usage statistics of one model engine: what was loaded with which result,
// how many inferences ran and how long they took on average. Items go to the
// context's usage-report record; nothing is collected when the context has
// no report connection. RecordSingleForward may run on several threads at
// once (atomic counters); everything else runs on the thread that creates
// or destroys the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dsp/obra/obra_api.h"

namespace obra {

class OBRAModelEngine;

class OBRADataReport {
 public:
  explicit OBRADataReport(OBRAModelEngine* engine) : engine_(engine) {}
  virtual ~OBRADataReport() = default;
  OBRADataReport(const OBRADataReport&) = delete;
  OBRADataReport& operator=(const OBRADataReport&) = delete;

  virtual void RecordSingleForward(uint64_t microseconds);
  virtual void RecordModelLoad(int32_t code) = 0;
  virtual void RecordModelUnload();
  // Adds the average and count and sends the record; 0.
  virtual int32_t DoReport();

  uint64_t forward_count() const { return forward_count_.load(); }
  uint64_t total_forward_time() const { return total_forward_time_.load(); }

 protected:
  void* handle() const;
  void AddItem(const std::string& key, const std::string& value);

  std::atomic<uint64_t> total_forward_time_{0};
  std::atomic<uint64_t> forward_count_{0};
  int64_t report_id_ = -1;
  OBRAModelEngine* engine_;
};

class OBRAModelDataReport : public OBRADataReport {
 public:
  // Opens the record and adds the common items.
  explicit OBRAModelDataReport(OBRAModelEngine* engine);
  void RecordModelLoad(int32_t code) override;

 private:
  void AddCommonReportInfo();
};

}  // namespace obra
