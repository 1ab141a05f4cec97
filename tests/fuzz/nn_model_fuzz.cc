// The inference runtime's model descriptions: the ".param" text reader, the
// JSON reader (each with every layer type the library registers, plus plain
// layers for the common ones) and the decipher of ".en" files. A
// description enciphered by the project's writer deciphers back to itself;
// any other bytes decipher within the room given, or are refused.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obra_net_parse.h"
#include "nn/runtime/obralayer.h"
#include "nn/runtime/obralayerreg.h"
#include "support/nn_model_writer.h"

using namespace obra;

namespace {

const OBRALayerCreatorMap& Creators() {
  static const OBRALayerCreatorMap creators = [] {
    OBRALayerMapInit();
    OBRALayerCreatorMap map = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
    for (const char* type : {"Input", "Split", "ReLU", "Convolution", "Pooling", "InnerProduct", "Concat"}) {
      map.emplace(type, [] { return std::make_shared<OBRALayer>(); });
    }
    return map;
  }();
  return creators;
}

}  // namespace

KIVO_FUZZ_TARGET(nn_model) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8() % 4;
  const std::vector<uint8_t> bytes = in.Rest();
  const std::string text(bytes.begin(), bytes.end());
  if (mode == 0 || mode == 1) {
    std::istringstream desc(text);
    OBRALayerList layers;
    if (mode == 0) {
      (void)OBRADovekNetParse(Creators(), 0).ParseParam(desc, layers);
    } else {
      (void)OBRAJsonNetParse(Creators(), 0).ParseParam(desc, layers);
    }
    for (const auto& layer : layers) FUZZ_CHECK(layer != nullptr);
  } else if (mode == 2) {
    // Any bytes as an enciphered file.
    std::vector<uint8_t> out(bytes.size() + 8);
    int32_t out_length = static_cast<int32_t>(out.size());
    if (Decrypt(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), &out_length)) {
      FUZZ_CHECK(out_length >= 0 && static_cast<size_t>(out_length) <= bytes.size());
    }
  } else {
    // The writer's cipher text reads back to the text.
    const std::string key = "0123456789abcdef";
    const std::string sealed = kivo::test::EncipherNnModel(text, key, static_cast<uint32_t>(size));
    std::vector<uint8_t> out(sealed.size() + 8);
    int32_t out_length = static_cast<int32_t>(out.size());
    FUZZ_CHECK(DecryptWithKey(reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<int32_t>(sealed.size()),
                              reinterpret_cast<const uint8_t*>(key.data()), out.data(), &out_length));
    FUZZ_CHECK(static_cast<size_t>(out_length) == text.size() &&
               std::string(out.begin(), out.begin() + out_length) == text);
  }
  return 0;
}
