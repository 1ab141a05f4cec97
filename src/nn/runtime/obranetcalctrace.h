// Execution order of a network: for each requested output, the layers an
// inference must run, depth-first with producers first, grouped into stages
// of chains (every chain has a stage of its own here).
//
// Threading: Initialize runs on the thread that initialises the network;
// afterwards the graphs are only read, and GetCalcGraph may be called from
// any worker without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace obra {

class OBRALayer;
class OBRANet;

using OBRACalcChain = std::vector<std::shared_ptr<OBRALayer>>;
using OBRACalcStage = std::vector<OBRACalcChain>;
using OBRACalcGraph = std::vector<OBRACalcStage>;

class OBRANetCalcTrace {
 public:
  // `net` owns the trace and outlives it.
  explicit OBRANetCalcTrace(OBRANet* net) : net_(net) {}
  OBRANetCalcTrace(const OBRANetCalcTrace&) = delete;
  OBRANetCalcTrace& operator=(const OBRANetCalcTrace&) = delete;

  // Traces every output in order. -1 when a given input has no producer;
  // 7 when an output cannot be traced (no producer, or a cycle).
  int Initialize(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
  // 0 with `graph` pointing at the stored graph; 5 when nothing was traced;
  // -1 (logged) for an output that was not traced. `inputs` is unused.
  int GetCalcGraph(const std::vector<std::string>& inputs, const std::string& output,
                   const OBRACalcGraph*& graph) const;
  // Traces one output, appending to `graph` and adding to `available`;
  // false when a producer is missing or the layers form a cycle.
  bool TraceCalcGraphImpl(const std::string& output, std::set<std::string>& available,
                          OBRACalcGraph& graph);

 private:
  std::map<std::string, OBRACalcGraph> graphs_;
  OBRANet* net_;
};

}  // namespace obra
