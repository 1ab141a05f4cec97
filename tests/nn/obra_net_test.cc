// The network graph and its execution trace: reader choice by extension,
// blob numbering, traced stages, consumer queries, in-place decisions and
// the layers each Forward runs. Layers are stood in by a recording probe.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn/layers/obrainput.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obranetcalctrace.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obratensor.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;

// Records every call (name, and "*" when computed in place) into a shared
// journal; shapes each output like input 0 (1x1x1x1 without inputs).
struct Journal {
  std::vector<std::string> calls;
};

class ProbeLayer : public OBRALayer {
 public:
  explicit ProbeLayer(std::shared_ptr<Journal> journal, bool inplace)
      : journal_(std::move(journal)), inplace_(inplace) {}
  // The name is recorded before anything can fail, so the journal also shows calls that returned
  // an error. Only a real pass marks the outputs valid; a shape-only pass leaves them sized but
  // not marked.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override {
    journal_->calls.push_back(name_);
    for (const auto& out : outputs) {
      if (inputs.empty()) {
        out->SetDimension(1, 1, 1, 1);
      } else {
        out->SetDimension(inputs[0]->n(), inputs[0]->w(), inputs[0]->h(), inputs[0]->c());
      }
      const int ret = out->GenerateData(resource, OBRADATATYPE_FP32, false);
      if (ret != 0) return ret;
      if (!shape_only) out->MarkValid(OBRADATATYPE_FP32);
    }
    return 0;
  }
  // The tensors stay untouched: whether input and output share one is the network's doing, and the
  // tests check that on the tensor list.
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/, bool /*shape_only*/,
                     const OBRATensorList& /*tensors*/) override {
    journal_->calls.push_back(name_ + "*");
    return 0;
  }
  // Only tells that the layer could work in place; the network still decides for each use.
  bool support_inplace() override { return inplace_; }

 private:
  std::shared_ptr<Journal> journal_;
  bool inplace_;
};

class NetTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_ = CreateOBRARTResourceMgr(&context_);
    ASSERT_EQ(manager_->GenerateRTResource4ThreadList({}), 0);
    context_.set_rt_resource_mgr(manager_);
    // The empty thread list must still yield at least one resource, since the first one serves all
    // runs of the test.
    resource_ = manager_->resources().begin()->second;
    journal_ = std::make_shared<Journal>();
    // A factory of factories: each creator holds the journal pointer by value, so the probe layers
    // of all nets in one test write to the same journal.
    auto probe = [j = journal_](bool inplace) {
      return [j, inplace]() -> std::shared_ptr<OBRALayer> {
        return std::make_shared<ProbeLayer>(j, inplace);
      };
    };
    creators_["Probe"] = probe(false);
    creators_["InplaceProbe"] = probe(true);
    creators_["Split"] = create_OBRASplit;
  }

  std::shared_ptr<OBRANet> MakeNet() {
    auto net = std::make_shared<OBRANet>();
    net->set_context(&context_);
    return net;
  }

  // Writes `layers` as `name` and initialises a net from it.
  int Load(const std::shared_ptr<OBRANet>& net, const std::vector<NnLayerSpec>& layers,
           const std::string& name, const std::vector<std::string>& inputs,
           const std::vector<std::string>& outputs, bool inplace = true) {
    // Names with .param get text and all others JSON. "m.txt" thus holds a valid model and is
    // refused for its extension alone.
    const std::string text = name.find(".param") != std::string::npos
                                 ? kivo::test::WriteNnParam(layers)
                                 : kivo::test::WriteNnJson(layers);
    EXPECT_TRUE(kivo::test::WriteNnFile(dir_.file(name), text));
    return net->Initialize(dir_.file(name), "", inplace, inputs, outputs, nullptr, creators_);
  }

  // The list is looked up in the resource by the net's address. Returning a reference lets Run
  // place inputs in the very list it hands to Forward, and lets tests inspect the tensors
  // afterwards.
  OBRATensorList& Tensors(const std::shared_ptr<OBRANet>& net) {
    OBRATensorList* list = nullptr;
    resource_->GetTensorMap4Net(net.get(), &list);
    return *list;
  }

  // Puts a 1x4x1x1 input into blob `name` and runs `outputs` in order.
  int Run(const std::shared_ptr<OBRANet>& net, const std::vector<std::string>& inputs,
          const std::vector<std::string>& outputs) {
    OBRATensorList& tensors = Tensors(net);
    for (const auto& in : inputs) {
      // blob_table turns the name into the tensor's index. The entry may still be empty, or hold
      // the tensor of an earlier run, which is then refilled.
      auto& entry = tensors[static_cast<size_t>(net->blob_table().at(in))];
      if (!entry) entry = std::make_shared<OBRATensor>();
      entry->SetDimension(1, 4, 1, 1);
      const float data[4] = {1, 2, 3, 4};
      entry->SyncFromCustomBuff(resource_, OBRADATATYPE_FP32, OBRADATATYPE_FP32, data);
    }
    for (const auto& out : outputs) {
      // All outputs work on one tensor list, so a later one can build on blobs an earlier one
      // computed; the first error ends the run.
      const int ret = net->Forward(resource_, false, inputs, out, tensors);
      if (ret != 0) return ret;
    }
    return 0;
  }

  static std::vector<std::vector<std::string>> Stages(const OBRACalcGraph& graph) {
    std::vector<std::vector<std::string>> out;
    for (const auto& stage : graph) {
      EXPECT_EQ(stage.size(), 1u);
      std::vector<std::string> names;
      for (const auto& layer : stage[0]) names.push_back(layer->name_);
      out.push_back(names);
    }
    return out;
  }

  // The manager and each net are given this object's address, so it must stay in place while they
  // are in use.
  OBRAContext context_;
  std::shared_ptr<OBRARTResourceMgr> manager_;
  std::shared_ptr<OBRARTResource> resource_;
  std::shared_ptr<Journal> journal_;
  OBRALayerCreatorMap creators_;
  kivo::test::TempDir dir_;
};

// Input, conv, relu, pool, fc, concat: the branching example.
const std::vector<NnLayerSpec> kBranching = {
    {"Probe", "Input", {}, {"data"}, {}},
    {"Probe", "conv", {"data"}, {"c"}, {}},
    {"Probe", "relu", {"c"}, {"r"}, {}},
    {"Probe", "pool", {"r"}, {"p"}, {}},
    {"Probe", "fc", {"r"}, {"f"}, {}},
    {"Probe", "concat", {"p", "f"}, {"out"}, {}},
};

TEST_F(NetTest, TracesTheBranchingExampleIntoThreeStages) {
  auto net = MakeNet();
  ASSERT_EQ(Load(net, kBranching, "m.param", {"data"}, {"out"}), 0);
  const OBRACalcGraph* graph = nullptr;
  ASSERT_EQ(net->trace()->GetCalcGraph({}, "out", graph), 0);
  using Names = std::vector<std::vector<std::string>>;
  // conv, relu and pool form one chain; fc also reads r and gets a stage of its own; concat needs
  // both p and f and comes last. The Input layer does not appear because data is given.
  EXPECT_EQ(Stages(*graph), (Names{{"conv", "relu", "pool"}, {"fc"}, {"concat"}}));

  // Blobs numbered densely in byte-wise order; every resource list sized.
  const std::map<std::string, int32_t> expected = {{"c", 0},   {"data", 1}, {"f", 2},
                                                   {"out", 3}, {"p", 4},    {"r", 5}};
  EXPECT_EQ(net->blob_table(), expected);
  EXPECT_EQ(Tensors(net).size(), 6u);
  // concat's inputs keep their order in the layer, p then f, so the indices are 4 and 2 and not
  // sorted.
  EXPECT_EQ(net->layers()[5]->input_blob_indexes_, (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(net->GetConsumerCount(5), 2);  // r: pool and fc
  EXPECT_EQ(net->GetConsumerCount(3), 0);  // out: nobody reads it
  EXPECT_EQ(net->train_tool(), 2);

  ASSERT_EQ(Run(net, {"data"}, {"out"}), 0);
  EXPECT_EQ(journal_->calls,
            (std::vector<std::string>{"conv", "relu", "pool", "fc", "concat"}));
}

TEST_F(NetTest, TraceFailuresAndEmptyGraphs) {
  kivo::test::ObraLogCapture log;
  {
    // An output that is also an input: nothing runs.
    auto net = MakeNet();
    ASSERT_EQ(Load(net, kBranching, "a.param", {"data", "r"}, {"r"}), 0);
    const OBRACalcGraph* graph = nullptr;
    // An empty graph counts as success, since the caller already supplies r.
    ASSERT_EQ(net->trace()->GetCalcGraph({}, "r", graph), 0);
    EXPECT_TRUE(graph->empty());
    EXPECT_EQ(Run(net, {"data", "r"}, {"r"}), 0);
    EXPECT_TRUE(journal_->calls.empty());
    // A name that was not requested.
    EXPECT_EQ(net->Forward(resource_, false, {}, "f", Tensors(net)), -1);
    EXPECT_EQ(log.Count("no graph for blob:f"), 1);
  }
  {
    // A given input that no layer produces.
    auto net = MakeNet();
    // Tracing happens during Initialize, so the bad name fails there and not at the first Forward.
    EXPECT_EQ(Load(net, kBranching, "b.param", {"nowhere"}, {"out"}), -1);
    EXPECT_EQ(log.Count("get producor failed, blob:nowhere"), 1);
  }
  {
    // A cycle: a -> b -> a. Fails instead of growing the stack.
    auto net = MakeNet();
    const std::vector<NnLayerSpec> cyclic = {
        {"Probe", "Input", {}, {"data"}, {}},
        {"Probe", "a", {"data", "y"}, {"x"}, {}},
        {"Probe", "b", {"x"}, {"y"}, {}},
        {"Probe", "self", {"z"}, {"z"}, {}},
    };
    // y needs b, b needs x, x needs a, and a needs y again. Only z, requested from the second net,
    // leads to the layer that reads its own output, so the two loops are tested apart.
    EXPECT_EQ(Load(net, cyclic, "c.json", {"data"}, {"y"}), 7);
    EXPECT_EQ(log.Count("trace blob y failed"), 1);
    auto self = MakeNet();
    EXPECT_EQ(Load(self, cyclic, "d.json", {"data"}, {"z"}), 7);
    EXPECT_EQ(log.Count("trace blob z failed"), 1);
  }
  {
    // Nothing traced at all.
    OBRANetCalcTrace trace(nullptr);
    const OBRACalcGraph* graph = nullptr;
    // A trace that was never initialised answers 5, unlike the -1 Forward gives for a name that
    // was not requested.
    EXPECT_EQ(trace.GetCalcGraph({}, "out", graph), 5);
  }
}

TEST_F(NetTest, SecondOutputRunsOnlyTheLayersTheFirstDidNotRun) {
  auto net = MakeNet();
  // r is requested too, so its layers run for the first output. The second call refills data only
  // and relies on the tensor of r left in the list, which makes the order of the two calls matter.
  ASSERT_EQ(Load(net, kBranching, "m.param", {"data"}, {"r", "out"}), 0);
  ASSERT_EQ(Run(net, {"data"}, {"r"}), 0);
  EXPECT_EQ(journal_->calls, (std::vector<std::string>{"conv", "relu"}));
  journal_->calls.clear();
  ASSERT_EQ(Run(net, {"data"}, {"out"}), 0);
  EXPECT_EQ(journal_->calls, (std::vector<std::string>{"pool", "fc", "concat"}));
}

TEST_F(NetTest, InplaceOnlyWhenEveryConditionHolds) {
  // act1 is the one layer expected in place. act2 would merge the output a2 with another blob's
  // tensor, act3 would overwrite a2, which the caller wants to read, and act4 or act5 would spoil
  // a3 for the other.
  const std::vector<NnLayerSpec> chain = {
      {"Probe", "Input", {}, {"data"}, {}},
      {"Probe", "conv", {"data"}, {"c"}, {}},
      {"InplaceProbe", "act1", {"c"}, {"a1"}, {}},   // sole reader: in place
      {"InplaceProbe", "act2", {"a1"}, {"a2"}, {}},  // writes a requested output
      {"InplaceProbe", "act3", {"a2"}, {"a3"}, {}},  // reads a requested output
      {"InplaceProbe", "act4", {"a3"}, {"a4"}, {}},  // a3 read twice
      {"InplaceProbe", "act5", {"a3"}, {"a5"}, {}},
  };
  auto net = MakeNet();
  ASSERT_EQ(Load(net, chain, "m.param", {"data"}, {"a2", "a4", "a5"}), 0);
  ASSERT_EQ(Run(net, {"data"}, {"a2", "a4", "a5"}), 0);
  // The journal spans three Forward calls: conv to act2 for a2, act3 and act4 for a4, act5 alone
  // for a5. act3 is needed by the last two and still runs once.
  EXPECT_EQ(journal_->calls,
            (std::vector<std::string>{"conv", "act1*", "act2", "act3", "act4", "act5"}));
  const auto& t = Tensors(net);
  const auto& table = net->blob_table();
  // Comparing shared_ptrs compares addresses, so equality means one tensor object and not merely
  // equal values.
  EXPECT_EQ(t[table.at("a1")], t[table.at("c")]);   // shares its input's tensor
  EXPECT_NE(t[table.at("a2")], t[table.at("a1")]);
  EXPECT_NE(t[table.at("a3")], t[table.at("a2")]);  // separate from the output a2

  // With the network's flag off nothing runs in place.
  journal_->calls.clear();
  auto off = MakeNet();
  ASSERT_EQ(Load(off, chain, "n.param", {"data"}, {"a4"}, false), 0);
  ASSERT_EQ(Run(off, {"data"}, {"a4"}), 0);
  // These are conv and act1 to act4; act5 is not needed for a4.
  EXPECT_EQ(journal_->calls.size(), 5u);
  for (const auto& call : journal_->calls) EXPECT_EQ(call.find('*'), std::string::npos) << call;
}

TEST_F(NetTest, ConsumerQueries) {
  auto net = MakeNet();
  ASSERT_EQ(Load(net, kBranching, "m.param", {"data"}, {"out"}), 0);
  std::vector<std::shared_ptr<OBRALayer>> list;
  // A count above the number of readers pads the list with null up to that count. -1 returns just
  // the readers there are, two for r, and -2 is refused with 2.
  ASSERT_EQ(net->GetConsumers("p", 3, list), 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name_, "concat");
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(list[2], nullptr);
  list.clear();
  ASSERT_EQ(net->GetConsumers("r", -1, list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->name_, "fc");
  EXPECT_EQ(net->GetConsumers("r", -2, list), 2);
  std::shared_ptr<OBRALayer> layer;
  EXPECT_EQ(net->GetLayer("fc", layer), 0);
  EXPECT_EQ(net->GetLayer("nope", layer), 2);
  EXPECT_EQ(net->GetProducor("nope", layer), 7);
  auto empty = MakeNet();
  // A net without layers answers 5, apart from the codes for an unknown name: 2 for a layer, 7 for
  // a blob.
  EXPECT_EQ(empty->GetConsumers("r", -1, list), 5);
  EXPECT_EQ(empty->GetProducor("r", layer), 5);
}

TEST_F(NetTest, SplitNeededByTwoOutputsIsInBothGraphs) {
  // Split layers are removed by the parsers, so this net is built by hand.
  auto net = MakeNet();
  auto make = [&](const std::string& type, const std::string& name,
                  std::vector<std::string> in, std::vector<std::string> out) {
    auto layer = creators_.at(type)();
    layer->type_ = type;
    layer->name_ = name;
    layer->input_blob_names_ = std::move(in);
    layer->output_blob_names_ = std::move(out);
    net->layers().push_back(layer);
  };
  make("Probe", "Input", {}, {"data"});
  make("Split", "split", {"data"}, {"s1", "s2"});
  make("Probe", "left", {"s1"}, {"l"});
  make("Probe", "right", {"s2"}, {"r"});
  // The trace gets a plain pointer, so net has to stay alive while the trace is in use. Initialize
  // is not called on this net; the trace is built from the layers pushed above.
  OBRANetCalcTrace trace(net.get());
  ASSERT_EQ(trace.Initialize({"data"}, {"l", "r"}), 0);
  const OBRACalcGraph* left = nullptr;
  const OBRACalcGraph* right = nullptr;
  ASSERT_EQ(trace.GetCalcGraph({}, "l", left), 0);
  ASSERT_EQ(trace.GetCalcGraph({}, "r", right), 0);
  using Names = std::vector<std::vector<std::string>>;
  // Neither s1 nor s2 is a requested output. Unlike act3 in the in-place test, which two outputs
  // share and which runs once, the Split is repeated in the graph of each output that needs it.
  EXPECT_EQ(Stages(*left), (Names{{"split"}, {"left"}}));
  EXPECT_EQ(Stages(*right), (Names{{"split"}, {"right"}}));
}

TEST_F(NetTest, ReaderChosenByExtension) {
  kivo::test::ObraLogCapture log;
  // No '.': JSON.
  auto json = MakeNet();
  EXPECT_EQ(Load(json, kBranching, "model", {"data"}, {"out"}), 0);
  // ".txt": not supported, nothing logged by the net.
  auto txt = MakeNet();
  log.Clear();
  EXPECT_EQ(Load(txt, kBranching, "m.txt", {"data"}, {"out"}), 3);
  EXPECT_EQ(log.lines().size(), 0u);
  // A missing file.
  auto missing = MakeNet();
  EXPECT_EQ(missing->Initialize(dir_.file("none.param"), "", true, {"data"}, {"out"}, nullptr,
                                creators_),
            9);
  // "x.param.en": deciphered and read as text.
  const std::string key = "net-test-key-016";
  const std::string old_key = GetModelDecipherKey();
  // The key has to be in force before Initialize deciphers the file, and must equal the one the
  // file is written with.
  ASSERT_TRUE(SetModelDecipherKey(key));
  ASSERT_TRUE(kivo::test::WriteNnFile(
      dir_.file("x.param.en"),
      kivo::test::EncipherNnModel(kivo::test::WriteNnParam(kBranching), key, 3)));
  auto en = MakeNet();
  EXPECT_EQ(en->Initialize(dir_.file("x.param.en"), "", true, {"data"}, {"out"}, nullptr,
                           creators_),
            0);
  EXPECT_EQ(en->layers().size(), 6u);
  SetModelDecipherKey(old_key);
  // Mode 14 with a table path that cannot be opened.
  auto table = MakeNet();
  OBRANetEngineParam param;
  param.running_mode = 14;
  param.quant_table_path = dir_.file("missing.table");
  param.train_tool = 3;
  // Has to come before loading, which depends on the mode and the table path set here. A table
  // that cannot be opened makes Initialize return 2.
  table->set_engine_param(param);
  EXPECT_EQ(Load(table, kBranching, "t.param", {"data"}, {"out"}), 2);
  EXPECT_EQ(log.Count("open file failed"), 1);
  EXPECT_EQ(table->train_tool(), 3);
}

TEST_F(NetTest, EmptyPathBuildsFromTheModelDescription) {
  kivo::test::ObraLogCapture log;
  auto desc = std::make_shared<OBRAModelDesc>();
  // Having no input_blobs makes this the source of data, the role the Input layer has in a model
  // file.
  auto input = std::make_shared<OBRACustomLayerDesc>();
  input->layer_type = "Probe";
  input->layer_name = "Input";
  input->output_blob = "data";
  auto act = std::make_shared<OBRACustomLayerDesc>();
  act->layer_type = "Probe";
  act->layer_name = "act";
  act->input_blobs = {"data"};
  act->output_blob = "out";
  desc->custom_layers = {input, act};
  auto net = MakeNet();
  ASSERT_EQ(net->Initialize("", "", true, {"data"}, {"out"}, desc, creators_), 0);
  bool info = false;
  for (const auto& line : log.lines()) {
    info |= line.level == 1 &&
            line.text.find("create custom net without net file") != std::string::npos;
  }
  EXPECT_TRUE(info);
  ASSERT_EQ(Run(net, {"data"}, {"out"}), 0);
  // Run supplies data, so the Input layer is left out and only act runs.
  EXPECT_EQ(journal_->calls, (std::vector<std::string>{"act"}));
}

}  // namespace
}  // namespace obra
