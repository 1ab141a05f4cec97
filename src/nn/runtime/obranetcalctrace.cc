/*
 * Works out which layers must run for each requested output, and in what order. Initialize goes
 * through the outputs with one growing set of available blobs and stores a graph for each;
 * GetCalcGraph later hands out pointers to them. Because the set is shared, a later graph leaves
 * out layers already traced for an earlier output, except splits, and relies on their tensors
 * being present.
 */
#include "nn/runtime/obranetcalctrace.h"

#include <deque>

#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRANetCalcTrace";

bool IsReady(const OBRALayer& layer, const std::set<std::string>& available) {
  for (const auto& name : layer.input_blob_names_) {
    if (available.count(name) == 0) return false;
  }
  return true;
}

bool IsSimple(const OBRALayer& layer) {
  return layer.input_blob_names_.size() <= 1 && layer.output_blob_names_.size() <= 1;
}

}  // namespace

int OBRANetCalcTrace::Initialize(const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs) {
  std::set<std::string> available(inputs.begin(), inputs.end());
  for (const auto& output : outputs) {
    // Outputs of split layers are traced again for every output that needs
    // them, so the split runs before each of its readers.
    std::vector<std::string> splits;
    for (const auto& name : available) {
      std::shared_ptr<OBRALayer> producer;
      if (net_->GetProducor(name, producer) != 0 || !producer) {
        OBRA_LOGE(kTag, "get producor failed, blob:%s", name.c_str());
        return -1;
      }
      if (producer->type_ == "Split") splits.push_back(name);
    }
    // Erased in a second pass because removing a name inside the loop above would invalidate its
    // iterator.
    for (const auto& name : splits) available.erase(name);

    OBRACalcGraph& graph = graphs_[output];
    graph.clear();
    // An output that is already available keeps an empty graph, so GetCalcGraph still succeeds for
    // it and there is no layer to run.
    if (available.count(output) != 0) continue;
    if (!TraceCalcGraphImpl(output, available, graph)) {
      OBRA_LOGE(kTag, "trace blob %s failed", output.c_str());
      OBRA_LOGE(kTag, "trace calc graph failed, ret:%d", 7);
      return 7;
    }
  }
  return 0;
}

int OBRANetCalcTrace::GetCalcGraph(const std::vector<std::string>& /*inputs*/,
                                   const std::string& output, const OBRACalcGraph*& graph) const {
  if (graphs_.empty()) return 5;
  auto it = graphs_.find(output);
  if (it == graphs_.end()) {
    OBRA_LOGE(kTag, "no graph for blob:%s", output.c_str());
    return -1;
  }
  graph = &it->second;
  return 0;
}

bool OBRANetCalcTrace::TraceCalcGraphImpl(const std::string& output,
                                          std::set<std::string>& available, OBRACalcGraph& graph) {
  std::shared_ptr<OBRALayer> first;
  const int ret = net_->GetProducor(output, first);
  if (ret != 0 || !first) {
    OBRA_LOGE(kTag, "get producor for blob:%s failed, ret code:%d", output.c_str(), ret);
    return false;
  }
  std::deque<std::shared_ptr<OBRALayer>> stack;
  // Layers on the stack: pushing one twice means it needs its own output.
  std::set<const OBRALayer*> on_stack;
  stack.push_back(first);
  on_stack.insert(first.get());
  auto take = [&](OBRACalcChain& chain) {
    std::shared_ptr<OBRALayer> layer = std::move(stack.back());
    stack.pop_back();
    on_stack.erase(layer.get());
    available.insert(layer->output_blob_names_.begin(), layer->output_blob_names_.end());
    chain.push_back(std::move(layer));
  };
  while (!stack.empty()) {
    const OBRALayer& top = *stack.back();
    if (!IsReady(top, available)) {
      // Pushes the producer of the first missing input only; the loop then looks at the new top
      // and returns to this layer for its next missing input.
      for (const auto& name : top.input_blob_names_) {
        if (available.count(name) != 0) continue;
        std::shared_ptr<OBRALayer> producer;
        if (net_->GetProducor(name, producer) != 0 || !producer) return false;
        // If a needs b and b needs a, the stack holds a and b when a is asked for again; the
        // insert fails and the trace ends instead of looping.
        if (!on_stack.insert(producer.get()).second) return false;
        stack.push_back(std::move(producer));
        break;
      }
      continue;
    }
    OBRACalcChain chain;
    const bool simple = IsSimple(top);
    take(chain);
    if (simple) {
      // Keeps a straight run in one chain: for conv feeding relu, conv is taken first, its output
      // makes relu ready, and relu joins it. A layer with two inputs or two outputs gets a chain
      // of its own.
      while (!stack.empty() && IsSimple(*stack.back()) && IsReady(*stack.back(), available)) {
        take(chain);
      }
    }
    graph.push_back(OBRACalcStage{std::move(chain)});
  }
  return available.count(output) != 0;
}

}  // namespace obra
