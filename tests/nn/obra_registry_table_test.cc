// The process-wide registration table: the exact type names of the
// reference mode with the class each one makes, the vectorised classes of
// mode 1, the one class of mode 2, and the 8-bit classes of modes 14 and 16
// with what those modes fall back to.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "nn/layers/obra_neon_conv_layers.h"
#include "nn/layers/obra_neon_layers.h"
#include "nn/layers/obraccl.h"
#include "nn/layers/obraclip.h"
#include "nn/layers/obraconcat.h"
#include "nn/layers/obracorrelation.h"
#include "nn/layers/obradeconvolution.h"
#include "nn/layers/obraeltwise.h"
#include "nn/layers/obrafetch.h"
#include "nn/layers/obrahsigmoid.h"
#include "nn/layers/obrahswish.h"
#include "nn/layers/obrainput.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralogsoftmax.h"
#include "nn/layers/obralstm.h"
#include "nn/layers/obralut.h"
#include "nn/layers/obrapermute.h"
#include "nn/layers/obrapower.h"
#include "nn/layers/obraprelu.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrareshape.h"
#include "nn/layers/obrashuffle.h"
#include "nn/layers/obrasigmoid.h"
#include "nn/layers/obraslice.h"
#include "nn/layers/obrasoftmax.h"
#include "nn/layers/obra_neon_fused_layers.h"
#include "nn/layers/obrabilinearupsample.h"
#include "nn/layers/obrabnscaleprelu.h"
#include "nn/layers/obraconvactivation.h"
#include "nn/layers/obraconvbnscalerelu.h"
#include "nn/layers/obranearestupsample.h"
#include "nn/layers/obrapooling.h"
#include "nn/layers/obrasenetblock.h"
#include "nn/layers/obraseparableconv.h"
#include "nn/layers/obraspectrogram.h"
#include "nn/layers/obratanh.h"
#include "nn/layers/obrawarp.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/int8/obra_int8_layers.h"

namespace obra {
namespace {

// One row per type name: the class of mode 0 and, when it has one, of mode 1.
struct Row {
  // std::type_index has no default constructor, so a row has to name both entries.
  std::type_index mode0;
  std::type_index mode1;  // typeid(void): no class of its own
};
// No object has type void, so this marker cannot equal the class of a real layer. Made returns it
// too when it gets no layer.
const std::type_index kNone = typeid(void);

// Built on the first call and then shared by the tests. Several names may map to one class, such
// as the three Convolution names, which is why the tests count names and classes separately. A
// type added to the registry needs a row here, and the fixed counts below need to change with it.
const std::map<std::string, Row>& Table() {
  static const std::map<std::string, Row> table = {
      {"Clip", {typeid(OBRAClip), kNone}},
      {"Concat", {typeid(OBRAConcat), kNone}},
      {"Convolution", {typeid(OBRAConvolution), typeid(OBRAConvolutionNEON)}},
      {"ConvolutionDilated", {typeid(OBRAConvolution), typeid(OBRAConvolutionNEON)}},
      {"ConvolutionIrregularKernel", {typeid(OBRAConvolution), typeid(OBRAConvolutionNEON)}},
      {"Correlation", {typeid(OBRACorrelation), kNone}},
      {"Deconvolution", {typeid(OBRADeconvolution), kNone}},
      {"Eltwise", {typeid(OBRAEltwise), typeid(OBRAEltwiseNEON)}},
      {"Fetch", {typeid(OBRAFetch), kNone}},
      {"Input", {typeid(OBRAInput), kNone}},
      {"Linear", {typeid(OBRALinear), typeid(OBRALinearNEON)}},
      {"LSTM", {typeid(OBRALstm), typeid(OBRALstmNEON)}},
      {"TorchLstm", {typeid(OBRALstm), typeid(OBRALstmNEON)}},
      {"Permute", {typeid(OBRAPermute), kNone}},
      {"PReLU", {typeid(OBRAPReLU), typeid(OBRAPReLUNEON)}},
      {"ReLU", {typeid(OBRAReLU), typeid(OBRAReLUNEON)}},
      {"ReLUX", {typeid(OBRAReLU), typeid(OBRAReLUNEON)}},
      {"Reshape", {typeid(OBRAReshape), kNone}},
      {"Scale", {typeid(OBRAScale), typeid(OBRAScaleNEON)}},
      {"Shuffle", {typeid(OBRAShuffle), kNone}},
      {"Sigmoid", {typeid(OBRASigmoid), typeid(OBRASigmoidNEON)}},
      {"Split", {typeid(OBRASplit), kNone}},
      {"TorchBn", {typeid(OBRATorchBn), typeid(OBRATorchBnNEON)}},
      {"TorchBnFixedParam", {typeid(OBRATorchBn), typeid(OBRATorchBnNEON)}},
      {"Warp", {typeid(OBRAWarp), kNone}},
      {"Power", {typeid(OBRAPower), kNone}},
      {"LogSoftmax", {typeid(OBRALogSoftmax), kNone}},
      {"Slice", {typeid(OBRASlice), kNone}},
      {"Softmax", {typeid(OBRASoftmax), kNone}},
      {"Tanh", {typeid(OBRATanh), kNone}},
      {"Spectrogram", {typeid(OBRASpectrogram), typeid(OBRASpectrogramNEON)}},
      {"Fma", {typeid(OBRAFma), typeid(OBRAFmaNEON)}},
      {"Lut", {typeid(OBRALut), kNone}},
      {"HSwish", {typeid(OBRAHSwish), kNone}},
      {"HSigmoid", {typeid(OBRAHSigmoid), kNone}},
      {"ConnectComponentsLabeling", {typeid(OBRAConnectComponentsLabeling), kNone}},
      {"Pooling", {typeid(OBRAPooling), typeid(OBRAPoolingNEON)}},
      {"NearestUnsampling", {typeid(OBRANearestUpsample), kNone}},
      {"Bilinearupsampling", {typeid(OBRABilinearUpsample), typeid(OBRABilinearUpsampleNEON)}},
      {"Bilinearupsampling2Size", {typeid(OBRABilinearUpsample), typeid(OBRABilinearUpsampleNEON)}},
      {"ConvTorchBnScaleRelu", {typeid(OBRAConvBnScaleReLU), typeid(OBRAConvBnScaleReLUNEON)}},
      {"ConvTorchBnScaleReluX", {typeid(OBRAConvBnScaleReLU), typeid(OBRAConvBnScaleReLUNEON)}},
      {"ConvTorchBnScale", {typeid(OBRAConvBnScaleReLU), typeid(OBRAConvBnScaleReLUNEON)}},
      {"ConvolutionReLU", {typeid(OBRAConvBnScaleReLU), typeid(OBRAConvBnScaleReLUNEON)}},
      {"ConvActivation", {typeid(OBRAConvActivation), typeid(OBRAConvActivationNEON)}},
      {"SeparableConv", {typeid(OBRASeparableConv), kNone}},
      {"TorchBnScalePRelu", {typeid(OBRABnScalePReLU), kNone}},
      {"SENetBlock", {typeid(OBRASENetBlock), kNone}},
      // Pooling, upsampling, the fused convolution composites and the
      // squeeze-and-excitation block add their rows here as they land.
  };
  // Returned by reference to a function-local static, so iterators and row references taken by the
  // tests stay valid.
  return table;
}

// The 8-bit classes of mode 14, by type name.
const std::map<std::string, std::type_index>& Int8Table() {
  // Holds only the names with an 8-bit class in mode 14. Each of them must also be a name in
  // Table, because the mode 14 test walks Table and looks names up here.
  static const std::map<std::string, std::type_index> table = {
      {"Scale", typeid(OBRAScaleINT8)},
      {"ReLU", typeid(OBRAReLUINT8)},
      {"ReLUX", typeid(OBRAReLUINT8)},
      {"PReLU", typeid(OBRAPReLUINT8)},
      {"Eltwise", typeid(OBRAEltwiseINT8)},
      {"Pooling", typeid(OBRAPoolingINT8)},
      {"Bilinearupsampling", typeid(OBRABilinearUpsampleINT8)},
      {"Bilinearupsampling2Size", typeid(OBRABilinearUpsampleINT8)},
      {"Convolution", typeid(OBRAConvolutionINT8)},
      {"ConvolutionDilated", typeid(OBRAConvolutionINT8)},
      {"ConvolutionIrregularKernel", typeid(OBRAConvolutionINT8)},
      {"Concat", typeid(OBRAConcatINT8)},
      {"Permute", typeid(OBRAPermuteINT8)},
      {"Reshape", typeid(OBRAReshapeINT8)},
      {"Linear", typeid(OBRALinearINT8)},
      {"LSTM", typeid(OBRALstmINT8)},
      {"TorchLstm", typeid(OBRALstmINT8)},
  };
  return table;
}

// Finds out which class a name stands for by making a layer and reading its dynamic type, since a
// creator does not tell what it makes.
std::type_index Made(const OBRALayerCreatorMap& map, const std::string& name) {
  const auto it = map.find(name);
  // A name that is not registered and an empty creator both give kNone, so the caller's comparison
  // fails with the name in the message instead of crashing.
  if (it == map.end() || !it->second) return kNone;
  // The layer lives only until the return; the type_index outlives it because type information
  // lasts for the whole program.
  const std::shared_ptr<OBRALayer> layer = it->second();
  // The null test comes first because typeid on a dereferenced null pointer to a polymorphic class
  // throws.
  return layer ? std::type_index(typeid(*layer)) : kNone;
}

// The tests share one process-wide registry, so anything an earlier test or request leaves in it
// is seen by the later ones.
class RegistryTableTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test also works when it is run alone. The exact sizes checked
  // below mean that repeated initialisation must not add names.
  void SetUp() override { OBRALayerMapInit(); }
  OBRALayerRegistry& registry_ = *OBRALayerRegistry::ShareRegistry();
};

TEST_F(RegistryTableTest, ModeZeroHoldsExactlyTheReferenceTable) {
  // The map is held by value, so the checks below work on one fixed set of entries.
  const OBRALayerCreatorMap map = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_CPU);
  std::set<std::string> names;
  // The registered names are collected apart from the expected ones so that the comparison fails
  // both for a missing name and for an extra one.
  for (const auto& [name, creator] : map) names.insert(name);
  std::set<std::string> want;
  std::set<std::type_index> classes;
  for (const auto& [name, row] : Table()) {
    want.insert(name);
    classes.insert(row.mode0);
    // Walking Table alone would not notice an extra registration; the set comparison after the
    // loop does that.
    EXPECT_EQ(Made(map, name), row.mode0) << name;
    // No 8-bit or vectorised class sits in the reference mode.
    EXPECT_FALSE(map.at(name)()->is_int8_layer_) << name;
  }
  EXPECT_EQ(names, want);
  // The literal counts catch a type dropped from the registry and from Table together, which the
  // set comparison would let through.
  EXPECT_EQ(map.size(), 48u);
  // Nine fewer than the names: two from the Convolution aliases, three from the fused convolution
  // ones, and one each from LSTM, ReLU, TorchBn and Bilinearupsampling.
  EXPECT_EQ(classes.size(), 39u);
}

TEST_F(RegistryTableTest, ModeOneOverlaysItsVectorisedClasses) {
  const OBRALayerCreatorMap map = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_NEON);
  // A mode's map also carries the names it falls back on, so it is as large as the reference table
  // even though mode 1 has fewer classes.
  EXPECT_EQ(map.size(), Table().size());
  size_t own = 0;
  std::set<std::type_index> classes;
  for (const auto& [name, row] : Table()) {
    const bool has_own = row.mode1 != kNone;
    own += has_own ? 1 : 0;
    if (has_own) classes.insert(row.mode1);
    // With no class of its own, the name must give the reference class: Concat makes OBRAConcat in
    // mode 1 as well.
    EXPECT_EQ(Made(map, name), has_own ? row.mode1 : row.mode0) << name;
  }
  // Counts names, so ReLU and ReLUX add two here but a single class to the set.
  EXPECT_EQ(own, 24u);
  // The same nine aliases share classes here: 24 - 9 = 15.
  EXPECT_EQ(classes.size(), 15u);
}

TEST_F(RegistryTableTest, ModeTwoHoldsClipAlone) {
  const OBRALayerCreatorMap map = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_AVX2);
  // One class of its own and the rest by fallback still make a full table.
  EXPECT_EQ(map.size(), Table().size());
  for (const auto& [name, row] : Table()) {
    // The classes of mode 1 must not leak in: Sigmoid stays OBRASigmoid here although mode 1 has a
    // vectorised one.
    EXPECT_EQ(Made(map, name), name == "Clip" ? std::type_index(typeid(OBRAClipNEON)) : row.mode0)
        << name;
  }
}

TEST_F(RegistryTableTest, EightBitModesFallBackInTheirOrder) {
  // Mode 14: its 8-bit classes (flagged as such), the reference table for
  // every other name.
  const OBRALayerCreatorMap int8 = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_INT8);
  // The map of mode 14 has to be requested before that of mode 16 below, because the test also
  // checks that the first request does not alter the second.
  EXPECT_EQ(int8.size(), Table().size());
  EXPECT_EQ(Int8Table().size(), 17u);
  std::set<std::type_index> int8_classes;
  for (const auto& [name, row] : Table()) {
    const auto own = Int8Table().find(name);
    // Names without an 8-bit class must give the reference class even where mode 1 has a
    // vectorised one, as for Sigmoid.
    EXPECT_EQ(Made(int8, name), own != Int8Table().end() ? own->second : row.mode0) << name;
    // The flag has to agree with the table in both directions: set on the 8-bit classes and clear
    // on the fallbacks.
    EXPECT_EQ(int8.at(name)()->is_int8_layer_, own != Int8Table().end()) << name;
    if (own != Int8Table().end()) int8_classes.insert(own->second);
  }
  // Seventeen names share twelve classes: three Convolution names, and two each for ReLU, LSTM and
  // Bilinearupsampling.
  EXPECT_EQ(int8_classes.size(), 12u);

  // Mode 16: 14, then 1, then 0 (Clip has no mode-1 class, so the reference).
  // Mode 14 was asked for first: its fallback entries are its own answer and
  // do not hide the vectorised classes from mode 16.
  const OBRALayerCreatorMap int8_neon = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_INT8_NEON);
  // Sigmoid has no 8-bit class, so the search goes on to mode 1. The reference class here would
  // mean that the fallback of mode 14 had been taken for a registration.
  EXPECT_EQ(Made(int8_neon, "Sigmoid"), std::type_index(typeid(OBRASigmoidNEON)));
  EXPECT_EQ(Made(int8_neon, "Clip"), std::type_index(typeid(OBRAClip)));
  EXPECT_EQ(Made(int8_neon, "Tanh"), std::type_index(typeid(OBRATanh)));
  EXPECT_EQ(Made(int8_neon, "Spectrogram"), std::type_index(typeid(OBRASpectrogramNEON)));
  EXPECT_EQ(Made(int8_neon, "Lut"), std::type_index(typeid(OBRALut)));
  // Convolution has both an 8-bit and a vectorised class; mode 14 comes first in the order, so the
  // 8-bit one wins.
  EXPECT_EQ(Made(int8_neon, "Convolution"), std::type_index(typeid(OBRAConvolutionINT8)));
  EXPECT_EQ(int8_neon.size(), Table().size());
  // Its own three names (two classes): made by neither mode 14, 1 nor 0.
  std::set<std::string> own16;
  std::set<std::type_index> classes16;
  for (const auto& [name, row] : Table()) {
    const std::type_index made = Made(int8_neon, name);
    // What remains belongs to mode 16 itself. Linear makes OBRALinearNeonINT8, which differs from
    // OBRALinearINT8, OBRALinearNEON and OBRALinear; Convolution drops out because it equals the
    // answer of mode 14.
    if (made != Made(int8, name) && made != row.mode1 && made != row.mode0) {
      own16.insert(name);
      classes16.insert(made);
      EXPECT_TRUE(int8_neon.at(name)()->is_int8_layer_) << name;
    }
  }
  EXPECT_EQ(own16, (std::set<std::string>{"Linear", "LSTM", "TorchLstm"}));
  // LSTM and TorchLstm share one class, so three names make two.
  EXPECT_EQ(classes16.size(), 2u);
  EXPECT_EQ(Made(int8_neon, "Linear"), std::type_index(typeid(OBRALinearNeonINT8)));
  EXPECT_EQ(Made(int8_neon, "TorchLstm"), std::type_index(typeid(OBRALstmNeonINT8)));

  // Mode 15: 14, then 2, then 0.
  const OBRALayerCreatorMap int8_avx = registry_.GetLayerCreatorMap(OBRARUNNINGMODE_INT8_AVX2);
  // Clip has no 8-bit class, so mode 2 supplies it, in contrast to mode 16 above, where it ends at
  // the reference class.
  EXPECT_EQ(Made(int8_avx, "Clip"), std::type_index(typeid(OBRAClipNEON)));
  // Mode 1 is not in this order, so its vectorised Sigmoid must not appear.
  EXPECT_EQ(Made(int8_avx, "Sigmoid"), std::type_index(typeid(OBRASigmoid)));
  EXPECT_EQ(Made(int8_avx, "Correlation"), std::type_index(typeid(OBRACorrelation)));

  // The replacement of an 8-bit layer in mode 16 is the vectorised class
  // where NEON is on, else the reference one; in mode 14 always the latter.
  const OBRALayerCreator conv16 = registry_.GetFp32LayerCreator(OBRARUNNINGMODE_INT8_NEON, "Convolution");
  // Stops the test when no creator comes back, because the next statement calls it.
  ASSERT_TRUE(conv16);
  // The layer made here is a temporary that lasts until the end of the full expression, long
  // enough for typeid to read its class. The expected class is chosen at run time, so the test
  // holds on machines with and without NEON.
  EXPECT_EQ(std::type_index(typeid(*conv16())),
            OBRADevInfo::IsSupportNEON() ? std::type_index(typeid(OBRAConvolutionNEON))
                                         : std::type_index(typeid(OBRAConvolution)));
  const OBRALayerCreator conv14 = registry_.GetFp32LayerCreator(OBRARUNNINGMODE_INT8, "Convolution");
  ASSERT_TRUE(conv14);
  // Unlike mode 16, this answer does not depend on whether NEON is supported.
  EXPECT_EQ(std::type_index(typeid(*conv14())), std::type_index(typeid(OBRAConvolution)));
}

}  // namespace
}  // namespace obra
