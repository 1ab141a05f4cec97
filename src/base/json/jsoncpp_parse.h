// Parsing outside text with JsonCpp without letting its exceptions out.
// JsonCpp reports most bad input through its return value, but it throws
// (Json::Exception) when nesting goes deeper than its reader's limit, and an
// exception escaping a parser would end the process. Header-only: the
// callers link JsonCpp. Any thread.
#pragma once

#include <json/json.h>

#include <istream>
#include <string>

namespace kivo::base {

// Parses `in` with `builder`'s settings into `root`. False, with `errors`
// filled, for text that does not parse, including text that makes JsonCpp
// throw; `root` is then left null.
inline bool ParseJsonCpp(const Json::CharReader::Factory& builder, std::istream& in, Json::Value* root,
                         std::string* errors) {
  try {
    if (Json::parseFromStream(builder, in, root, errors)) return true;
  } catch (const Json::Exception& e) {
    if (errors != nullptr) *errors = e.what();
  }
  *root = Json::Value();
  return false;
}

}  // namespace kivo::base
