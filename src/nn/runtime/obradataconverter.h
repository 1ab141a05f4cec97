// Registry of conversions between buffer types that tensors consult when a
// type is asked for that holds no data yet. The runtime itself stores none,
// so it stays empty unless an embedding program fills it before inference
// starts; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace obra {

class OBRABuff;
class OBRARTResource;

class OBRADataConverter {
 public:
  // (source type, destination type)
  using TypePair = std::pair<int32_t, int32_t>;
  // (resource, source buffer, destination buffer) -> result code.
  using ConvertFunction =
      std::function<int(const std::shared_ptr<OBRARTResource>&, const std::shared_ptr<OBRABuff>&,
                        const std::shared_ptr<OBRABuff>&)>;

  static OBRADataConverter& SharedInstance();

  bool IsSupportConvertOperator(const TypePair& types) const;
  // The stored function; a pair without one gets an empty entry.
  ConvertFunction& GetConvertFunction(const TypePair& types);

 private:
  std::map<TypePair, ConvertFunction> functions_;
};

}  // namespace obra
