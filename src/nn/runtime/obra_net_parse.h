// Model description parsers: the text (.param) and JSON readers, custom
// layers of an in-memory description, split removal, the 8-bit quantisation
// table and the streamed weight file. Model files are outside input: every
// malformed or truncated file ends in an error code and a log line.
//
// Threading: a parser is used by one thread (the one creating the engine);
// parsers of different networks may run at once on different threads.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralayerreg.h"

namespace obra {

using OBRALayerList = std::vector<std::shared_ptr<OBRALayer>>;

// One custom layer of an in-memory description.
struct OBRACustomLayerDesc {
  std::string layer_type;
  std::string layer_name;
  std::string output_blob;
  std::vector<std::string> consumers;    // layers that read output_blob instead
  std::vector<std::string> input_blobs;
  std::vector<std::string> params;       // the layer's own .param values
  std::vector<uint8_t> weights;          // the layer's weight record, may be empty
};

class OBRAModelDesc {
 public:
  std::vector<std::shared_ptr<OBRACustomLayerDesc>> custom_layers;
  std::vector<std::shared_ptr<std::array<std::string, 3>>> texts;
};

// Inserts the quantise/dequantise nodes of an 8-bit model by blob names
// (defined with the converters in nn/int8/obraquantnode.cc); always 0.
int32_t AddQuantNode(std::vector<std::string> output_blobs, bool dynamic_quantize,
                     OBRALayerList& layers);

class OBRANetParse {
 public:
  OBRANetParse(const OBRALayerCreatorMap& creators, int32_t running_mode)
      : creators_(creators), running_mode_(running_mode) {}
  virtual ~OBRANetParse() = default;
  OBRANetParse(const OBRANetParse&) = delete;
  OBRANetParse& operator=(const OBRANetParse&) = delete;

  virtual int Parse(std::istream& desc, const std::string& weight_path,
                    const std::shared_ptr<OBRAModelDesc>& model_desc, OBRALayerList& layers);
  virtual int ParseWithTable(std::istream& desc, const std::string& table_path,
                             bool quantized_weights, bool dynamic_quantize,
                             const std::string& weight_qat_method,
                             const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs,
                             const std::shared_ptr<OBRAModelDesc>& model_desc,
                             OBRALayerList& layers);
  virtual int ParseParam(std::istream& desc, OBRALayerList& layers) = 0;
  // Streams the weights layer by layer: 9 when the file cannot be opened or
  // a layer's record is cut short; bytes left over are only warned about.
  virtual int ParseBin(const std::string& path, OBRALayerList& layers);
  virtual int ParseTable(const std::string& path, bool quantized_weights, bool dynamic_quantize,
                         const std::string& weight_qat_method, OBRALayerList& layers);
  virtual int ParseModelDesc(const std::shared_ptr<OBRAModelDesc>& model_desc,
                             OBRALayerList& layers);
  virtual int RemoveSplit(OBRALayerList& layers);

  // Replaces an 8-bit layer that cannot quantise at run time by its
  // single-precision class when dynamic quantisation is on.
  void FilterLayer(std::shared_ptr<OBRALayer>& layer, const std::string& type);

 protected:
  // Creates, filters and names a layer; 3 (logged) for an unknown type.
  int MakeLayer(const std::string& type, const std::string& name,
                std::shared_ptr<OBRALayer>& out);

  OBRALayerCreatorMap creators_;
  bool dynamic_quantize_ = false;
  int32_t running_mode_;
};

class OBRADovekNetParse : public OBRANetParse {
 public:
  using OBRANetParse::OBRANetParse;
  int ParseParam(std::istream& desc, OBRALayerList& layers) override;
};

class OBRAJsonNetParse : public OBRANetParse {
 public:
  using OBRANetParse::OBRANetParse;
  int ParseParam(std::istream& desc, OBRALayerList& layers) override;
};

// Opens the description at `path` into `text` and makes the parser its
// extension chooses: "param" text, "json" or none JSON, "en" deciphered and
// chosen again by what precedes ".en". 3 for another extension, 9 (logged)
// when the file cannot be opened or deciphered.
int OBRAOpenModelDescription(const std::string& path, const OBRALayerCreatorMap& creators,
                             int32_t running_mode, std::string& text,
                             std::unique_ptr<OBRANetParse>& parser);

}  // namespace obra
