// Library context: what a context hands to its runtime-resource manager and
// task queue (the init record, the manager, the device description). Set up
// on the caller's thread while no task of the context is in flight; the
// queue's workers only read it.
#pragma once

#include <memory>
#include <string>

#include "dsp/obra/obra_api.h"

namespace obra {

class OBRARTResourceMgr;

class OBRAContext {
 public:
  // Registers the context as a handle of type 0.
  OBRAContext();
  // Unregisters it; does not free the init record.
  ~OBRAContext();
  OBRAContext(const OBRAContext&) = delete;
  OBRAContext& operator=(const OBRAContext&) = delete;

  // The caller's init record (not copied), or null.
  OBRAInitParam_* init_param() const { return init_param_; }
  void set_init_param(OBRAInitParam_* param) { init_param_ = param; }

  const std::shared_ptr<OBRARTResourceMgr>& rt_resource_mgr() const { return rt_resource_mgr_; }
  void set_rt_resource_mgr(std::shared_ptr<OBRARTResourceMgr> manager);

  // Distinct device texts of the resources, each followed by "|".
  const std::string& device_desc() const { return device_desc_; }
  void set_device_desc(std::string desc) { device_desc_ = std::move(desc); }

 private:
  OBRAInitParam_* init_param_ = nullptr;
  std::shared_ptr<OBRARTResourceMgr> rt_resource_mgr_;
  std::string device_desc_;
};

}  // namespace obra
