// The 8-bit rewrite of a loaded layer list (declared with the parsers in
// nn/runtime/obra_net_parse.h, which call it as their last step).
#include <algorithm>
#include <string>

#include "nn/int8/obraquant.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.AddQuantNode";

// "Quant_%d" / "Dequant_%d".
std::string Numbered(const char* prefix, int counter) {
  return std::string(prefix) + "_" + std::to_string(counter);
}

template <typename Layer>
std::shared_ptr<OBRALayer> MakeConverter(const char* type, const std::string& name,
                                         const std::string& input, const std::string& output,
                                         bool dynamic_quantize) {
  auto layer = std::make_shared<Layer>();
  layer->type_ = type;
  layer->name_ = name;
  layer->input_blob_names_ = {input};
  layer->output_blob_names_ = {output};
  layer->dynamic_quantize_ = dynamic_quantize;
  layer->is_int8_layer_ = true;
  return layer;
}

// Inserts `layer` directly behind `after` (so a later insertion behind the
// same layer lands in front of this one).
void InsertAfter(OBRALayerList& layers, const OBRALayer* after, std::shared_ptr<OBRALayer> layer) {
  auto it = std::find_if(layers.begin(), layers.end(),
                         [after](const std::shared_ptr<OBRALayer>& l) { return l.get() == after; });
  layers.insert(it == layers.end() ? it : it + 1, std::move(layer));
}

// Replaces the first entry equal to `from`; true when there was one.
bool ReplaceFirst(std::vector<std::string>& names, const std::string& from, const std::string& to) {
  auto it = std::find(names.begin(), names.end(), from);
  if (it == names.end()) return false;
  *it = to;
  return true;
}

// An 8-bit layer reading a blob nobody in the list writes (a net input) has
// no scale to convert it with: its inference then fails (the tensor has no
// int8 conversion), so say so at load.
void WarnUnquantizedInputs(const OBRALayerList& layers) {
  for (const auto& layer : layers) {
    if (!layer->is_int8_layer_ || layer->type_ == "Quant") continue;
    for (const auto& blob : layer->input_blob_names_) {
      const bool produced = std::any_of(layers.begin(), layers.end(),
                                        [&blob](const auto& l) { return l->IsProducor(blob); });
      if (!produced) {
        OBRA_LOGW(kTag, "int8 layer %s reads the net input %s, which has no quant scale",
                  layer->name_.c_str(), blob.c_str());
      }
    }
  }
}

}  // namespace

int32_t AddQuantNode(std::vector<std::string> output_blobs, bool dynamic_quantize,
                     OBRALayerList& layers) {
  int counter_a = 0;
  // Phase 1: net outputs written by 8-bit layers get a Dequant.
  for (const std::string& out : output_blobs) {
    auto producer = std::find_if(layers.begin(), layers.end(), [&out](const auto& l) {
      return l->is_int8_layer_ && l->IsProducor(out);
    });
    if (producer == layers.end()) continue;
    OBRALayer* p = producer->get();
    const std::string int8_name = out + "_fordequant";
    ReplaceFirst(p->output_blob_names_, out, int8_name);
    for (const auto& reader : layers) {
      if (reader->is_int8_layer_) ReplaceFirst(reader->input_blob_names_, out, int8_name);
    }
    InsertAfter(layers, p,
                MakeConverter<OBRADequant>("Dequant", Numbered("Dequant", counter_a), int8_name,
                                           out, dynamic_quantize));
    ++counter_a;
  }

  // Phase 2: the float32 layers' edges to and from 8-bit layers.
  std::vector<std::shared_ptr<OBRALayer>> float_layers;
  for (const auto& layer : layers) {
    if (!layer->is_int8_layer_) float_layers.push_back(layer);
  }
  int counter_b = 0;
  for (const auto& l : float_layers) {
    std::vector<std::string> inputs = l->input_blob_names_;
    for (std::string& blob : inputs) {
      auto producer = std::find_if(layers.begin(), layers.end(), [&blob](const auto& p) {
        return p->is_int8_layer_ && p->type_ != "Dequant" && p->IsProducor(blob);
      });
      if (producer == layers.end()) continue;
      const std::string float_name = blob + "_dequant";
      InsertAfter(layers, producer->get(),
                  MakeConverter<OBRADequant>("Dequant", Numbered("Dequant", counter_b), blob,
                                             float_name, dynamic_quantize));
      ++counter_b;
      blob = float_name;
    }
    l->input_blob_names_ = inputs;
    for (const std::string& blob : l->output_blob_names_) {
      const std::string int8_name = blob + "_quant";
      bool read_by_int8 = false;
      for (const auto& reader : layers) {
        if (reader->is_int8_layer_ && ReplaceFirst(reader->input_blob_names_, blob, int8_name)) {
          read_by_int8 = true;
        }
      }
      if (!read_by_int8) continue;
      auto producer = std::find_if(layers.begin(), layers.end(),
                                   [&blob](const auto& p) { return p->IsProducor(blob); });
      InsertAfter(layers, producer == layers.end() ? nullptr : producer->get(),
                  MakeConverter<OBRAQuant>("Quant", Numbered("Quant", counter_a), blob,
                                           int8_name, dynamic_quantize));
      ++counter_a;
    }
  }
  WarnUnquantizedInputs(layers);
  return 0;
}

}  // namespace obra
