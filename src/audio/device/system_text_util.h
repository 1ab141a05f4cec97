// Text helpers of the device layer: the name of a system enum value, a
// prefix cut and a splitter. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvmorvik::audio {

// One value of a system enum and its name.
struct SystemEnumPair {
  int64_t value;
  const char* name;
};

// The name of the first pair whose value is `value`; "Unknown" when none
// matches, when `pairs` is null or when `count` is below 1.
std::string SystemEnumToString(int64_t value, const SystemEnumPair* pairs, int count);

// `text` without `prefix` when both are non-empty and `text` starts with it;
// otherwise `text` unchanged.
std::string RemoveStringPrefix(const std::string& text, const std::string& prefix);

namespace tokenizer {

// From `pos`, skips any characters of `delimiters`, then takes the token up
// to the next delimiter (or the end) and moves `pos` past it. False, with
// `token` untouched, when nothing but delimiters remains.
bool next_token(std::string_view text, std::string_view delimiters, size_t& pos, std::string& token);

}  // namespace tokenizer

namespace str_util {

// The pieces of `text` between any of the `delimiters` characters; empty
// pieces are dropped.
std::vector<std::string> split(const std::string& text, const std::string& delimiters);

}  // namespace str_util

}  // namespace zvmorvik::audio
