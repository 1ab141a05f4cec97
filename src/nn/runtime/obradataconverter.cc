/*
 * Looks up buffer conversions in one process-wide map keyed by source and destination type.
 */
#include "nn/runtime/obradataconverter.h"

namespace obra {

OBRADataConverter& OBRADataConverter::SharedInstance() {
  static auto* instance = new OBRADataConverter;  // never destroyed
  return *instance;
}

bool OBRADataConverter::IsSupportConvertOperator(const TypePair& types) const {
  auto it = functions_.find(types);
  // A key alone proves nothing, since GetConvertFunction inserts empty entries.
  return it != functions_.end() && it->second != nullptr;
}

OBRADataConverter::ConvertFunction& OBRADataConverter::GetConvertFunction(const TypePair& types) {
  return functions_[types];
}

}  // namespace obra
