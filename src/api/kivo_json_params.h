// Readers of the parameter object of an experimental request. A number
// parameter is a JSON number or boolean (the host's boxed numbers include
// booleans); anything else, and a missing key, reads as none. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/json/json.h"

namespace kivo::api {

inline const json::Value* findJsonParam(const json::Object& params, const char* key) {
  for (const auto& [name, value] : params) {
    if (name == key) return &value;
  }
  return nullptr;
}

// The value of a number parameter; fractions are cut toward zero.
inline std::optional<int64_t> numberParam(const json::Object& params, const char* key) {
  const json::Value* v = findJsonParam(params, key);
  if (v == nullptr) return std::nullopt;
  switch (v->GetType()) {
    case json::IntVal:
      return v->ToInt();
    case json::UInt64Val:
      return static_cast<int64_t>(v->ToUInt64());
    case json::FloatVal:
    case json::DoubleVal:
      return static_cast<int64_t>(v->ToDouble());
    case json::BoolVal:
      return v->ToBool() ? 1 : 0;
    default:
      return std::nullopt;
  }
}

// A number parameter with its fraction kept.
inline std::optional<double> realParam(const json::Object& params, const char* key) {
  const json::Value* v = findJsonParam(params, key);
  if (v == nullptr) return std::nullopt;
  switch (v->GetType()) {
    case json::FloatVal:
    case json::DoubleVal:
      return v->ToDouble();
    case json::BoolVal:
    case json::IntVal:
    case json::UInt64Val:
      return static_cast<double>(*numberParam(params, key));
    default:
      return std::nullopt;
  }
}

inline std::optional<std::string> textParam(const json::Object& params, const char* key) {
  const json::Value* v = findJsonParam(params, key);
  if (v == nullptr || v->GetType() != json::StringVal) return std::nullopt;
  return v->ToString();
}

}  // namespace kivo::api
