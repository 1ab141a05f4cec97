/*
 * Loads a square table and keeps two levels, without applying them to a tensor. Both loaders
 * finish with the size test, and LoadBin repeats it before it allocates and reads the table as raw
 * bytes. Config changes the levels after loading through the virtual setters, so a subclass can
 * react, while the loaders write the fields directly.
 */
#include "nn/layers/obralut.h"

#include <json/json.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALut";
constexpr size_t kValues = 3;

}  // namespace

// A size of 32767 needs 4294705156 bytes and fits in 32 bits; 32768 needs 4294967296 and is
// refused.
int OBRALut::CheckTableSize() const {
  const uint64_t bytes = uint64_t{table_size_} * table_size_ * 4u;
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    OBRA_LOGE(kTag, "layer:%s table_size %u needs %llu bytes", name_.c_str(), table_size_,
              static_cast<unsigned long long>(bytes));
    return 8;
  }
  // Entries are four bytes, the size of one weight value.
  return CheckWeightCount(kTag, *this, static_cast<int64_t>(bytes / 4)) ? 0 : 8;
}

int OBRALut::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  int32_t value = 0;
  if (!ReadParamInt(layer, "beauty_level", value)) return 8;
  beauty_level_ = static_cast<uint32_t>(value);
  if (!ReadParamInt(layer, "whitening_level", value)) return 8;
  whitening_level_ = static_cast<uint32_t>(value);
  if (!ReadParamInt(layer, "table_size", value)) return 8;
  table_size_ = static_cast<uint32_t>(value);
  return CheckTableSize();
}

int OBRALut::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != kValues) {
    OBRA_LOGE(kTag, "param_tokens.size() is %d", static_cast<int>(tokens.size()));
    return 8;
  }
  beauty_level_ = static_cast<uint32_t>(std::atoi(tokens[0].c_str()));
  whitening_level_ = static_cast<uint32_t>(std::atoi(tokens[1].c_str()));
  table_size_ = static_cast<uint32_t>(std::atoi(tokens[2].c_str()));
  return CheckTableSize();
}

int OBRALut::LoadBin(std::istream& in) {
  // The loaders store a size before testing it and the field is public, so it is tested again
  // before it decides an allocation.
  const int check = CheckTableSize();
  if (check != 0) return check;
  const size_t bytes = size_t{table_size_} * table_size_ * 4u;
  // Reading into a local vector leaves the old table in place when the file is short.
  std::vector<int8_t> table(bytes);
  in.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(bytes));
  if (in.gcount() != static_cast<std::streamsize>(bytes)) {
    OBRA_LOGE(kTag, "weight file ends early, layer name: %s", name_.c_str());
    return 9;
  }
  table_ = std::move(table);
  return 0;
}

int OBRALut::Forward(const std::shared_ptr<OBRARTResource>& /*resource*/, bool /*shape_only*/,
                     const OBRATensorList& /*inputs*/, const OBRATensorList& /*outputs*/) {
  return OBRAERRORCODE_NOT_SUPPORTED;
}

int OBRALut::ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/,
                            bool /*shape_only*/, const OBRATensorList& /*tensors*/) {
  return OBRAERRORCODE_NOT_SUPPORTED;
}

int OBRALut::Config(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, duplicate keys and trailing text.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The object test has to precede the key lookups, which jsoncpp does not allow on an array.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return 0;
  }
  const Json::Value& beauty = root["beauty_level"];
  // A missing key reads as null, fails isInt and leaves the level alone. Each level is tested by
  // itself, so a wrong type in one does not block the other.
  if (beauty.isInt()) set_beauty_level(static_cast<uint32_t>(beauty.asInt()));
  const Json::Value& whitening = root["whitening_level"];
  if (whitening.isInt()) set_whitening_level(static_cast<uint32_t>(whitening.asInt()));
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRALut() {
  return std::make_shared<OBRALut>();
}

}  // namespace obra
