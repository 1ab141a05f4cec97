// Second base of the 8-bit layer classes: the float32 companion tensors and
// the dequantise / quantise steps, plus the two wrapped patterns the layers
// that compute in float32 share (dequantise the int8 inputs into the
// companions, run the float32 base class on them, quantise its results into
// the int8 outputs).
//
// Companions are made by the first pass and made again only when a blob's
// dimensions change, so same-shaped passes allocate nothing. They belong to
// the layer, not to a runtime resource: a net with 8-bit layers runs one
// Forward at a time (the runtime's rule for these nets). No lock.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

class OBRARTResource;

// Weight records of the 8-bit weight format: `count` int8 values, or
// `count` little-endian int32 values. 9 (logged under `tag`) when the stream
// ends early: a short model file is refused, never half loaded.
int ReadInt8Weights(const char* tag, const OBRALayer& layer, std::istream& in, int8_t* out,
                    int64_t count);
int ReadInt32Weights(const char* tag, const OBRALayer& layer, std::istream& in, int32_t* out,
                     int64_t count);
// Entry `index` of the layer's weight scales (or its input scales): 0, or 8
// (logged under `tag`) when the table gave none or it is 0 or not finite.
int LayerWeightScale(const char* tag, const OBRALayer& layer, size_t index, float& out);
int LayerInputScale(const char* tag, const OBRALayer& layer, float& out);

// The int8 buffer of `input` to read and that of `output` to write (and,
// when asked, the output's float32 buffer as it stands, unconverted). Logs
// "get data buff to read failed" / "get data buff to write failed" under
// `tag` and returns the failing request's code.
int Int8KernelBuffers(const char* tag, const OBRATensor& input, OBRATensor& output,
                      std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write,
                      std::shared_ptr<OBRABuff>* write_fp32);

class OBRALayerINT8 {
 public:
  OBRALayerINT8() = default;
  ~OBRALayerINT8() = default;
  OBRALayerINT8(const OBRALayerINT8&) = delete;
  OBRALayerINT8& operator=(const OBRALayerINT8&) = delete;

  // Gives every fp32 input / output companion the dimensions of its blob and
  // float32 memory from `resource`; "set dimension failed" / "generate data
  // failed" and the code on failure.
  int GenerateFp32Data(const std::shared_ptr<OBRARTResource>& resource,
                       const OBRATensorList& inputs, const OBRATensorList& outputs);
  int GenerateFp32DataInplaceMode(const std::shared_ptr<OBRARTResource>& resource,
                                  const OBRATensorList& tensors);
  // int8 tensor i -> float32 tensor i with scales[i], for every float32
  // tensor; 2 (logged) when there are fewer int8 tensors or scales.
  int DequantizeData(const OBRATensorList& int8_tensors, const OBRATensorList& fp32_tensors,
                     std::vector<float> scales);
  // float32 tensor i -> int8 tensor i with scales[i], for every float32 tensor.
  int QuantizeData(const OBRATensorList& fp32_tensors, const OBRATensorList& int8_tensors,
                   std::vector<float> scales);

  OBRATensorList fp32_inputs_;
  OBRATensorList fp32_outputs_;
  OBRATensorList fp32_inplace_;

 protected:
  // The wrapped Forward: int8 blobs, companions, dequantise (outside a
  // shape-only pass), `run_fp32`(fp32 inputs, fp32 outputs) — the float32
  // base's Forward, also in a shape-only pass — then quantise. Logs under
  // `tag` and returns the failing step's code.
  template <typename RunFp32>
  int ForwardWrapped(OBRALayer& layer, const char* tag,
                     const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs,
                     RunFp32 run_fp32) {
    int ret = layer.OBRALayer::GenerateBlobData(OBRADATATYPE_INT8, resource, shape_only, inputs,
                                                outputs);
    if (ret != 0) {
      OBRA_LOGE(tag, "gen data failed, ret:%d", ret);
      return ret;
    }
    ret = GenerateFp32Data(resource, inputs, outputs);
    if (ret != 0) {
      OBRA_LOGE(tag, "gen fp32 data failed, ret:%d", ret);
      return ret;
    }
    if (!shape_only) {
      ret = DequantizeData(inputs, fp32_inputs_, layer.input_scales_);
      if (ret != 0) {
        OBRA_LOGE(tag, "int8 dequantize to fp32 data failed, ret:%d", ret);
        return ret;
      }
    }
    ret = run_fp32(fp32_inputs_, fp32_outputs_);
    if (ret != 0) {
      OBRA_LOGE(tag, "Forward ret:%d", ret);
      return ret;
    }
    if (shape_only) return 0;
    ret = QuantizeData(fp32_outputs_, outputs, layer.output_scales_);
    if (ret != 0) OBRA_LOGE(tag, "fp32 quantize to int8 data failed, ret:%d", ret);
    return ret;
  }

  // The in-place form over tensor 0: `run_fp32`(fp32 in-place companions) is
  // the float32 base's ForwardInplace.
  template <typename RunFp32>
  int ForwardInplaceWrapped(OBRALayer& layer, const char* tag,
                            const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& tensors, RunFp32 run_fp32) {
    int ret = tensors.empty() || !tensors[0] ? 2
                                             : tensors[0]->GenerateData(resource, OBRADATATYPE_INT8,
                                                                        false);
    if (ret != 0) {
      OBRA_LOGE(tag, "gen data failed, layer name:%s ret:%d", layer.name_.c_str(), ret);
      return ret;
    }
    ret = GenerateFp32DataInplaceMode(resource, tensors);
    if (ret != 0) {
      OBRA_LOGE(tag, "gen fp32 data failed, ret:%d", ret);
      return ret;
    }
    if (!shape_only) {
      ret = DequantizeData(tensors, fp32_inplace_, layer.input_scales_);
      if (ret != 0) {
        OBRA_LOGE(tag, "int8 dequantize to fp32 data failed, ret:%d", ret);
        return ret;
      }
    }
    ret = run_fp32(fp32_inplace_);
    if (ret != 0) {
      OBRA_LOGE(tag, "ForwardInplace ret:%d", ret);
      return ret;
    }
    if (shape_only) return 0;
    ret = QuantizeData(fp32_inplace_, tensors, layer.output_scales_);
    if (ret != 0) OBRA_LOGE(tag, "fp32 quantize to int8 data failed, ret:%d", ret);
    return ret;
  }

 private:
  static int MakeCompanions(const std::shared_ptr<OBRARTResource>& resource,
                            const OBRATensorList& blobs, OBRATensorList& companions);
};

}  // namespace obra
