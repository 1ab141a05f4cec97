/*
 * Runs the shared softmax column routine in its logarithmic form, either from one tensor to
 * another or within a single one. Both entry points let a helper prepare the tensors and fetch the
 * buffers, and stop there in a shape-only pass.
 */
#include "nn/layers/obralogsoftmax.h"

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrasoftmax.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALogSoftmax";

}  // namespace

int OBRALogSoftmax::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  return OBRALayer::LoadParamJson(layer, inner_layer);
}

int OBRALogSoftmax::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  return LoadSoftmaxParam(*this, tokens, inner_layer);
}

int OBRALogSoftmax::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShape(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  // The last argument selects the logarithm.
  SoftmaxColumns(*read, *write, true);
  return 0;
}

int OBRALogSoftmax::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                   bool shape_only, const OBRATensorList& tensors) {
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShapeInplace(*this, kTag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  // Source and destination are one buffer here, so SoftmaxColumns must be able to read and write
  // the same column.
  SoftmaxColumns(*write, *write, true);
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRALogSoftmax() { return std::make_shared<OBRALogSoftmax>(); }

}  // namespace obra
