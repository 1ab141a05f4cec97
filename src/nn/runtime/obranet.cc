/*
 * Loads a network and runs its layers for a requested output. Initialize reads the layers through
 * ReadModel, numbers the blobs in NumberBlobs, then has the trace build a graph for each requested
 * output. Forward looks up one of these graphs by name, adjusts tensor memory over it and runs its
 * layers in order, passing data through the caller's tensor list at the blob numbers stored in the
 * layers. The layers' indexes, blob_table_ and the tensor lists must therefore come from the same
 * numbering.
 */
#include "nn/runtime/obranet.h"

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json/jsoncpp_parse.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranetcalctrace.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRANet";

bool IsTableMode(int32_t mode) { return mode >= 14 && mode <= 16; }

// The two tensor lists Forward hands to each layer, kept per thread so that a
// steady stream of inferences allocates nothing here.
thread_local OBRATensorList t_inputs;
thread_local OBRATensorList t_outputs;

}  // namespace

OBRANet::OBRANet() = default;
OBRANet::~OBRANet() = default;

int OBRANet::Initialize(const std::string& desc_path, const std::string& weight_path,
                        bool inplace, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs,
                        const std::shared_ptr<OBRAModelDesc>& model_desc,
                        const OBRALayerCreatorMap& creators) {
  inplace_ = inplace;
  train_tool_ = engine_param_.train_tool == 0 ? 2 : engine_param_.train_tool;
  int ret = ReadModel(desc_path, weight_path, inputs, outputs, model_desc, creators);
  if (ret != 0) return ret;
  ret = NumberBlobs();
  if (ret != 0) return ret;
  trace_ = std::make_shared<OBRANetCalcTrace>(this);
  ret = trace_->Initialize(inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "trace calc graph failed, ret:%d", ret);
    return ret;
  }
  // The trace has already refused an output that no layer produces, so each lookup finds an
  // existing number; for an unknown name operator[] would insert it with number 0.
  for (const auto& name : outputs) requested_outputs_.insert(blob_table_[name]);
  return 0;
}

int OBRANet::ReadModel(const std::string& desc_path, const std::string& weight_path,
                       const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs,
                       const std::shared_ptr<OBRAModelDesc>& model_desc,
                       const OBRALayerCreatorMap& creators) {
  const int32_t mode = engine_param_.running_mode;
  std::string text;
  std::unique_ptr<OBRANetParse> parser;
  if (desc_path.empty()) {
    OBRA_LOGI(kTag, "create custom net without net file");
    // The text stays empty on this path, so the parser gets an empty stream and has only
    // model_desc to build the layers from.
    parser = std::make_unique<OBRAJsonNetParse>(creators, mode);
  } else {
    const int ret = OBRAOpenModelDescription(desc_path, creators, mode, text, parser);
    if (ret != 0) return ret;
  }
  std::istringstream stream(text);

  // The table is opened here for two top-level keys only; the parser is given the path and reads
  // the entries itself.
  if (IsTableMode(mode) && !engine_param_.quant_table_path.empty()) {
    std::ifstream table(engine_param_.quant_table_path, std::ios::binary);
    if (!table) {
      OBRA_LOGE(kTag, "open file failed");
      return 2;
    }
    // A table that does not parse leaves both keys null (their defaults);
    // the parser reports it when it reads the entries.
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    kivo::base::ParseJsonCpp(builder, table, &root, &errors);
    bool dynamic_quantize = false;
    std::string qat_method;
    // Looking up a key in a JSON array or plain value is an error in jsoncpp, so the lookups are
    // limited to an object. A missing key gives a null value, which fails both type checks below.
    if (root.isObject()) {
      const Json::Value& dynamic = root["dynamic_quantization"];
      const Json::Value& method = root["weight_qat_method"];
      // Only a JSON true turns this on; a number such as 1 is not a bool and leaves it false.
      dynamic_quantize = dynamic.isBool() && dynamic.asBool();
      if (method.isString()) qat_method = method.asString();
    }
    int ret = parser->ParseWithTable(stream, engine_param_.quant_table_path,
                                     engine_param_.quantized_weights, dynamic_quantize,
                                     qat_method, inputs, outputs, model_desc, layers_);
    if (ret != 0) {
      OBRA_LOGE(kTag, "parse net failed, ret:%d", ret);
      return ret;
    }
    // The back reference is set before a layer parses its scale and before ParseBin loads the
    // weights. With dynamic quantization the scales from the table are not parsed.
    for (const auto& layer : layers_) {
      layer->net_ = weak_from_this();
      if (!dynamic_quantize) layer->ParseLayerScale();
    }
    if (!weight_path.empty()) {
      ret = parser->ParseBin(weight_path, layers_);
      if (ret != 0) {
        OBRA_LOGE(kTag, "ParseBin failed:%d,%s", ret, weight_path.c_str());
        return ret;
      }
    }
    return SyncLayers();
  }

  int ret = parser->Parse(stream, weight_path, model_desc, layers_);
  if (ret != 0) {
    OBRA_LOGE(kTag, "parse net failed, ret:%d", ret);
    return ret;
  }
  if (!weight_path.empty()) {
    ret = parser->ParseBin(weight_path, layers_);
    if (ret != 0) {
      OBRA_LOGE(kTag, "ParseBin failed:%d,%s", ret, weight_path.c_str());
      return ret;
    }
  }
  // If no shared pointer owns the network, weak_from_this gives an empty reference and does not
  // throw, so the layers would silently have no network.
  for (const auto& layer : layers_) layer->net_ = weak_from_this();
  return SyncLayers();
}

// Runs after the weights are loaded, so that what reaches the device includes them. The first
// failure ends the loop and the later layers stay unsynced.
int OBRANet::SyncLayers() {
  for (const auto& layer : layers_) {
    const int ret = layer->SyncParamToDev();
    if (ret != 0) {
      OBRA_LOGE(kTag, "SyncParamToDev failed:%d,%s", ret, layer->name_.c_str());
      return ret;
    }
  }
  return 0;
}

int OBRANet::NumberBlobs() {
  // A set gives each name once and in sorted order, so a blob's number is its rank by name and not
  // its place in the model: "conv1", "data" and "pool1" become 0, 1 and 2.
  std::set<std::string> names;
  for (const auto& layer : layers_) {
    names.insert(layer->input_blob_names_.begin(), layer->input_blob_names_.end());
    names.insert(layer->output_blob_names_.begin(), layer->output_blob_names_.end());
  }
  const size_t count = names.size();
  const OBRARTResourceMgr* manager =
      context_ != nullptr ? context_->rt_resource_mgr().get() : nullptr;
  if (manager != nullptr) {
    for (const auto& [key, resource] : manager->resources()) {
      OBRATensorList* tensors = nullptr;
      const int ret = resource->GetTensorMap4Net(this, &tensors);
      if (ret != 0 || tensors == nullptr) {
        OBRA_LOGE(kTag, "get tensor map 4 net failed, ret:%d", ret != 0 ? ret : -1);
        return ret != 0 ? ret : -1;
      }
      // Clearing before resizing leaves every entry null, so no tensor from another numbering
      // stays under a reused index. A list that already has the right size keeps its tensors.
      if (tensors->size() != count) {
        tensors->clear();
        tensors->resize(count);
      }
    }
  }
  blob_table_.clear();
  int32_t index = 0;
  for (const auto& name : names) blob_table_[name] = index++;
  producer_of_.assign(count, nullptr);
  for (const auto& layer : layers_) {
    layer->input_blob_indexes_.clear();
    layer->output_blob_indexes_.clear();
    for (const auto& name : layer->input_blob_names_) {
      layer->input_blob_indexes_.push_back(blob_table_[name]);
    }
    for (const auto& name : layer->output_blob_names_) {
      const int32_t i = blob_table_[name];
      layer->output_blob_indexes_.push_back(i);
      // When several layers write the same blob the first in model order is kept, the same choice
      // GetProducor makes by name.
      if (producer_of_[static_cast<size_t>(i)] == nullptr) {
        producer_of_[static_cast<size_t>(i)] = layer.get();
      }
    }
  }
  consumer_counts_.clear();
  for (const auto& layer : layers_) {
    // GetConsumerCount writes to its map on a miss, which would be a race between workers running
    // Forward without a lock. The trace takes only layers whose inputs have producers, so filling
    // the counts of all produced blobs makes those lookups hit.
    for (int32_t i : layer->output_blob_indexes_) GetConsumerCount(i);
  }
  return 0;
}

int OBRANet::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const std::vector<std::string>& inputs, const std::string& output,
                     OBRATensorList& tensors) {
  const OBRACalcGraph* graph = nullptr;
  int ret = trace_ ? trace_->GetCalcGraph(inputs, output, graph) : 5;
  if (ret != 0 || graph == nullptr) {
    if (ret == 0) ret = -1;
    OBRA_LOGE(kTag, "get the order failed, the ret:%d", ret);
    return ret;
  }
  // Walks the whole graph backwards, from the last layer to the first, before any layer runs, so
  // each layer is adjusted ahead of the producers of its inputs.
  for (auto stage = graph->rbegin(); stage != graph->rend(); ++stage) {
    for (auto chain = stage->rbegin(); chain != stage->rend(); ++chain) {
      for (auto layer = chain->rbegin(); layer != chain->rend(); ++layer) {
        ret = (*layer)->AdjustTensorMemory(resource, tensors);
        if (ret != 0) {
          OBRA_LOGE(kTag, "adjust tensor memory failed, layer:%s", (*layer)->name_.c_str());
          return ret;
        }
      }
    }
  }
  OBRATensorList& ins = t_inputs;
  OBRATensorList& outs = t_outputs;
  for (const auto& stage : *graph) {
    for (const auto& chain : stage) {
      for (const auto& layer_ptr : chain) {
        OBRALayer& layer = *layer_ptr;
        ins.resize(layer.input_blob_indexes_.size());
        for (size_t j = 0; j < ins.size(); ++j) {
          const auto index = static_cast<size_t>(layer.input_blob_indexes_[j]);
          // A null entry means that the caller did not place this input or that no layer has
          // produced it yet. The unsigned cast turns a negative index into a huge one, which the
          // size check catches too.
          ins[j] = index < tensors.size() ? tensors[index] : nullptr;
          if (!ins[j]) {
            OBRA_LOGE(kTag, "no input blob:%s for layer:%s", layer.input_blob_names_[j].c_str(),
                      layer.name_.c_str());
            ins.clear();
            return -1;
          }
        }
        if (layers_.empty()) {
          OBRA_LOGE(kTag, "get the prodocor failed, consumer layer:%s, ret:%d",
                    layer.name_.c_str(), 5);
          ins.clear();
          return 5;
        }
        bool missing_output = false;
        // All output indexes are checked before either path below writes to the list, so a list
        // that is too short is never written out of bounds.
        for (int32_t index : layer.output_blob_indexes_) {
          missing_output |= static_cast<size_t>(index) >= tensors.size();
        }
        if (missing_output) {
          // A list not sized by Initialize for this network.
          OBRA_LOGE(kTag, "layer:%s Forward failed, rets %d", layer.name_.c_str(), 2);
          ins.clear();
          return 2;
        }
        if (RunsInplace(layer)) {
          // The output entry now shares the input's tensor, so later layers that read the output
          // blob see what ForwardInplace writes. The layer is given its first input alone.
          tensors[static_cast<size_t>(layer.output_blob_indexes_[0])] = ins[0];
          ins.resize(1);
          ret = layer.ForwardInplace(resource, shape_only, ins);
          if (ret != 0) {
            OBRA_LOGE(kTag, "layer:%s ForwardInplace failed, rets %d", layer.name_.c_str(), ret);
            ins.clear();
            return ret;
          }
          continue;
        }
        outs.resize(layer.output_blob_indexes_.size());
        for (size_t j = 0; j < outs.size(); ++j) {
          auto& entry = tensors[static_cast<size_t>(layer.output_blob_indexes_[j])];
          // A tensor made here stays in the caller's list, so the next inference with that list
          // uses the same object again.
          if (!entry) entry = std::make_shared<OBRATensor>();
          outs[j] = entry;
        }
        ret = layer.Forward(resource, shape_only, ins, outs);
        if (ret != 0) {
          OBRA_LOGE(kTag, "layer:%s Forward failed, rets %d", layer.name_.c_str(), ret);
          ins.clear();
          outs.clear();
          return ret;
        }
      }
    }
  }
  // The lists keep their capacity but no tensor beyond this call.
  ins.clear();
  outs.clear();
  return 0;
}

// Decides whether a layer may overwrite its first input. Both the layer and the network must allow
// it, the producer must not forbid it, and neither the input nor the first output may be a
// requested output.
bool OBRANet::RunsInplace(OBRALayer& layer) {
  if (!layer.support_inplace() || !inplace_) return false;
  if (layer.output_blob_indexes_.empty() || layer.input_blob_indexes_.empty()) return false;
  if (requested_outputs_.count(layer.output_blob_indexes_[0]) != 0) return false;
  const int32_t input = layer.input_blob_indexes_[0];
  OBRALayer* producer =
      static_cast<size_t>(input) < producer_of_.size() ? producer_of_[static_cast<size_t>(input)]
                                                       : nullptr;
  if (producer != nullptr && producer->forbid_being_inplaced()) return false;
  // With two readers, overwriting the blob for one would hand the other changed data, so a count
  // of 2 already rules it out.
  if (GetConsumerCount(input) > 1) return false;
  // The caller still wants to read a requested blob after the run, so its data must survive this
  // layer.
  return requested_outputs_.count(input) == 0;
}

int OBRANet::ClearCalcCache() {
  for (const auto& layer : layers_) {
    if (!layer) continue;
    // The first failure ends the loop, so the layers after it keep their caches.
    const int ret = layer->ClearCalcCache();
    if (ret != 0) {
      OBRA_LOGE(kTag, "clear the layer:%s calc cache failed, ret:%d", layer->name_.c_str(), ret);
      return ret;
    }
  }
  return 0;
}

int OBRANet::Clear() {
  for (const auto& layer : layers_) {
    if (!layer) continue;
    // As in ClearCalcCache, a failing layer stops the loop and those after it are not cleared.
    const int ret = layer->Clear();
    if (ret != 0) {
      OBRA_LOGE(kTag, "clear the layer:%s failed, ret:%d", layer->name_.c_str(), ret);
      return ret;
    }
  }
  return 0;
}

int OBRANet::GetProducor(const std::string& blob, std::shared_ptr<OBRALayer>& out) const {
  if (layers_.empty()) return 5;
  for (const auto& layer : layers_) {
    if (layer && layer->IsProducor(blob)) {
      out = layer;
      return 0;
    }
  }
  return 7;
}

int OBRANet::GetLayer(const std::string& name, std::shared_ptr<OBRALayer>& out) const {
  if (layers_.empty()) return 5;
  for (const auto& layer : layers_) {
    if (layer && layer->name_ == name) {
      out = layer;
      return 0;
    }
  }
  return 2;
}

int OBRANet::GetConsumers(const std::string& blob, int32_t count,
                          std::vector<std::shared_ptr<OBRALayer>>& out) const {
  if (layers_.empty()) return 5;
  if (count < -1) {
    OBRA_LOGE(kTag, "get consumers with a bad count:%d", count);
    return 2;
  }
  if (count == -1) {
    for (const auto& layer : layers_) {
      if (layer && layer->IsConsumer(blob)) out.push_back(layer);
    }
    return 0;
  }
  // With an empty list, a count of 3 and two readers, entries 0 and 1 are set and entry 2 stays
  // null; with a count of 1 only the first reader is returned. Entries already in the list beyond
  // the readers found are left as they were.
  out.resize(static_cast<size_t>(count));
  size_t filled = 0;
  for (const auto& layer : layers_) {
    if (filled >= out.size()) break;
    if (layer && layer->IsConsumer(blob)) out[filled++] = layer;
  }
  return 0;
}

int32_t OBRANet::GetConsumerCount(int32_t index) {
  auto it = consumer_counts_.find(index);
  if (it != consumer_counts_.end()) return it->second;
  int32_t count = 0;
  for (const auto& layer : layers_) {
    // Counts layers, not uses, which is what RunsInplace needs: a layer that reads its own input
    // twice is still the only reader.
    if (layer && layer->IsConsumer(index)) ++count;
  }
  consumer_counts_[index] = count;
  return count;
}

}  // namespace obra
