/*
 * Finds names by a linear scan and cuts strings by offset; split() drives next_token() with one
 * running position until only delimiters are left.
 */
#include "audio/device/system_text_util.h"

namespace zvmorvik::audio {

std::string SystemEnumToString(int64_t value, const SystemEnumPair* pairs, int count) {
  if (pairs == nullptr || count < 1) return "Unknown";
  for (int i = 0; i < count; ++i) {
    // A match with a null name ends the search as well, because a std::string must not be built
    // from a null pointer.
    if (pairs[i].value == value) return pairs[i].name != nullptr ? pairs[i].name : "Unknown";
  }
  return "Unknown";
}

std::string RemoveStringPrefix(const std::string& text, const std::string& prefix) {
  if (text.empty() || prefix.empty() || text.compare(0, prefix.size(), prefix) != 0) return text;
  return text.substr(prefix.size());
}

namespace tokenizer {

bool next_token(std::string_view text, std::string_view delimiters, size_t& pos, std::string& token) {
  const size_t begin = text.find_first_not_of(delimiters, pos);
  if (begin == std::string_view::npos) {
    pos = text.size();
    return false;
  }
  size_t end = text.find_first_of(delimiters, begin);
  if (end == std::string_view::npos) end = text.size();
  token.assign(text.substr(begin, end - begin));
  // The position rests on the delimiter, which the next call skips: "a,,b" cut at "," gives "a"
  // (pos 1), then "b" (pos 4), then false.
  pos = end;
  return true;
}

}  // namespace tokenizer

namespace str_util {

std::vector<std::string> split(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  std::string token;
  while (tokenizer::next_token(text, delimiters, pos, token)) pieces.push_back(token);
  return pieces;
}

}  // namespace str_util

}  // namespace zvmorvik::audio
