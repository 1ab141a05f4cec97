#include "nn/layers/obraconcat.h"

#include <cstdint>
#include <cstring>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConcat";

int64_t PlaneFloats(const OBRABuff& b) {
  return int64_t{b.h()} * OBRABuffFp32::RoundUp8(b.w());
}
// C·H·W8: the floats one batch entry of the buffer spans.
int64_t BlockFloats(const OBRABuff& b) { return int64_t{b.c()} * PlaneFloats(b); }

}  // namespace

OBRAConcat::MergeEntry* OBRAConcat::Find(const OBRARTResource* resource) const {
  auto it = merge_table_.find(resource);
  return it != merge_table_.end() ? it->second.get() : nullptr;
}

int OBRAConcat::SyncParamToDev() {
  std::shared_ptr<OBRANet> net = net_.lock();
  OBRAContext* context = net ? net->context() : nullptr;
  const OBRARTResourceMgr* manager = context ? context->rt_resource_mgr().get() : nullptr;
  if (manager == nullptr) return 0;
  for (const auto& [key, resource] : manager->resources()) {
    std::unique_ptr<MergeEntry>& entry = merge_table_[resource.get()];
    if (!entry) entry = std::make_unique<MergeEntry>();
    entry->merged.store(false);
  }
  return 0;
}

int OBRAConcat::ClearCalcCache() {
  for (auto& [resource, entry] : merge_table_) entry->merged.store(false);
  return 0;
}

int OBRAConcat::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                       const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  int64_t channels = 0;
  for (const auto& input : inputs) {
    if (!input) return 8;
    channels += input->c();
  }
  if (channels > INT32_MAX) {
    OBRA_LOGE(kTag, "layer:%s joins %lld channels", name_.c_str(), static_cast<long long>(channels));
    return 2;
  }
  dim.n = inputs[0]->n();
  dim.c = static_cast<int32_t>(channels);
  dim.h = inputs[0]->h();
  dim.w = inputs[0]->w();
  return 0;
}

int OBRAConcat::IsConsecutive(const OBRATensorList& inputs, const OBRATensorList& outputs,
                              bool& consecutive) {
  consecutive = false;
  if (perfer_input_data_type() != OBRADATATYPE_FP32) return 0;
  if (outputs.empty() || !outputs[0] || outputs[0]->n() >= 2) return 0;
  std::shared_ptr<OBRABuff> out;
  if (outputs[0]->GetDataBuff(OBRADATATYPE_FP32, out) != 0 || out->data() == nullptr) return 0;
  const float* cursor = Fp32Data(*out);
  int64_t channels = 0;
  std::shared_ptr<OBRABuff> b;
  for (const auto& input : inputs) {
    if (!input || !input->IsDataTypeValid(OBRADATATYPE_FP32)) return 0;
    if (input->GetDataBuff(OBRADATATYPE_FP32, b) != 0 || b->data() != cursor) return 0;
    if (b->n() > 1 || b->h() != out->h() || b->w() != out->w()) return 0;
    cursor += BlockFloats(*b);
    channels += b->c();
  }
  consecutive = channels == out->c();
  return 0;
}

int OBRAConcat::AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& resource,
                                   const OBRATensorList& all_blobs) {
  // A resource the table does not know is never re-pointed: nothing would
  // keep the output block alive for its views.
  MergeEntry* entry = Find(resource.get());
  if (entry == nullptr || entry->merged.load()) return 0;
  if (perfer_input_data_type() != OBRADATATYPE_FP32) return 0;
  auto tensor_at = [&all_blobs](int32_t index) -> OBRATensor* {
    if (index < 0 || static_cast<size_t>(index) >= all_blobs.size()) return nullptr;
    return all_blobs[static_cast<size_t>(index)].get();
  };
  if (output_blob_indexes_.empty()) return 0;
  OBRATensor* output = tensor_at(output_blob_indexes_[0]);
  if (output == nullptr || output->n() >= 2) return 0;
  for (int32_t index : input_blob_indexes_) {
    if (tensor_at(index) == nullptr) return 0;
  }
  std::shared_ptr<OBRABuff> out;
  int ret = output->GetDataBuff(OBRADATATYPE_FP32, out);
  if (ret == 6) return 0;
  if (ret != 0) {
    OBRA_LOGE(kTag, "AdjustTensorMemory failed, ret:%d", ret);
    return ret;
  }
  // The views must fit the output exactly: same h and w, one batch entry,
  // channels adding up. Otherwise Forward copies (and reshapes the output).
  std::shared_ptr<OBRABuff> b;
  int64_t channels = 0;
  for (int32_t index : input_blob_indexes_) {
    ret = tensor_at(index)->GetDataBuff(OBRADATATYPE_FP32, b);
    if (ret != 0) return ret == 6 ? 0 : ret;
    if (b->n() > 1 || b->h() != out->h() || b->w() != out->w()) return 0;
    channels += b->c();
  }
  if (channels != out->c() || out->n() > 1) return 0;
  float* cursor = Fp32Data(*out);
  for (int32_t index : input_blob_indexes_) {
    OBRATensor& input = *tensor_at(index);
    input.GetDataBuff(OBRADATATYPE_FP32, b);
    const int64_t floats = BlockFloats(*b);
    if (b->data() != cursor) {
      if (input.IsDataTypeValid(OBRADATATYPE_FP32)) {
        std::memcpy(cursor, b->data(), static_cast<size_t>(floats) * sizeof(float));
        copied_bytes_.fetch_add(floats * int64_t{sizeof(float)}, std::memory_order_relaxed);
      }
      b->SetCustomBuff(cursor);
    }
    cursor += floats;
  }
  entry->lent = out;
  return 0;
}

int OBRAConcat::CopyInputs(const OBRATensorList& inputs, OBRABuff& out) {
  std::shared_ptr<OBRABuff> b;
  const int64_t plane = PlaneFloats(out);
  float* dst = Fp32Data(out);
  int64_t offset = 0;
  for (const auto& input : inputs) {
    if (input->GetDataBuff2Read(OBRADATATYPE_FP32, b) != 0) {
      OBRA_LOGE(kTag, "get data buff to read failed");
      return -1;
    }
    const float* src = Fp32Data(*b);
    for (int32_t n = 0; n < b->n(); ++n) {
      for (int32_t c = 0; c < b->c(); ++c) {
        const float* from = src + (int64_t{n} * b->c() + c) * plane;
        float* to = dst + (int64_t{n} * out.c() + offset + c) * plane;
        if (from == to) continue;
        std::memcpy(to, from, static_cast<size_t>(plane) * sizeof(float));
        copied_bytes_.fetch_add(plane * int64_t{sizeof(float)}, std::memory_order_relaxed);
      }
    }
    offset += b->c();
  }
  return 0;
}

int OBRAConcat::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                        const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.empty() || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s has no input or output tensor", name_.c_str());
    return 2;
  }
  MergeEntry* entry = Find(resource.get());
  // Merged or not, the inputs are checked in place every pass (pointer and
  // size comparisons): a shape or buffer change since the merge falls back
  // to copying instead of marking stale memory valid.
  bool consecutive = false;
  int ret = IsConsecutive(inputs, outputs, consecutive);
  if (ret != 0) {
    OBRA_LOGE(kTag, "error in IsConsecutive, ret:%d", ret);
    return ret;
  }
  if (consecutive) {
    if (entry != nullptr) entry->merged.store(true);
    return outputs[0]->MarkValid(OBRADATATYPE_FP32);
  }
  if (entry != nullptr) entry->merged.store(false);
  ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, inputs, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, rets:%d", ret);
    return ret;
  }
  const OBRATensor& first = *inputs[0];
  for (size_t i = 1; i < inputs.size(); ++i) {
    const OBRATensor& in = *inputs[i];
    // A different n would also write past the output's batch entries.
    if (in.w() != first.w() || in.h() != first.h() || in.n() != first.n()) {
      OBRA_LOGE(kTag, "concat wrong enter !!bot[%d][%d,%d,%d,%d] bot[0][%d,%d,%d,%d]",
                static_cast<int>(i), in.n(), in.c(), in.w(), in.h(), first.n(), first.c(),
                first.w(), first.h());
      return -1;
    }
  }
  if (shape_only) return 0;
  // While the inputs may be views into the output buffer, the merge entry
  // holds that buffer too, so the write access below hands the output a
  // fresh block: the copy never overwrites an input it has yet to read, and
  // the old block outlives the views until they are re-pointed.
  std::shared_ptr<OBRABuff> write;
  ret = outputs[0]->GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  return CopyInputs(inputs, *write);
}

std::shared_ptr<OBRALayer> create_OBRAConcat() { return std::make_shared<OBRAConcat>(); }

}  // namespace obra
