// Request texts made safe for the logs: the values of secret members are
// replaced by their length before a request is written anywhere.
#pragma once

#include <string>

namespace kivo::api {

// `text` with every string value of a "privateMapKey" or "userSig" member
// shown as "<N bytes>" (N the length of the value as written). Works on the
// raw text, so a request that is not valid JSON is masked as well; the rest
// of the text is kept byte for byte. Any thread.
std::string MaskSecretsInRequest(const std::string& text);

}  // namespace kivo::api
