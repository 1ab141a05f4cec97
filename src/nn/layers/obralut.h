// Lookup-table layer: stores a table of table_size² four-byte entries from
// the weight file and two levels that the engine's Config can change at run
// time. It computes nothing here: Forward and ForwardInplace answer 3.
//
// Threading: loaders run on the thread that initialises the network; Config
// runs on the thread that calls the engine's Config, which must not overlap
// an inference of the same engine. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRALut : public OBRALayer {
 public:
  OBRALut() = default;
  ~OBRALut() override = default;

  // "beauty_level", "whitening_level", "table_size" in order; 8 at the first
  // missing one (earlier values kept) or for a table that cannot be held.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three values after the common fields, else 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // table_size² · 4 bytes; 9 on a short file.
  int LoadBin(std::istream& in) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  // A JSON object: an integer "beauty_level" / "whitening_level" sets that
  // level; anything else changes nothing. Always 0.
  int Config(const std::string& text) override;

  virtual void set_beauty_level(uint32_t level) { beauty_level_ = level; }
  virtual void set_whitening_level(uint32_t level) { whitening_level_ = level; }

  // 8 (logged) when table_size² · 4 overflows 32 bits or exceeds what one
  // weight vector may hold.
  int CheckTableSize() const;

  uint32_t beauty_level_ = 0;
  uint32_t whitening_level_ = 0;
  uint32_t table_size_ = 0;
  std::vector<int8_t> table_;
};

std::shared_ptr<OBRALayer> create_OBRALut();

}  // namespace obra
