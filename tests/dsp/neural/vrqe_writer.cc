/*
 * Builds model files in memory as text lines followed by raw weight bytes. Layer builders fill a
 * Model by pairing each layer line with the floats it needs, Serialize joins the parts in file
 * order, and WriteFile stores the result. Nothing checks that layer sizes and weight bytes agree,
 * so a builder must keep them in step.
 */
#include "dsp/neural/vrqe_writer.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace vrqe {

std::string Serialize(const Model& model) {
  std::string out = "vrqe v1\n";
  for (const std::string& line : model.header) out += line + "\n";
  out += model.separator + "\n";
  for (const std::string& line : model.layers) out += line + "\n";
  // Without the marker the weight bytes follow the last layer line directly.
  if (model.marker) out += "vrqe weights\n";
  out += model.weights;
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so the file is closed even after a short write; it can also report buffered
  // data that failed to reach the disk.
  return std::fclose(f) == 0 && ok;
}

void AppendFloats(std::string* bytes, const std::vector<float>& values) {
  const size_t at = bytes->size();
  bytes->resize(at + values.size() * sizeof(float));
  std::memcpy(bytes->data() + at, values.data(), values.size() * sizeof(float));
}

void AppendBytes(std::string* bytes, const std::vector<int8_t>& values) {
  for (int8_t v : values) bytes->push_back(static_cast<char>(v));
}

Model Dense(int in, int out, float weight, float bias, const char* activation) {
  Model m;
  m.layers = {std::string("dense input_0 ") + activation + " " + std::to_string(in) + " " +
              std::to_string(out) + " alloc copy"};
  // The cast makes the product a size_t, so large layers don't overflow int. Weights precede
  // biases.
  AppendFloats(&m.weights, std::vector<float>(static_cast<size_t>(in) * out, weight));
  AppendFloats(&m.weights, std::vector<float>(static_cast<size_t>(out), bias));
  return m;
}

// Zero weights cancel the input, leaving sigmoid(20), about 1, in every band.
Model PassThrough(int bands) { return Dense(bands + 20, bands, 0.0f, 20.0f, "actn_sigmoid"); }
Model Mute(int bands) { return Dense(bands + 20, bands, 0.0f, -20.0f, "actn_sigmoid"); }

Model ProductionShaped(int bands, int hidden, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  };
  const size_t in = static_cast<size_t>(bands) + 20;
  const size_t h = static_cast<size_t>(hidden);
  Model m;
  m.header = {"num_layers: 3"};
  m.layers = {
      "dense in_0 actn_tanh " + std::to_string(in) + " " + std::to_string(h) + " alloc bind",
      "gru dense_1 actn_tanh " + std::to_string(h) + " " + std::to_string(h) + " alloc bind",
      "dense gru_2 actn_sigmoid " + std::to_string(h) + " " + std::to_string(bands) + " alloc bind"};
  // Append order is both the file layout and the order of random draws, so moving a line changes
  // every later value for a given seed. With bands 4 and hidden 2 the blocks hold 48, 2, 12, 12,
  // 6, 8 and 4 floats, 368 bytes in all.
  AppendFloats(&m.weights, random(h * in));
  AppendFloats(&m.weights, random(h));
  AppendFloats(&m.weights, random(3 * h * h));
  AppendFloats(&m.weights, random(3 * h * h));
  AppendFloats(&m.weights, random(3 * h));
  AppendFloats(&m.weights, random(static_cast<size_t>(bands) * h));
  AppendFloats(&m.weights, random(static_cast<size_t>(bands)));
  return m;
}

}  // namespace vrqe
