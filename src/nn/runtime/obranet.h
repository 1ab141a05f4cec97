// One loaded network: its layers in model order, the dense numbering of its
// blobs, the execution graphs traced for the requested outputs, and the loop
// that runs one graph for one inference. The blob tensors are not held here:
// every runtime resource keeps its own tensor list per network, indexed by
// blob index, so a network runs on any worker with that worker's tensors.
//
// Threading: Initialize, Clear, ClearCalcCache and the setters run on the
// thread that creates or releases engines while no inference of the network
// is in flight. Forward runs on a worker with that worker's resource and
// tensor list; it only reads the network (every cache it consults was filled
// by Initialize). The network takes no lock. It must be owned by a shared
// pointer before Initialize (its layers keep a weak reference to it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralayerreg.h"

namespace obra {

class OBRAContext;
class OBRAModelDesc;
class OBRAModelEngineImpl;
class OBRANetCalcTrace;
class OBRARTResource;

// What a network reads of the engine that asked for it: set by the pool
// before Initialize.
struct OBRANetEngineParam {
  int32_t running_mode = 0;
  std::string quant_table_path;
  bool quantized_weights = false;
  int32_t train_tool = 0;  // 0 is taken as 2
};

class OBRANet : public std::enable_shared_from_this<OBRANet> {
 public:
  OBRANet();
  ~OBRANet();
  OBRANet(const OBRANet&) = delete;
  OBRANet& operator=(const OBRANet&) = delete;

  // Loads the network: chooses the reader by the description's extension
  // ("param" text, "json" or none JSON, "en" deciphered then chosen by what
  // precedes it; 3 for any other), parses, loads the weights, syncs every
  // layer, numbers the blobs, sizes every resource's tensor list of this
  // network and traces the graphs of `outputs`. An empty description path
  // builds from `model_desc` alone. Codes: 9 file, 2 table file, 3, the
  // parser's, a layer's, 7 / -1 from the trace.
  int Initialize(const std::string& desc_path, const std::string& weight_path, bool inplace,
                 const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 const std::shared_ptr<OBRAModelDesc>& model_desc,
                 const OBRALayerCreatorMap& creators);
  // Runs the layers of `output`'s graph over `tensors` (the calling thread's
  // list for this network, inputs already placed). `inputs` is unused.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const std::vector<std::string>& inputs, const std::string& output,
              OBRATensorList& tensors);
  int ClearCalcCache();
  int Clear();

  // The first layer in model order that writes `blob`: 0 with `out` set;
  // 5 when the network has no layers; 7 when no layer writes it.
  int GetProducor(const std::string& blob, std::shared_ptr<OBRALayer>& out) const;
  // The first layer named `name`: 0; 5 without layers; 2 when none is.
  int GetLayer(const std::string& name, std::shared_ptr<OBRALayer>& out) const;
  // Count -1 appends every reader of `blob`; a count >= 0 resizes `out` to
  // exactly count entries and overwrites the front with the readers. 5
  // without layers, 2 for a count below -1.
  int GetConsumers(const std::string& blob, int32_t count,
                   std::vector<std::shared_ptr<OBRALayer>>& out) const;
  // Layers reading blob `index` (a layer reading it twice counts once),
  // cached on first use.
  int32_t GetConsumerCount(int32_t index);

  std::vector<std::shared_ptr<OBRALayer>>& layers() { return layers_; }
  const std::map<std::string, int32_t>& blob_table() const { return blob_table_; }
  const std::set<int32_t>& requested_outputs() const { return requested_outputs_; }
  const std::shared_ptr<OBRANetCalcTrace>& trace() const { return trace_; }

  const std::string& tag() const { return tag_; }
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  OBRAModelEngineImpl* engine() const { return engine_; }
  void set_engine(OBRAModelEngineImpl* engine) { engine_ = engine; }
  const OBRANetEngineParam& engine_param() const { return engine_param_; }
  void set_engine_param(OBRANetEngineParam param) { engine_param_ = std::move(param); }
  OBRAContext* context() const { return context_; }
  void set_context(OBRAContext* context) { context_ = context; }
  bool reusable() const { return reusable_; }
  void set_reusable(bool reusable) { reusable_ = reusable; }
  bool inplace() const { return inplace_; }
  // The engine's training tool with 0 taken as 2 (3 selects rounding-up
  // pooling sizes in the vectorised pooling layer).
  int32_t train_tool() const { return train_tool_; }

 private:
  int ReadModel(const std::string& desc_path, const std::string& weight_path,
                const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                const std::shared_ptr<OBRAModelDesc>& model_desc,
                const OBRALayerCreatorMap& creators);
  int SyncLayers();
  int NumberBlobs();
  bool RunsInplace(OBRALayer& layer);

  std::vector<std::shared_ptr<OBRALayer>> layers_;
  std::map<int32_t, int32_t> consumer_counts_;
  bool inplace_ = false;
  std::string tag_;
  OBRAModelEngineImpl* engine_ = nullptr;
  OBRAContext* context_ = nullptr;
  std::map<std::string, int32_t> blob_table_;
  std::set<int32_t> requested_outputs_;
  std::shared_ptr<OBRANetCalcTrace> trace_;
  bool reusable_ = true;
  OBRANetEngineParam engine_param_;
  int32_t train_tool_ = 2;
  // Blob index -> first producer in model order (null for none), so the
  // in-place check of Forward searches nothing.
  std::vector<OBRALayer*> producer_of_;
};

}  // namespace obra
