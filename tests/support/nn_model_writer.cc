/*
 * Produces the inputs of a neural network loader as byte strings: the layer graph as plain text or
 * JSON, an enciphered form of such text, random weights and a quantization table. The text writers
 * share the NnLayerSpec list, so one description can be written in both forms and compared.
 * EncipherNnModel takes any finished text, and WriteNnFile stores any of the results. Random
 * content comes from a seed passed by the caller, and nothing is kept between calls.
 */
#include "support/nn_model_writer.h"

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace kivo::test {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t LoadBE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void StoreBE(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Enciphers one 8-byte block with a 16-byte key, using TEA with 16 rounds. `z` is computed from
// the `y` just updated, so the two lines cannot change places; deciphering runs them backwards,
// starting from the final `sum`.
void TeaEncipher16(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = LoadBE(in), z = LoadBE(in + 4);
  const uint32_t k0 = LoadBE(key), k1 = LoadBE(key + 4), k2 = LoadBE(key + 8),
                 k3 = LoadBE(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  StoreBE(y, out);
  StoreBE(z, out + 4);
}

// The whole string has to parse: "0.5" is a number, while "0.5x" and the empty string are not.
// WriteNnJson uses this to decide which values go without quotes.
bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0';
}

}  // namespace

// Each line holds type, name, both counts, the blob names and then the parameter values in list
// order; their keys are not written. The body is built first because the header needs the number
// of distinct output blobs. A name that two layers output counts once, and an input that no layer
// outputs is not counted.
std::string WriteNnParam(const std::vector<NnLayerSpec>& layers) {
  std::set<std::string> blobs;
  std::ostringstream body;
  for (const auto& l : layers) {
    body << l.type << ' ' << l.name << ' ' << l.inputs.size() << ' ' << l.outputs.size();
    for (const auto& b : l.inputs) body << ' ' << b;
    for (const auto& b : l.outputs) {
      body << ' ' << b;
      blobs.insert(b);
    }
    for (const auto& p : l.params) body << ' ' << p.second;
    body << '\n';
  }
  return std::to_string(layers.size()) + " " + std::to_string(blobs.size()) + "\n" + body.str();
}

// Unlike WriteNnParam, this keeps the parameter keys. Names and values are inserted without
// escaping, so they must not contain quotes or backslashes.
std::string WriteNnJson(const std::vector<NnLayerSpec>& layers) {
  auto list = [](const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ",\"" : "\"") + names[i] + "\"";
    return s + "]";
  };
  std::ostringstream out;
  out << "{\"layer_cnt\": " << layers.size() << ", \"layer_info\": [";
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& l = layers[i];
    out << (i ? "," : "") << "{\"layer_type\":\"" << l.type << "\",\"layer_name\":\"" << l.name
        << "\",\"input_blob_cnt\":" << l.inputs.size()
        << ",\"output_blob_cnt\":" << l.outputs.size() << ",\"input_blobs\":" << list(l.inputs)
        << ",\"output_blobs\":" << list(l.outputs) << ",\"layer_param\":{";
    for (size_t k = 0; k < l.params.size(); ++k) {
      const auto& [key, value] = l.params[k];
      out << (k ? "," : "") << '"' << key << "\":"
          << (IsNumber(value) ? value : "\"" + value + "\"");
    }
    out << "}}";
  }
  out << "]}\n";
  return out.str();
}

// Layout before enciphering: one byte, f + 2 random bytes, the text, seven zero bytes. The key
// must have at least 16 bytes, which is not checked here.
std::string EncipherNnModel(const std::string& text, const std::string& key, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t n = text.size();
  // Fills the total n + 10 + f up to a multiple of 8: 5 bytes of text give f = 1 and 16 bytes in
  // all. The outer % 8 turns 8 into 0, so f fits in three bits.
  const size_t f = (8 - (n + 10) % 8) % 8;
  std::string plain;
  // The low three bits carry f, from which a reader finds the start and the length of the text;
  // the other five are random.
  plain.push_back(static_cast<char>((rng() & 0xF8u) | f));
  for (size_t i = 0; i < f + 2; ++i) plain.push_back(static_cast<char>(rng()));
  plain += text;
  plain.append(7, '\0');
  std::string cipher(plain.size(), '\0');
  uint8_t prev_x[8] = {}, prev_c[8] = {};
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  for (size_t off = 0; off < plain.size(); off += 8) {
    uint8_t x[8], e[8];
    // Each block is mixed with the previous cipher block before TEA and with the previous TEA
    // input after it. Both start as zeros. To undo this, a reader needs the two values in the
    // opposite order.
    for (int b = 0; b < 8; ++b) x[b] = static_cast<uint8_t>(plain[off + b]) ^ prev_c[b];
    TeaEncipher16(x, k, e);
    for (int b = 0; b < 8; ++b) {
      e[b] ^= prev_x[b];
      cipher[off + b] = static_cast<char>(e[b]);
    }
    std::memcpy(prev_x, x, 8);
    std::memcpy(prev_c, e, 8);
  }
  return cipher;
}

// `values`, if given, is appended to and not cleared. It is the dependable way to learn the
// weights, as the standard does not fix which floats the distribution makes from a seed.
std::string WriteNnWeights(size_t count, bool tagged, uint32_t seed, std::vector<float>* values) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::string out = tagged ? std::string("\x01\x02\x03\x04", 4) : std::string();
  for (size_t i = 0; i < count; ++i) {
    const float v = dist(rng);
    if (values) values->push_back(v);
    char bytes[4];
    std::memcpy(bytes, &v, 4);  // the runtime reads little-endian (checked there)
    out.append(bytes, 4);
  }
  return out;
}

std::string WriteNnQuantTable(const std::vector<std::pair<std::string, std::vector<float>>>& entries,
                              bool dynamic_quantization) {
  std::ostringstream out;
  out << "{\"dynamic_quantization\": " << (dynamic_quantization ? "true" : "false")
      << ", \"quant_table\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << (i ? "," : "") << "{\"layer_type\":\"" << entries[i].first << '"';
    // An entry without scales leaves out the whole field instead of writing an empty list.
    if (!entries[i].second.empty()) {
      out << ",\"output_scale\":[";
      for (size_t k = 0; k < entries[i].second.size(); ++k) {
        // The stream's default precision keeps six significant digits, so 0.12345678 is written as
        // 0.123457; comparisons with the original floats need a tolerance.
        out << (k ? "," : "") << entries[i].second[k];
      }
      out << ']';
    }
    out << '}';
  }
  out << "]}\n";
  return out.str();
}

// Replaces an existing file. Binary mode and the explicit length keep zero bytes and line ends as
// they are.
bool WriteNnFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace kivo::test
