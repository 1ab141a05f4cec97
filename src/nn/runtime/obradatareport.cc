/*
 * Gathers the usage figures of one engine and sends them through its context's report handle.
 * Construction opens a record and adds the facts known by then, RecordModelLoad adds the load
 * result, and RecordSingleForward only bumps counters. DoReport turns those counters into items
 * and sends the record. The handle is looked up through the engine at every use, so engine and
 * context must still be alive when these methods run.
 */
#include "nn/runtime/obradatareport.h"

#include "nn/report/telvo.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obrautils.h"

namespace obra {

void* OBRADataReport::handle() const {
  // Null stands for no engine, no context or no connection alike; the recording methods take it as
  // their off switch.
  const OBRAContext* context = engine_ != nullptr ? engine_->context() : nullptr;
  return context != nullptr ? context->telvo().report_handle : nullptr;
}

void OBRADataReport::AddItem(const std::string& key, const std::string& value) {
  MORVIK_TelvoAddReportItm(handle(), report_id_, key.c_str(), value.c_str());
}

void OBRADataReport::RecordSingleForward(uint64_t microseconds) {
  if (handle() == nullptr) return;
  forward_count_.fetch_add(1);
  total_forward_time_.fetch_add(microseconds);
}

void OBRADataReport::RecordModelUnload() {
  if (handle() == nullptr) return;
  AddItem("model_unload_time", std::to_string(GetGmtTimeStamp()));
}

int32_t OBRADataReport::DoReport() {
  void* report = handle();
  if (report == nullptr) return 0;
  const uint64_t count = forward_count_.load();
  // Integer division drops the fraction: 1000 microseconds over 3 forwards reports 333. The zero
  // test covers an engine that never ran.
  const uint64_t average = count == 0 ? 0 : total_forward_time_.load() / count;
  AddItem("average_forward_time", std::to_string(average));
  AddItem("forward_count", std::to_string(count));
  MORVIK_TelvoDoReport(report, report_id_);
  return 0;
}

OBRAModelDataReport::OBRAModelDataReport(OBRAModelEngine* engine) : OBRADataReport(engine) {
  void* report = handle();
  if (report == nullptr) return;
  if (MORVIK_TelvoGenReportData(report, &report_id_) != 0) return;
  AddCommonReportInfo();
}

void OBRAModelDataReport::AddCommonReportInfo() {
  const OBRAContext* context = engine_->context();
  const OBRAInitParam_* init = context->init_param();
  // device_param is read as a thread count only for device type 0; another type, a null pointer or
  // a missing record reports 0.
  const int32_t cpu_threads = init != nullptr && init->device_type == 0 &&
                                      init->device_param != nullptr
                                  ? *static_cast<const int32_t*>(init->device_param)
                                  : 0;
  AddItem("appid", context->telvo().appid);
  AddItem("uin", context->telvo().uin);
  AddItem("reserver00", MORVIK_OBRAGetVersion());
  AddItem("cpu_info", OBRADevInfo::GetCpuInfoString());
  AddItem("openmp_thread_cnt", std::to_string(cpu_threads));
  AddItem("paralle_task_cnt", std::to_string(context->paralle_task_count()));
  for (const char* key : {"reserver01", "reserver02", "reserver03", "reserver04", "reserver05"}) {
    AddItem(key, "0");
  }
}

void OBRAModelDataReport::RecordModelLoad(int32_t code) {
  if (handle() == nullptr) return;
  const OBRAModelEngineParamInner& param = engine_->param();
  AddItem("model_load_err_code", std::to_string(code));
  AddItem("model_load_time", std::to_string(GetGmtTimeStamp()));
  AddItem("running_mode", std::to_string(param.running_mode));
  AddItem("model_name",
          param.model_name.empty() ? GetFileName(param.model_path) : param.model_name);
  // Inputs are joined with "+", each as n, c, h, w: 1,3,224,224 and 1,1,10,10 become
  // "1x3x224x224+1x1x10x10".
  std::string sizes;
  for (size_t i = 0; i < param.input_dims.size(); ++i) {
    const OBRABlobDimension_& d = param.input_dims[i];
    if (i > 0) sizes += "+";
    sizes += std::to_string(d.n) + "x" + std::to_string(d.c) + "x" + std::to_string(d.h) + "x" +
             std::to_string(d.w);
  }
  AddItem("input_size", sizes);
}

}  // namespace obra
