/*
 * Fills a table of layer creators per running mode and answers lookups by blending several modes
 * together. The init function runs the table once; each row passes through a registrar into the
 * shared registry, which keeps it twice: among the mode's own registrations and in the map that
 * lookups extend. A lookup adds the names a mode lacks from its fallback modes, the most
 * specialised first, and an entry already present wins. Initialisation has to come before the
 * first lookup on the shared registry, because an unfilled registry hands back empty maps.
 */
#include "nn/runtime/obralayerreg.h"

#include "nn/layers/obra_neon_layers.h"
#include "nn/layers/obra_neon_conv_layers.h"
#include "nn/layers/obra_neon_fused_layers.h"
#include "nn/layers/obrapooling.h"
#include "nn/layers/obranearestupsample.h"
#include "nn/layers/obrabilinearupsample.h"
#include "nn/layers/obrabnscaleprelu.h"
#include "nn/layers/obraconvactivation.h"
#include "nn/layers/obraconvbnscalerelu.h"
#include "nn/layers/obraseparableconv.h"
#include "nn/layers/obrasenetblock.h"
#include "nn/layers/obradeconvolution.h"
#include "nn/layers/obrapower.h"
#include "nn/layers/obraclip.h"
#include "nn/layers/obrahsigmoid.h"
#include "nn/layers/obrahswish.h"
#include "nn/layers/obrainput.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralstm.h"
#include "nn/layers/obraprelu.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrasigmoid.h"
#include "nn/layers/obratanh.h"
#include "nn/layers/obraccl.h"
#include "nn/layers/obraconcat.h"
#include "nn/layers/obracorrelation.h"
#include "nn/layers/obrawarp.h"
#include "nn/layers/obraeltwise.h"
#include "nn/layers/obrafetch.h"
#include "nn/layers/obralogsoftmax.h"
#include "nn/layers/obralut.h"
#include "nn/layers/obrapermute.h"
#include "nn/layers/obrareshape.h"
#include "nn/layers/obrashuffle.h"
#include "nn/layers/obraslice.h"
#include "nn/layers/obrasoftmax.h"
#include "nn/layers/obraspectrogram.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralog.h"
#include "nn/int8/obra_int8_layers.h"

namespace obra {
namespace {

// A plain bool is enough because it is read and written only with that mutex held.
bool _is_layer_map_inited = false;  // guarded by OBRALayerMapInit's init_mutex

// The set bits of the mask are the accepted modes: 3, 4, 5, 6, 8, 9, 12, 13 and 17. For mode 4 the
// shift gives 0x2337, whose low bit is 1; for mode 7 it gives 0x466, whose low bit is 0. The range
// test must come first, since shifting by a negative or too large count is undefined.
bool IsDeviceMode(int32_t mode) {
  return mode >= 0 && mode <= 17 && ((0x23378u >> mode) & 1u) != 0;
}

// The registration table, one registrar per creator. Each layer class adds
// its rows here (mode by mode: 0, 1, 2, 14, 16) when it is built.
void OBRALayerMapInitImpl() {
  // Mode 0: the single-precision reference layers.
  OBRALayerRegistrar(0, create_OBRAClip, "Clip");
  // HSigmoid, HSwish and Input have rows in mode 0 only, so each mode that merges mode 0 ends up
  // with these classes.
  OBRALayerRegistrar(0, create_OBRAHSigmoid, "HSigmoid");
  OBRALayerRegistrar(0, create_OBRAHSwish, "HSwish");
  OBRALayerRegistrar(0, create_OBRAInput, "Input");
  OBRALayerRegistrar(0, create_OBRALinear, "Linear");
  // Each alias becomes its own entry. A specialised mode must repeat the whole alias list,
  // otherwise the omitted name falls back to a more general class there.
  OBRALayerRegistrar(0, create_OBRALstm, "LSTM", "TorchLstm");
  OBRALayerRegistrar(0, create_OBRAPReLU, "PReLU");
  OBRALayerRegistrar(0, create_OBRAReLU, "ReLU", "ReLUX");
  OBRALayerRegistrar(0, create_OBRASigmoid, "Sigmoid");
  OBRALayerRegistrar(0, create_OBRASplit, "Split");
  OBRALayerRegistrar(0, create_OBRATanh, "Tanh");
  // Convolutions, normalisation and affine layers.
  OBRALayerRegistrar(0, create_OBRAConvolution, "Convolution", "ConvolutionDilated",
                     "ConvolutionIrregularKernel");
  OBRALayerRegistrar(0, create_OBRADeconvolution, "Deconvolution");
  OBRALayerRegistrar(0, create_OBRAScale, "Scale");
  OBRALayerRegistrar(0, create_OBRATorchBn, "TorchBn", "TorchBnFixedParam");
  OBRALayerRegistrar(0, create_OBRAFma, "Fma");
  OBRALayerRegistrar(0, create_OBRAPower, "Power");
  // Mode 0: shape and routing layers.
  OBRALayerRegistrar(0, create_OBRAReshape, "Reshape");
  OBRALayerRegistrar(0, create_OBRAPermute, "Permute");
  OBRALayerRegistrar(0, create_OBRAConcat, "Concat");
  OBRALayerRegistrar(0, create_OBRASlice, "Slice");
  OBRALayerRegistrar(0, create_OBRAFetch, "Fetch");
  OBRALayerRegistrar(0, create_OBRAShuffle, "Shuffle");
  // Mode 0: element-wise and softmax layers.
  OBRALayerRegistrar(0, create_OBRAEltwise, "Eltwise");
  OBRALayerRegistrar(0, create_OBRASoftmax, "Softmax");
  OBRALayerRegistrar(0, create_OBRALogSoftmax, "LogSoftmax");
  // Mode 0: pooling, upsampling and fused convolution layers.
  OBRALayerRegistrar(0, create_OBRAPooling, "Pooling");
  // Names are matched exactly as map keys, so correcting the spelling here would make lookups of
  // the present name fail.
  OBRALayerRegistrar(0, create_OBRANearestUpsample, "NearestUnsampling");
  OBRALayerRegistrar(0, create_OBRABilinearUpsample, "Bilinearupsampling",
                     "Bilinearupsampling2Size");
  OBRALayerRegistrar(0, create_OBRAConvBnScaleReLU, "ConvTorchBnScaleRelu",
                     "ConvTorchBnScaleReluX", "ConvTorchBnScale", "ConvolutionReLU");
  OBRALayerRegistrar(0, create_OBRAConvActivation, "ConvActivation");
  OBRALayerRegistrar(0, create_OBRASeparableConv, "SeparableConv");
  OBRALayerRegistrar(0, create_OBRABnScalePReLU, "TorchBnScalePRelu");
  OBRALayerRegistrar(0, create_OBRASENetBlock, "SENetBlock");
  // Mode 0: spectrogram.
  OBRALayerRegistrar(0, create_OBRASpectrogram, "Spectrogram");
  // Mode 0: correlation and warp.
  OBRALayerRegistrar(0, create_OBRACorrelation, "Correlation");
  OBRALayerRegistrar(0, create_OBRAWarp, "Warp");
  // Mode 0: lookup table and connected-components labelling.
  OBRALayerRegistrar(0, create_OBRALut, "Lut");
  OBRALayerRegistrar(0, create_OBRAConnectComponentsLabeling, "ConnectComponentsLabeling");
  // Mode 1: the vectorised classes.
  OBRALayerRegistrar(1, create_OBRALinearNEON, "Linear");
  // A type without a mode 1 row, such as Tanh, is filled in from mode 0 when the mode 1 map is
  // requested.
  OBRALayerRegistrar(1, create_OBRALstmNEON, "LSTM", "TorchLstm");
  OBRALayerRegistrar(1, create_OBRAPReLUNEON, "PReLU");
  OBRALayerRegistrar(1, create_OBRAReLUNEON, "ReLU", "ReLUX");
  OBRALayerRegistrar(1, create_OBRASigmoidNEON, "Sigmoid");
  // Convolutions, normalisation and affine layers.
  OBRALayerRegistrar(1, create_OBRAConvolutionNEON, "Convolution", "ConvolutionDilated",
                     "ConvolutionIrregularKernel");
  OBRALayerRegistrar(1, create_OBRAScaleNEON, "Scale");
  OBRALayerRegistrar(1, create_OBRATorchBnNEON, "TorchBn", "TorchBnFixedParam");
  OBRALayerRegistrar(1, create_OBRAFmaNEON, "Fma");
  // Mode 1: the element-wise layer's vectorised class.
  OBRALayerRegistrar(1, create_OBRAEltwiseNEON, "Eltwise");
  // Mode 1: pooling, upsampling and fused convolution layers.
  OBRALayerRegistrar(1, create_OBRAPoolingNEON, "Pooling");
  OBRALayerRegistrar(1, create_OBRABilinearUpsampleNEON, "Bilinearupsampling",
                     "Bilinearupsampling2Size");
  OBRALayerRegistrar(1, create_OBRAConvBnScaleReLUNEON, "ConvTorchBnScaleRelu",
                     "ConvTorchBnScaleReluX", "ConvTorchBnScale", "ConvolutionReLU");
  OBRALayerRegistrar(1, create_OBRAConvActivationNEON, "ConvActivation");
  // Mode 1: the spectrogram's vectorised class.
  OBRALayerRegistrar(1, create_OBRASpectrogramNEON, "Spectrogram");
  // Mode 2: the one class registered there.
  OBRALayerRegistrar(2, create_OBRAClipNEON, "Clip");
  // Mode 14: the 8-bit classes.
  OBRALayerRegistrar(14, create_OBRAScaleINT8, "Scale");
  // Rows of mode 14 also feed the maps of modes 15 and 16, so adding one here changes what all
  // three modes run.
  OBRALayerRegistrar(14, create_OBRAReLUINT8, "ReLU", "ReLUX");
  OBRALayerRegistrar(14, create_OBRAPReLUINT8, "PReLU");
  OBRALayerRegistrar(14, create_OBRAEltwiseINT8, "Eltwise");
  OBRALayerRegistrar(14, create_OBRAPoolingINT8, "Pooling");
  OBRALayerRegistrar(14, create_OBRABilinearUpsampleINT8, "Bilinearupsampling",
                     "Bilinearupsampling2Size");
  OBRALayerRegistrar(14, create_OBRAConvolutionINT8, "Convolution", "ConvolutionDilated",
                     "ConvolutionIrregularKernel");
  OBRALayerRegistrar(14, create_OBRAConcatINT8, "Concat");
  OBRALayerRegistrar(14, create_OBRAPermuteINT8, "Permute");
  OBRALayerRegistrar(14, create_OBRAReshapeINT8, "Reshape");
  OBRALayerRegistrar(14, create_OBRALinearINT8, "Linear");
  OBRALayerRegistrar(14, create_OBRALstmINT8, "LSTM", "TorchLstm");
  // Mode 16: the vectorised 8-bit classes.
  OBRALayerRegistrar(16, create_OBRALinearNeonINT8, "Linear");
  // Being mode 16's own entries, these win over the Linear and LSTM rows of mode 14, which is
  // merged in afterwards.
  OBRALayerRegistrar(16, create_OBRALstmNeonINT8, "LSTM", "TorchLstm");
}

}  // namespace

// The local static is initialised once even when threads race for it. Leaving the object on the
// heap for good keeps it usable by code that runs during process exit.
OBRALayerRegistry* OBRALayerRegistry::ShareRegistry() {
  static auto* layer_registry = new OBRALayerRegistry;  // never destroyed
  return layer_registry;
}

int32_t OBRALayerRegistry::RegisterLayer(int32_t mode, const std::string& name,
                                         OBRALayerCreator creator) {
  // OBRALayerMapInit reaches this lock while holding its own mutex, so nothing done under this one
  // may call back into the initialisation.
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy has to come before the move below; swapped round, an emptied creator could land in
  // the list of own registrations.
  registered_[mode][name] = creator;
  maps_[mode][name] = std::move(creator);
  return 0;
}

// The caller must hold mutex_, which is not recursive. emplace leaves an existing key alone, so
// the order of calls sets the priority between sources.
void OBRALayerRegistry::MergeLocked(OBRALayerCreatorMap& target, int32_t source) {
  for (const auto& [name, creator] : registered_[source]) target.emplace(name, creator);
}

OBRALayerCreatorMap OBRALayerRegistry::GetLayerCreatorMap(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reference stays valid during the merges, because those read registered_ and add to this
  // one map only.
  OBRALayerCreatorMap& map = maps_[mode];
  if (IsDeviceMode(mode)) {
    // With NEON, ReLU resolves to the mode 1 class and Clip, which has no mode 1 row, to the mode
    // 0 class. Merging mode 0 first would hide the vectorised classes.
    if (OBRADevInfo::IsSupportNEON()) MergeLocked(map, 1);
    MergeLocked(map, 0);
  } else if (mode == 1 || mode == 2 || mode == 14) {
    // Modes 1 and 2 do not see each other's rows: the vectorised Clip of mode 2 is not offered in
    // mode 1.
    MergeLocked(map, 0);
  }
  if (mode == 15) {
    // Mode 15 has no rows of its own in the table: Scale comes from mode 14, Clip from mode 2 and
    // Tanh from mode 0.
    MergeLocked(map, 14);
    MergeLocked(map, 2);
    MergeLocked(map, 0);
  } else if (mode == 16) {
    // For mode 16, Linear is its own, Scale comes from mode 14, Sigmoid from mode 1 and HSwish
    // from mode 0.
    MergeLocked(map, 14);
    MergeLocked(map, 1);
    MergeLocked(map, 0);
  }
  // The copy is made before the lock is released, so the caller can walk it while other threads
  // register or look up.
  return map;
}

OBRALayerCreator OBRALayerRegistry::GetFp32LayerCreator(int32_t mode, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode == 16 && OBRADevInfo::IsSupportNEON()) {
    // An earlier lookup may have merged mode 0 entries into this map. That does no harm, as such a
    // name would get the same mode 0 creator from the search below.
    const OBRALayerCreatorMap& neon = maps_[1];
    auto it = neon.find(name);
    if (it != neon.end()) return it->second;
  }
  const OBRALayerCreatorMap& fp32 = maps_[0];
  auto it = fp32.find(name);
  return it != fp32.end() ? it->second : OBRALayerCreator();
}

int32_t OBRALayerMapInit() {
  static std::mutex init_mutex;
  // Held for the whole table run, so a second caller returns only once the first has finished
  // registering.
  std::lock_guard<std::mutex> lock(init_mutex);
  if (_is_layer_map_inited) {
    OBRA_LOGD("OBRAReg", "layer map inited");
    return 0;
  }
  _is_layer_map_inited = true;
  OBRALayerMapInitImpl();
  return 0;
}

}  // namespace obra
