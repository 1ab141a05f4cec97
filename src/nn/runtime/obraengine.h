// Model engines: one loaded model on a library context. OBRAEngine is the
// handle type the C interface hands out; OBRAModelEngine copies and checks
// the caller's parameters; OBRAModelEngineImpl holds the net taken from the
// context's pool and runs inferences, shape queries and cache clearing as
// tasks on the context's queue.
//
// Threading: an engine is created, driven and destroyed from one caller
// thread at a time; each operation submits a task and waits for it, so a
// task (on a worker or inline) only runs while its submitter waits. Several
// engines of one context may be driven from different threads at once.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obrataskqueue.h"

namespace obra {

class OBRAContext;
class OBRAModelDataReport;
class OBRAModelDesc;
class OBRANet;
class OBRAModelEngineImpl;

class OBRAEngine {
 public:
  // Registers the engine as a handle of type 1.
  explicit OBRAEngine(OBRAContext* context);
  virtual ~OBRAEngine();
  OBRAEngine(const OBRAEngine&) = delete;
  OBRAEngine& operator=(const OBRAEngine&) = delete;

  virtual int DoProcessInplace(void* const* buffers) = 0;
  virtual int DoProcess(void* const* inputs, void* const* outputs) = 0;
  virtual int GetBlobDimension(const std::string& name, OBRABlobDimension_& dim) = 0;
  virtual int ClearCalcCache() = 0;
  virtual int IsAvailable(bool& available, int32_t& count) = 0;
  virtual int Config(const std::string& layer_name, const std::string& text);

  OBRAContext* context() const { return context_; }

 private:
  OBRAContext* context_;
};

// The engine's own copy of the caller's parameters.
struct OBRAModelEngineParamInner {
  int32_t training_tool = 0;
  std::string model_path;
  std::string weight_path;
  std::string quant_table_path;
  // Size and FNV-1a digest of the table's bytes as read at create (empty
  // without a table): a table rewritten in place makes another net.
  std::string quant_table_digest;
  bool int8_weights = false;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<OBRABlobDimension_> input_dims;
  int32_t running_mode = 0;
  bool inplace = true;
  int32_t input_data_type = OBRADATATYPE_FP32;
  int32_t output_data_type = OBRADATATYPE_FP32;
  std::string model_name;
  std::shared_ptr<OBRAModelDesc> model_desc;
};

class OBRAModelEngine : public OBRAEngine {
 public:
  // Makes the usage statistics.
  explicit OBRAModelEngine(OBRAContext* context);
  ~OBRAModelEngine() override;

  int DoProcessInplace(void* const* buffers) override;
  // Copies and checks `param`: 2 for a null record, bad counts or names, an
  // unknown training tool, a missing table or misplaced 8-bit weights; 3 for
  // an unsupported mode.
  virtual int Initialize(const OBRAModelEngineParam_* param);
  virtual int ParseExtraParam(void* extra);

  const OBRAModelEngineParamInner& param() const { return param_; }
  const std::shared_ptr<OBRAModelDataReport>& report() const { return report_; }

 protected:
  OBRAModelEngineParamInner param_;
  Json::Value config_;
  std::shared_ptr<OBRAModelDataReport> report_;
};

// One inference, or a shape-only pass, of one engine.
class OBRANetTask : public OBRATask {
 public:
  explicit OBRANetTask(OBRAModelEngineImpl* engine) : engine_(engine) {}
  void Run(const std::shared_ptr<void>& context) override;

  bool shape_only = false;
  std::vector<void*> inputs;
  std::vector<void*> outputs;
  std::vector<OBRABlobDimension_> output_dims;
  Json::Value expend;

 private:
  OBRAModelEngineImpl* engine_;
};

class OBRANetClearTask : public OBRATask {
 public:
  explicit OBRANetClearTask(OBRAModelEngineImpl* engine) : engine_(engine) {}
  void Run(const std::shared_ptr<void>& context) override;

 private:
  OBRAModelEngineImpl* engine_;
};

class OBRAModelEngineImpl : public OBRAModelEngine {
 public:
  explicit OBRAModelEngineImpl(OBRAContext* context);
  // Hands the net back to the context's pool.
  ~OBRAModelEngineImpl() override;

  int Initialize(const OBRAModelEngineParam_* param) override;
  int DoProcess(void* const* inputs, void* const* outputs) override;
  int DoProcess(void* const* inputs, void* const* outputs, bool unused);
  int GetBlobDimension(const std::string& name, OBRABlobDimension_& dim) override;
  int ClearCalcCache() override;
  int IsAvailable(bool& available, int32_t& count) override;
  int Config(const std::string& layer_name, const std::string& text) override;

  const std::shared_ptr<OBRANet>& net() const { return net_; }

 private:
  int RunTask(const std::shared_ptr<OBRATask>& task);

  std::shared_ptr<OBRANet> net_;
  bool net_ready_ = false;  // the net loaded
  // Reused by every DoProcess, so a stream of frames allocates nothing.
  std::shared_ptr<OBRANetTask> frame_task_;
};

// Mode 11: null engine and 0; mode 10: 2; otherwise a new engine (kept in
// `out` whatever its Initialize answers); an escaping exception gives -1.
int CreateOBRAModelEngine(OBRAContext* context, const OBRAModelEngineParam_* param,
                          OBRAEngine** out);
int DestroyOBRAEngine(OBRAEngine* engine);

}  // namespace obra
