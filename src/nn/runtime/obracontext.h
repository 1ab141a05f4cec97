// Library context: the handle MORVIK_OBRAInitialize hands out. It owns the
// caller's init record (kept, not copied), the runtime-resource manager (and
// through it the net pool), the task queue every engine of the context runs
// on, and the usage-report connection. Initialize, SetParalleTaskCount,
// SetReportSvrInfo and Uninitialize run on the caller's thread while no
// inference of the context is in flight; the queue's workers and the engines'
// callers only read the context.
#pragma once

#include <memory>
#include <string>

#include "dsp/obra/obra_api.h"

namespace obra {

class OBRARTResourceMgr;
class OBRATaskQueueWithResourceMgr;

// Where usage reports go. Process-wide settings read by every later
// Initialize / SetReportSvrInfo; the URL defaults to a loopback address and
// there is no built-in cipher key, so a report connection is made only once
// a host (or a test) has set one. `enabled` false sends nothing.
struct OBRAReportSettings {
  std::string url = "http://127.0.0.1:8087/obra/usage";
  std::string dc_table = "obra001";
  std::string key;  // 16 printable characters; never logged
  bool enabled = true;
};
void SetOBRAReportSettings(const OBRAReportSettings& settings);
OBRAReportSettings GetOBRAReportSettings();

// The usage-report glue: texts given to every report and the report-library
// handle (null when the context has no report connection).
struct OBRATelvo {
  std::string uin = "000000";
  std::string appid = "000000";
  void* report_handle = nullptr;
};

class OBRAContext {
 public:
  // Registers the context as a handle of type 0.
  OBRAContext();
  // Closes the report connection and unregisters; does not free the init
  // record.
  ~OBRAContext();
  OBRAContext(const OBRAContext&) = delete;
  OBRAContext& operator=(const OBRAContext&) = delete;

  // 4 when already initialised; 3 for device kinds 1, 2 and unknown ones;
  // -1 when no manager results. On any failure the kept record pointer is
  // dropped (not freed): the caller still owns the record.
  int Initialize(OBRAInitParam_* param);
  // (Re)starts the task queue with `count` workers (none below 1); 5 without
  // a manager.
  int SetParalleTaskCount(int count);
  int paralle_task_count() const;
  bool is_inited_for_running_mode(int32_t mode) const;
  // Empty texts take the settings' defaults and "000000". Without a key
  // (given or set) or with sending switched off the context sends nothing
  // and answers 0; -1 when the report library refuses (the context then has
  // no report handle).
  int SetReportSvrInfo(const std::string& url, const std::string& dc_table,
                       const std::string& key, const std::string& appid,
                       const std::string& uin);
  // 5 when never initialised; stops the queue, uninitialises the manager and
  // frees the init record.
  int Uninitialize();
  void DestroyInitParam();

  // The caller's init record (not copied), or null.
  OBRAInitParam_* init_param() const { return init_param_; }
  void set_init_param(OBRAInitParam_* param) { init_param_ = param; }

  const std::shared_ptr<OBRARTResourceMgr>& rt_resource_mgr() const { return rt_resource_mgr_; }
  void set_rt_resource_mgr(std::shared_ptr<OBRARTResourceMgr> manager);
  const std::shared_ptr<OBRATaskQueueWithResourceMgr>& task_queue() const { return task_queue_; }
  const OBRATelvo& telvo() const { return telvo_; }

  // Distinct device texts of the resources, each followed by "|".
  const std::string& device_desc() const { return device_desc_; }
  void set_device_desc(std::string desc) { device_desc_ = std::move(desc); }

 private:
  int32_t device_type() const { return init_param_ != nullptr ? init_param_->device_type : 0; }

  std::shared_ptr<OBRATaskQueueWithResourceMgr> task_queue_;
  OBRAInitParam_* init_param_ = nullptr;
  std::shared_ptr<OBRARTResourceMgr> rt_resource_mgr_;
  OBRATelvo telvo_;
  std::string device_desc_;
};

// 1 (the vectorised family; the NEON probe answers true here) or 0.
int32_t GetDefaultRunningMode(const OBRAContext* context);
// 16 or 14 on the same rule.
int32_t GetINT8DefaultRunningMode(const OBRAContext* context);

}  // namespace obra
