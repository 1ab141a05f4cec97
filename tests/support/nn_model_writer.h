// Writes model files for the inference runtime's tests: text and JSON
// descriptions from a layer list, enciphered descriptions, weight files of
// seeded float records and quantisation tables. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

struct NnLayerSpec {
  std::string type;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // The layer's own values: keys for JSON, values in .param order.
  std::vector<std::pair<std::string, std::string>> params;
};

// "<layers> <blobs>\n" then one line per layer.
std::string WriteNnParam(const std::vector<NnLayerSpec>& layers);
// {"layer_cnt": N, "layer_info": [...]} with numeric params as numbers.
std::string WriteNnJson(const std::vector<NnLayerSpec>& layers);
// Enciphers `text` with the inverse of the runtime's chained 16-cycle TEA
// under `key` (16 bytes); filler bytes come from `seed`.
std::string EncipherNnModel(const std::string& text, const std::string& key, uint32_t seed);
// One record of `count` little-endian floats from a seeded generator, with
// a 4-byte tag in front when `tagged` (Convolution and Deconvolution).
std::string WriteNnWeights(size_t count, bool tagged, uint32_t seed, std::vector<float>* values);
// {"quant_table": [...], "dynamic_quantization": d}; each entry is a type
// and its output scales (none: the key is left out).
std::string WriteNnQuantTable(const std::vector<std::pair<std::string, std::vector<float>>>& entries,
                              bool dynamic_quantization);
// Writes `bytes` to `path`; false on failure.
bool WriteNnFile(const std::string& path, const std::string& bytes);

}  // namespace kivo::test
