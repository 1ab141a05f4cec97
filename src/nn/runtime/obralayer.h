// Base class of every layer of the inference runtime: identity, blob wiring,
// 8-bit quantisation data, the virtual interface the parsers and the network
// call, and the shape/buffer preparation that element-wise layers share.
//
// Threading: the loaders, LoadTable, ParseLayerScale and SyncParamToDev run on
// the thread that initialises the owning network; Forward, ForwardInplace,
// AdjustTensorMemory and GenerateBlobData run on the worker that runs an
// inference, with that worker's resource and tensors. The layer holds no lock.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obrabuff.h"

namespace Json {
class Value;
}  // namespace Json

namespace obra {

class OBRANet;
class OBRARTResource;
class OBRATensor;

using OBRATensorList = std::vector<std::shared_ptr<OBRATensor>>;
using OBRATokenList = std::vector<std::string>;

// The most blob names one layer may declare; larger counts are refused as a
// malformed description rather than allocated.
constexpr int32_t kOBRAMaxLayerBlobs = 4096;

class OBRALayer {
 public:
  OBRALayer() = default;
  virtual ~OBRALayer() = default;
  OBRALayer(const OBRALayer&) = delete;
  OBRALayer& operator=(const OBRALayer&) = delete;

  // Reads "input_blob_cnt", "output_blob_cnt", "input_blobs", "output_blobs";
  // with `inner_layer` reads nothing. 8 for a negative or oversized count or
  // a value of the wrong JSON type (logged); 0 otherwise.
  virtual int LoadParamJson(const Json::Value& layer, bool inner_layer);
  // Takes the input count, output count, input names and output names off
  // the front of `tokens`; with `inner_layer` consumes nothing. 8 (logged)
  // when a count is negative or the list runs out; the list is then left as
  // it was.
  virtual int LoadParam(OBRATokenList& tokens, bool inner_layer);
  virtual int LoadBin(std::istream& in);
  // Stores the three settings, then the output scales (unless dynamic) and
  // the weight scales (when present). 8 on a missing or mis-sized
  // "output_scale" or a value of the wrong JSON type.
  virtual int LoadTable(const Json::Value& entry, bool quantized_weights, bool dynamic_quantize,
                        const std::string& weight_qat_method);
  virtual int ParseLayerScale();
  virtual int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs);
  virtual int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& tensors);
  virtual int AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& resource,
                                 const OBRATensorList& all_blobs);
  virtual int GenerateBlobData(int32_t type, const std::shared_ptr<OBRARTResource>& resource,
                               bool shape_only, const OBRATensorList& inputs,
                               const OBRATensorList& outputs);
  virtual int ClearCalcCache() { return 0; }
  virtual int Clear() { return 0; }
  virtual int SyncParamToDev() { return 0; }
  virtual int Config(const std::string& /*text*/) { return 0; }
  virtual bool support_inplace() { return false; }
  virtual bool forbid_being_inplaced() { return false; }
  virtual int32_t perfer_input_data_type() { return OBRADATATYPE_FP32; }
  // Shape of output `index` in n, c, h, w order; the default copies input 0
  // whatever the index. 8 when there is no input tensor.
  virtual int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                     const OBRATensorList& inputs);
  virtual bool is_support_dynamic_quantize() { return false; }

  bool IsProducor(const std::string& blob) const;
  bool IsConsumer(const std::string& blob) const;
  bool IsProducor(int32_t blob_index) const;
  bool IsConsumer(int32_t blob_index) const;

  int GenerateOutputBlobDataForSameShape(const std::shared_ptr<OBRARTResource>& resource,
                                         bool shape_only, int32_t type,
                                         const OBRATensorList& inputs,
                                         const OBRATensorList& outputs,
                                         std::shared_ptr<OBRABuff>& read_buff,
                                         std::shared_ptr<OBRABuff>& write_buff);
  int GenerateOutputBlobDataForSameShapeInplaceMode(
      const std::shared_ptr<OBRARTResource>& resource, bool shape_only, int32_t type,
      const OBRATensorList& tensors, std::shared_ptr<OBRABuff>& write_buff);

  std::string name_;
  std::string type_;
  std::vector<std::string> input_blob_names_;
  std::vector<std::string> output_blob_names_;
  std::vector<int32_t> input_blob_indexes_;
  std::vector<int32_t> output_blob_indexes_;
  std::weak_ptr<OBRANet> net_;
  std::vector<float> input_scales_;
  std::vector<float> output_scales_;
  std::shared_ptr<std::vector<float>> weight_scales_;
  bool quantized_weights_ = false;
  bool dynamic_quantize_ = false;
  std::string weight_qat_method_;
  bool is_int8_layer_ = false;

 protected:
  // Reads `count` floats (little-endian) from `in` into `out`; 9 with a log
  // line when the stream ends early. For the weight loaders of derived
  // classes, so every one of them detects a truncated weight file alike.
  int ReadWeights(std::istream& in, float* out, size_t count) const;
};

}  // namespace obra
