#include "nn/runtime/obranetpool.h"

#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRANetPool";
}  // namespace

OBRANetPool::~OBRANetPool() { ClearAll(); }

std::string OBRANetPool::GetNetTag(const OBRAModelEngineParamInner& param, bool& reusable) {
  std::string tag = param.model_path + "@@" + param.weight_path + "@@" +
                    (param.inplace ? "1" : "0") + "@@" + std::to_string(param.running_mode);
  for (const auto& name : param.output_names) tag += "@@" + name;
  // What else changes the loaded net, added only when set so that a plain
  // model keeps the plain tag: the quant table (its path and the digest of
  // the bytes read at create), 8-bit weights, a training tool other than
  // the default.
  if (!param.quant_table_path.empty()) {
    tag += "@@table=" + param.quant_table_path + "#" + param.quant_table_digest;
  }
  if (param.int8_weights) tag += "@@int8_weights";
  if (param.training_tool != 0 && param.training_tool != 2) {
    tag += "@@tool=" + std::to_string(param.training_tool);
  }
  reusable = true;
  if (param.model_desc != nullptr) {
    tag += "{";
    for (const auto& layer : param.model_desc->custom_layers) {
      if (layer == nullptr) continue;
      // The layer's whole description, not only its name: two layers of
      // one name with other parameters or wiring are other nets.
      // Each text after its length, so no name can pass for two.
      auto field = [&tag](char kind, const std::string& text) {
        tag += kind + std::to_string(text.size()) + ":" + text;
      };
      tag += "[" + layer->layer_name;
      field('t', layer->layer_type);
      field('o', layer->output_blob);
      for (const auto& input : layer->input_blobs) field('i', input);
      for (const auto& consumer : layer->consumers) field('c', consumer);
      for (const auto& value : layer->params) field('p', value);
      tag += "]";
      if (!layer->weights.empty()) reusable = false;
    }
    for (const auto& text : param.model_desc->texts) {
      if (text == nullptr) continue;
      tag += "[" + (*text)[0] + "-" + (*text)[1] + "-" + (*text)[2] + "]";
    }
    tag += "}";
  }
  return tag;
}

int OBRANetPool::GetNet(OBRAModelEngineImpl* engine, std::shared_ptr<OBRANet>& net) {
  const OBRAModelEngineParamInner& param = engine->param();
  bool reusable = true;
  const std::string tag = GetNetTag(param, reusable);
  OBRA_LOGI(kTag, "get net:%s", tag.c_str());
  if (reusable) {
    auto& idle = nets_[tag];
    if (!idle.empty()) {
      net = idle.front();
      idle.pop_front();
      net->set_engine(engine);
      OBRA_LOGI(kTag, "reuse net:%s", tag.c_str());
      return OBRAERRORCODE_SUCCESS;
    }
  }
  net = std::make_shared<OBRANet>();
  net->set_engine(engine);
  net->set_tag(tag);
  net->set_reusable(reusable);
  net->set_context(engine->context());
  OBRANetEngineParam net_param;
  net_param.running_mode = param.running_mode;
  net_param.quant_table_path = param.quant_table_path;
  net_param.quantized_weights = param.int8_weights;
  net_param.train_tool = param.training_tool;
  net->set_engine_param(std::move(net_param));
  const OBRALayerCreatorMap& creators =
      OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(param.running_mode);
  if (creators.empty()) {
    net->set_reusable(false);
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  const int ret = net->Initialize(param.model_path, param.weight_path, param.inplace,
                                  param.input_names, param.output_names, param.model_desc,
                                  creators);
  if (ret != 0) {
    OBRA_LOGE(kTag, "load net %s failed", tag.c_str());
    // A net that failed to load must never be handed to the next engine.
    net->set_reusable(false);
  }
  return ret;
}

int OBRANetPool::FreeNet(const std::shared_ptr<OBRANet>& net) {
  if (net == nullptr) return OBRAERRORCODE_SUCCESS;
  OBRA_LOGI(kTag, "free net:%s", net->tag().c_str());
  if (net->reusable()) {
    auto& idle = nets_[net->tag()];
    net->ClearCalcCache();
    net->set_engine(nullptr);
    idle.push_back(net);
  } else {
    net->Clear();
    net->set_engine(nullptr);
    OBRA_LOGI(kTag, "free net not cache:%s", net->tag().c_str());
  }
  return OBRAERRORCODE_SUCCESS;
}

int OBRANetPool::ClearAll() {
  for (auto& entry : nets_) {
    for (auto& net : entry.second) net->Clear();
  }
  nets_.clear();
  return OBRAERRORCODE_SUCCESS;
}

std::list<std::shared_ptr<OBRANet>> OBRANetPool::IdleNets(const std::string& tag) const {
  auto it = nets_.find(tag);
  return it != nets_.end() ? it->second : std::list<std::shared_ptr<OBRANet>>();
}

}  // namespace obra
