// Concat: joins blobs along the channel axis. Once the memory allows it
// (batches of one), the inputs' buffers become views into the output buffer
// at their channel offsets, so their producers write straight into the
// output and later passes copy nothing.
//
// Per runtime resource the layer is "not merged" (every pass copies, and
// AdjustTensorMemory re-points the inputs into the output before a pass) or
// "merged" (the inputs were found in place; Forward re-checks that cheaply
// every pass and falls back to copying when a shape or buffer changed).
//
// Threading: SyncParamToDev and ClearCalcCache run while no pass of the
// network is in flight (ClearCalcCache may come from one worker while others
// are idle); they create or reset the table's entries. During passes each
// worker reads and writes only the entry of its own resource and never
// inserts one: a resource without an entry is handled as not merged and is
// never re-pointed. The merged flag is atomic; the table has no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAConcat : public OBRALayer {
 public:
  OBRAConcat() = default;
  ~OBRAConcat() override = default;

  // Re-points the inputs' single-precision buffers into output 0's buffer
  // (copying their valid data there first) once that buffer exists and the
  // shapes fit; nothing when merged or for an unknown resource. 0, or the
  // output buffer query's code other than 6 (logged "AdjustTensorMemory
  // failed, ret:%d").
  int AdjustTensorMemory(const std::shared_ptr<OBRARTResource>& resource,
                         const OBRATensorList& all_blobs) override;
  // Every resource becomes not merged; 0.
  int ClearCalcCache() override;
  // Creates (or resets to not merged) the entry of every runtime resource of
  // the owning network's context; 0.
  int SyncParamToDev() override;
  bool forbid_being_inplaced() override { return true; }
  // (n of input 0, sum of the inputs' c, h and w of input 0); 8 without
  // inputs, 2 when the channel sum overflows.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  // -1 with "concat wrong enter !!bot[%d][%d,%d,%d,%d] bot[0][%d,%d,%d,%d]"
  // when an input's n, w or h differs from input 0's.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Sets `consecutive` when every input holds valid single-precision data
  // whose buffer lies in output 0's buffer at its channel offset, with the
  // output's h and w and together filling its channels (batch of at most
  // one). Pointer and size comparisons only. Always 0.
  virtual int IsConsecutive(const OBRATensorList& inputs, const OBRATensorList& outputs,
                            bool& consecutive);

  // Bytes this layer has copied so far (passes and re-pointing together),
  // for tests and benchmarks. Any thread.
  int64_t copied_bytes() const { return copied_bytes_.load(std::memory_order_relaxed); }

 private:
  struct MergeEntry {
    std::atomic<bool> merged{false};
    // The output buffer the inputs' views were last pointed into: it stays
    // alive while views into it may remain, even after the output tensor
    // has been given a new buffer.
    std::shared_ptr<OBRABuff> lent;
  };

  MergeEntry* Find(const OBRARTResource* resource) const;
  // Copies every input's channel planes to its place in `out`; 0, or -1
  // ("get data buff to read failed").
  int CopyInputs(const OBRATensorList& inputs, OBRABuff& out);

  std::map<const OBRARTResource*, std::unique_ptr<MergeEntry>> merge_table_;
  std::atomic<int64_t> copied_bytes_{0};
};

std::shared_ptr<OBRALayer> create_OBRAConcat();

}  // namespace obra
