/*
 * Builds a network's layer list from its description and fills it with quantisation data and
 * weights. OBRAOpenModelDescription yields the plain text and the parser for its format; Parse or
 * ParseWithTable then runs that parser's ParseParam, adds the custom layers, removes the Split
 * layers and refuses clashing outputs. The table path goes on to match table entries to layers and
 * add the quantise nodes, and ParseBin streams weights into the finished list. Layer order carries
 * meaning throughout, since table entries and weight records are matched by position. Results are
 * int codes, with 0 for success.
 */
#include "nn/runtime/obra_net_parse.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json/jsoncpp_parse.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrautils.h"

namespace obra {
namespace {

constexpr const char* kTag = "OBRANetParse";

// Comments allowed, any root value: what the model tools write.
bool ParseJsonText(std::istream& in, Json::Value& root, std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  // With any root accepted here, callers must test isObject() themselves before looking up a key:
  // JsonCpp raises an error for a string key on an array or a number.
  builder["strictRoot"] = false;
  builder["collectComments"] = false;
  return kivo::base::ParseJsonCpp(builder, in, &root, &errors);
}

// A JSON value read as text; only null and strings qualify.
bool ReadText(const Json::Value& v, std::string& out) {
  // JsonCpp returns null for an absent member, so a missing key reads as empty text and is not an
  // error.
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

// A split has exactly one source; one without input cannot be removed.
bool IsBrokenSplit(const OBRALayer& layer) {
  return layer.type_ == "Split" && layer.input_blob_names_.empty();
}

}  // namespace

void OBRANetParse::FilterLayer(std::shared_ptr<OBRALayer>& layer, const std::string& type) {
  // Only running modes 14 to 16 are filtered; in other modes the layer passes through untouched.
  // Within them a layer is replaced when it is 8-bit, dynamic quantisation is on and it does not
  // support that.
  if (running_mode_ < 14 || running_mode_ > 16) return;
  if (!layer->is_int8_layer_ || !dynamic_quantize_ || layer->is_support_dynamic_quantize()) {
    return;
  }
  layer.reset();
  // An empty creator throws here; engine creation turns that into -1.
  layer = OBRALayerRegistry::ShareRegistry()->GetFp32LayerCreator(running_mode_, type)();
}

int OBRANetParse::MakeLayer(const std::string& type, const std::string& name,
                            std::shared_ptr<OBRALayer>& out) {
  auto it = creators_.find(type);
  if (it == creators_.end()) {
    OBRA_LOGE(kTag, "the layer_type:%s is not supported yet!!", type.c_str());
    return 3;
  }
  out = it->second();
  // Filtering may put a new object into `out`, so type and name are set afterwards; set earlier,
  // they would be lost with the replaced layer. The replacement keeps the description's type name,
  // which ParseTable later compares.
  FilterLayer(out, type);
  out->type_ = type;
  out->name_ = name;
  return 0;
}

int OBRADovekNetParse::ParseParam(std::istream& desc, OBRALayerList& layers) {
  long layer_count = 0;
  long blob_count = 0;
  std::string line;
  // The first line holds the layer count and the blob count. The blob count must be present but is
  // not used further.
  desc >> layer_count >> blob_count;
  // Extraction stops right after the second number, so this getline consumes the rest of the
  // header; without it the loop would take that remainder for the first layer.
  if (!desc || !std::getline(desc, line)) {
    OBRA_LOGE(kTag, "getline on %d failed", 0);
    return 8;
  }
  if (layer_count < 0) {
    OBRA_LOGE(kTag, "the layer %s load param failed", std::to_string(layer_count).c_str());
    return 8;
  }
  OBRALayerList parsed;
  for (long i = 0; i < layer_count; ++i) {
    if (!std::getline(desc, line)) {
      OBRA_LOGE(kTag, "getline on %d failed", static_cast<int>(i + 1));
      return 8;
    }
    OBRATokenList tokens;
    SplitString(line, " ", tokens);
    if (tokens.size() < 2) {
      OBRA_LOGE(kTag, "the layer %s load param failed", tokens.empty() ? "" : tokens[0].c_str());
      return 8;
    }
    // Copied, not referenced, because the erase below shifts the remaining tokens to the front.
    // What is left is the layer's own parameter list.
    const std::string type = tokens[0];
    const std::string name = tokens[1];
    tokens.erase(tokens.begin(), tokens.begin() + 2);
    std::shared_ptr<OBRALayer> layer;
    const int ret = MakeLayer(type, name, layer);
    if (ret != 0) return ret;
    if (layer->LoadParam(tokens, false) != 0 || IsBrokenSplit(*layer)) {
      OBRA_LOGE(kTag, "the layer %s load param failed", name.c_str());
      return 8;
    }
    parsed.push_back(std::move(layer));
  }
  // Swapping only at the end leaves the caller's list unchanged on every error return. On success
  // its former contents are replaced, not extended.
  layers.swap(parsed);
  return 0;
}

int OBRAJsonNetParse::ParseParam(std::istream& desc, OBRALayerList& layers) {
  Json::Value root;
  std::string errors;
  if (!ParseJsonText(desc, root, errors)) {
    OBRA_LOGE(kTag, "the json description does not parse: %s", errors.c_str());
    return 8;
  }
  if (!root.isObject()) {
    OBRA_LOGE(kTag, "the json description is not an object");
    return 8;
  }
  const Json::Value& count = root["layer_cnt"];
  const Json::Value& info = root["layer_info"];
  // The order of these tests matters: asInt() runs only once the value is known to be null or a
  // number that fits an int, as JsonCpp raises an error otherwise. A missing count reads as 0 and
  // gives an empty list.
  if (!(count.isNull() || (count.isNumeric() && count.isConvertibleTo(Json::intValue))) ||
      !(info.isNull() || info.isArray()) || count.asInt() < 0) {
    OBRA_LOGE(kTag, "the layer %s load param failed", "layer_cnt");
    return 8;
  }
  const int layer_count = count.asInt();
  OBRALayerList parsed;
  for (int i = 0; i < layer_count; ++i) {
    // Indexing past the end of a const array yields null. With layer_cnt 3 and two entries, i = 2
    // gets a null entry, whose type reads as empty text and goes to MakeLayer like any other type
    // name. Entries beyond the count are ignored.
    const Json::Value& entry = info.isArray() ? info[static_cast<Json::ArrayIndex>(i)] : info;
    std::string type;
    std::string name;
    if (!(entry.isNull() || entry.isObject()) || !ReadText(entry["layer_type"], type) ||
        !ReadText(entry["layer_name"], name)) {
      OBRA_LOGE(kTag, "the layer %s load param failed", name.c_str());
      return 8;
    }
    std::shared_ptr<OBRALayer> layer;
    const int ret = MakeLayer(type, name, layer);
    if (ret != 0) return ret;
    // Preset to failure, so a JSON exception thrown while the layer reads its fields ends in code
    // 8 and does not leave the parser.
    int load = 8;
    try {
      load = layer->LoadParamJson(entry, false);
    } catch (const Json::Exception& e) {
      OBRA_LOGE(kTag, "layer %s: %s", name.c_str(), e.what());
    }
    if (load != 0 || IsBrokenSplit(*layer)) {
      OBRA_LOGE(kTag, "the layer %s load param failed", name.c_str());
      return 8;
    }
    parsed.push_back(std::move(layer));
  }
  layers.swap(parsed);
  return 0;
}

namespace {

// Two layers writing one blob name leave the second's readers with whichever
// ran last: refused, except where the later writer also reads the blob (a
// layer working in place on it).
int CheckUniqueOutputs(const OBRALayerList& layers) {
  std::map<std::string, const OBRALayer*> producers;
  for (const auto& layer : layers) {
    for (const auto& out : layer->output_blob_names_) {
      // emplace keeps an existing entry, so `it` still names the earlier writer when the blob is
      // already known.
      auto [it, added] = producers.emplace(out, layer.get());
      if (added) continue;
      const auto& ins = layer->input_blob_names_;
      if (std::find(ins.begin(), ins.end(), out) == ins.end()) {
        OBRA_LOGE(kTag, "blob %s is written by layer %s and by layer %s", out.c_str(),
                  it->second->name_.c_str(), layer->name_.c_str());
        return 8;
      }
      // The in-place writer becomes the current producer. If conv writes "a" and relu reads and
      // writes "a", both pass; a third layer writing "a" without reading it is refused, and the
      // log names relu.
      it->second = layer.get();
    }
  }
  return 0;
}

}  // namespace

int OBRANetParse::Parse(std::istream& desc, const std::string& /*weight_path*/,
                        const std::shared_ptr<OBRAModelDesc>& model_desc, OBRALayerList& layers) {
  // An empty description is not an error: the network may consist of custom layers alone.
  if (desc.peek() != std::char_traits<char>::eof()) {
    OBRALayerList parsed;
    const int ret = ParseParam(desc, parsed);
    if (ret != 0) {
      OBRA_LOGE(kTag, "ParseParam failed:%d", ret);
      return ret;
    }
    // Appends to what the caller passed in. A failure in a later step leaves these layers in the
    // list, so it should be used only after a 0 return.
    layers.insert(layers.end(), parsed.begin(), parsed.end());
  }
  if (model_desc) {
    // Gets the full list, so a custom layer can also redirect consumers that came from the
    // description.
    const int ret = ParseModelDesc(model_desc, layers);
    if (ret != 0) {
      OBRA_LOGE(kTag, "parse custom layer failed, ret:%d", ret);
      return ret;
    }
  }
  const int ret = RemoveSplit(layers);
  if (ret != 0) {
    OBRA_LOGE(kTag, "remove the split layer failed, ret:%d", ret);
    return ret;
  }
  // Runs after split removal, so only the outputs of layers that stay are compared.
  return CheckUniqueOutputs(layers);
}

int OBRANetParse::ParseWithTable(std::istream& desc, const std::string& table_path,
                                 bool quantized_weights, bool dynamic_quantize,
                                 const std::string& weight_qat_method,
                                 const std::vector<std::string>& /*inputs*/,
                                 const std::vector<std::string>& outputs,
                                 const std::shared_ptr<OBRAModelDesc>& model_desc,
                                 OBRALayerList& layers) {
  // Must be set before any layer is created, because MakeLayer consults it through FilterLayer to
  // choose between the 8-bit and the single-precision class.
  dynamic_quantize_ = dynamic_quantize;
  if (desc.peek() != std::char_traits<char>::eof()) {
    OBRALayerList parsed;
    const int ret = ParseParam(desc, parsed);
    if (ret != 0) {
      OBRA_LOGE(kTag, "ParseParam failed:%d", ret);
      return ret;
    }
    layers.insert(layers.end(), parsed.begin(), parsed.end());
  }
  if (model_desc) {
    // Only the custom layers are seen here, so their consumer rewiring
    // reaches only other custom layers on this path.
    OBRALayerList custom;
    const int ret = ParseModelDesc(model_desc, custom);
    if (ret != 0) {
      OBRA_LOGE(kTag, "parse custom layer failed, ret:%d", ret);
      return ret;
    }
    layers.insert(layers.end(), custom.begin(), custom.end());
  }
  int ret = RemoveSplit(layers);
  if (ret != 0) {
    OBRA_LOGE(kTag, "remove the split layer failed, ret:%d", ret);
    return ret;
  }
  ret = CheckUniqueOutputs(layers);
  if (ret != 0) return ret;
  // Table entries are matched to layers by position. This therefore needs the splits gone and the
  // custom layers appended, and has to come before AddQuantNode puts further nodes into the list.
  ret = ParseTable(table_path, quantized_weights, dynamic_quantize, weight_qat_method, layers);
  if (ret != 0) {
    OBRA_LOGE(kTag, "ParseTable failed:%d,%s", ret, table_path.c_str());
    return ret;
  }
  AddQuantNode(outputs, dynamic_quantize, layers);
  return 0;
}

int OBRANetParse::ParseModelDesc(const std::shared_ptr<OBRAModelDesc>& model_desc,
                                 OBRALayerList& layers) {
  for (const auto& entry : model_desc->custom_layers) {
    // Null entries are skipped, here and in the rewiring loop below.
    if (!entry) continue;
    std::shared_ptr<OBRALayer> layer;
    int ret = MakeLayer(entry->layer_type, entry->layer_name, layer);
    if (ret != 0) return ret;
    layer->input_blob_names_ = entry->input_blobs;
    layer->output_blob_names_ = {entry->output_blob};
    // LoadParam works on a copy, so the description's own list stays as it was.
    OBRATokenList params = entry->params;
    ret = layer->LoadParam(params, true);
    if (ret != 0) {
      OBRA_LOGE(kTag, "the %s %s load param failed, ret:%d", entry->layer_type.c_str(),
                entry->layer_name.c_str(), ret);
      return ret;
    }
    if (!entry->weights.empty()) {
      // The size is passed explicitly because weights are binary: a zero byte must not end the
      // string. An empty record means LoadBin is not called here.
      std::istringstream bytes(
          std::string(reinterpret_cast<const char*>(entry->weights.data()), entry->weights.size()));
      ret = layer->LoadBin(bytes);
      if (ret != 0) return ret;
    }
    layers.push_back(std::move(layer));
  }
  // A second pass, so that a consumer may be a custom layer listed after the one that feeds it.
  for (const auto& entry : model_desc->custom_layers) {
    if (!entry) continue;
    for (const auto& consumer : entry->consumers) {
      for (auto& layer : layers) {
        // The consumer's whole input list is replaced: inputs {a, b} become just {c} for output
        // blob c. If several entries name the same consumer, the last one wins.
        if (layer->name_ == consumer) layer->input_blob_names_ = {entry->output_blob};
      }
    }
  }
  return 0;
}

// Readers of a split's outputs are pointed at its first input, then the splits are dropped. Chains
// work in either list order: with a -> b and b -> d, a reader of d ends up on a, because the
// inputs of other splits are renamed too.
int OBRANetParse::RemoveSplit(OBRALayerList& layers) {
  for (const auto& split : layers) {
    if (split->type_ != "Split" || split->input_blob_names_.empty()) continue;
    const std::string source = split->input_blob_names_[0];
    for (const auto& out : split->output_blob_names_) {
      for (auto& other : layers) {
        if (other == split) continue;
        for (auto& name : other->input_blob_names_) {
          if (name == out) name = source;
        }
      }
    }
  }
  OBRALayerList kept;
  for (auto& layer : layers) {
    // Moving leaves null pointers behind in `layers`, which the swap below then discards along
    // with the old list.
    if (layer->type_ != "Split") kept.push_back(std::move(layer));
  }
  layers.swap(kept);
  return 0;
}

int OBRANetParse::ParseTable(const std::string& path, bool quantized_weights,
                             bool dynamic_quantize, const std::string& weight_qat_method,
                             OBRALayerList& layers) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  // 12 is returned only for a table that cannot be opened; a table that does not parse gives 8,
  // and one that does not match the layers gives 2.
  if (!file) return 12;
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, got);
  file.reset();
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  if (!ParseJsonText(in, root, errors) || !root.isObject()) {
    OBRA_LOGE(kTag, "the quantize table %s does not parse: %s", path.c_str(), errors.c_str());
    return 8;
  }
  const Json::Value& table = root["quant_table"];
  if (!table.isNull() && !table.isArray()) {
    OBRA_LOGE(kTag, "the quantize table %s holds no quant_table array", path.c_str());
    return 8;
  }
  size_t i = 0;
  // i walks the table and j the layers. Split entries advance only i, since those layers were
  // already removed: for a table of A, Split, B and layers A, B, entry 2 is matched to layer 1.
  // Past the table's end the entry is null, its type is empty and the comparison fails with 2, so
  // a short table cannot loop forever. Entries left after the last layer are not read.
  for (size_t j = 0; j < layers.size();) {
    const Json::Value& entry = table.isArray() ? table[static_cast<Json::ArrayIndex>(i)] : table;
    std::string type;
    if (!(entry.isNull() || entry.isObject()) || !ReadText(entry["layer_type"], type)) {
      OBRA_LOGE(kTag, "quant_table[%zu] is not a table entry", i);
      return 8;
    }
    if (type == "Split") {
      ++i;
      continue;
    }
    OBRALayer& layer = *layers[j];
    if (type != layer.type_) {
      OBRA_LOGE(kTag, "quant_table[%d].layer_type[%s] is not equal layer[%d].layer_type[%s]",
                static_cast<int>(i), type.c_str(), static_cast<int>(j), layer.type_.c_str());
      return 2;
    }
    // These types are refused even when the table matches, before the layer sees its entry.
    if (type == "ConvTorchBnScaleRelu" || type == "ConvTorchBnScaleReluX" ||
        type == "ConvTorchBnScale" || type == "ConvolutionReLU" || type == "TorchBn" ||
        type == "TorchBnFixedParam") {
      OBRA_LOGE(kTag, "int8 framework not support layer_type[%s]", type.c_str());
      return 2;
    }
    // Preset to failure, so that an exception from LoadTable is reported as 8.
    int ret = 8;
    try {
      ret = layer.LoadTable(entry, quantized_weights, dynamic_quantize, weight_qat_method);
    } catch (const Json::Exception& e) {
      OBRA_LOGE(kTag, "layer %s: %s", layer.name_.c_str(), e.what());
    }
    ++i;
    if (ret != 0) {
      OBRA_LOGE(kTag, "load quantize table:%s for layer:%s failed", path.c_str(),
                layer.name_.c_str());
      return ret;
    }
    ++j;
  }
  return 0;
}

int OBRANetParse::ParseBin(const std::string& path, OBRALayerList& layers) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    OBRA_LOGE(kTag, "open the bin file failed");
    return 9;
  }
  // All layers read from one stream, each starting where the one before stopped. List order must
  // therefore equal the order of the records in the file, and a layer that reads too little shifts
  // every layer after it.
  for (auto& layer : layers) {
    int ret = layer->LoadBin(in);
    if (ret == 0 && in.fail()) ret = 9;  // a loader that did not check its reads
    if (ret != 0) {
      OBRA_LOGE(kTag, "load bin:%s for layer:%s failed", path.c_str(), layer->name_.c_str());
      return ret;
    }
  }
  if (in.peek() != std::char_traits<char>::eof()) {
    OBRA_LOGW(kTag, "the bin file %s holds bytes no layer reads", path.c_str());
  }
  return 0;
}

int OBRAOpenModelDescription(const std::string& path, const OBRALayerCreatorMap& creators,
                             int32_t running_mode, std::string& text,
                             std::unique_ptr<OBRANetParse>& parser) {
  std::string ext = GetFileExtName(path);
  std::ostringstream out;
  if (ext == "en") {
    // The text reaches `out` only after the whole file deciphered correctly, so a wrong key leaves
    // no partial description.
    if (!decryptFileToStream(path, out)) {
      OBRA_LOGE(kTag, "open and decrypt the %s file failed", path.c_str());
      return 9;
    }
    // Drops the three characters of ".en" and looks again: "net.param.en" becomes "net.param" and
    // selects the text parser. A doubled ".en.en" leaves "en", which no parser takes, and ends in
    // 3.
    ext = GetFileExtName(path.substr(0, path.size() - 3));
  } else if (ext == "param" || ext == "json" || ext.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      OBRA_LOGE(kTag, "open the %s file failed", path.c_str());
      return 9;
    }
    // An empty file gives empty text, which Parse accepts by skipping ParseParam.
    out << in.rdbuf();
  } else {
    return 3;
  }
  if (ext == "param") {
    parser = std::make_unique<OBRADovekNetParse>(creators, running_mode);
  } else if (ext == "json" || ext.empty()) {
    parser = std::make_unique<OBRAJsonNetParse>(creators, running_mode);
  } else {
    return 3;
  }
  // Set only on success; on every error path the caller's text stays as it was.
  text = out.str();
  return 0;
}

}  // namespace obra
