// Writes small "vrqe" model files for the network tests: text header, layer
// lines, marker and raw little-endian weights, each part under the test's
// control so malformed files are as easy to write as good ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrqe {

struct Model {
  std::vector<std::string> header = {"num_layers: 1"};  // lines after the magic line
  std::string separator = "# layers";                  // swallowed by the reader
  std::vector<std::string> layers;
  bool marker = true;
  std::string weights;  // raw bytes after the marker line
};

std::string Serialize(const Model& model);
bool WriteFile(const std::string& path, const std::string& bytes);
void AppendFloats(std::string* bytes, const std::vector<float>& values);
void AppendBytes(std::string* bytes, const std::vector<int8_t>& values);

// One dense layer in → out: weights all `weight`, biases all `bias`.
Model Dense(int in, int out, float weight, float bias, const char* activation);
// The pass-through (bias +20) and mute (bias −20) sigmoid models for B bands.
Model PassThrough(int bands);
Model Mute(int bands);
// dense (B + 20 → hidden, tanh) → GRU (hidden → hidden) → dense (hidden → B,
// sigmoid), seeded random weights: the shape of a production suppressor.
Model ProductionShaped(int bands, int hidden, uint32_t seed);

}  // namespace vrqe
