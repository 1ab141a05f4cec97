// Response header lines as libcurl hands them over, one line per input line.
// Stored names are never empty, hold no colon and no surrounding blanks;
// values hold no surrounding blanks.
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"
#include "net/https/https_client.h"

KIVO_FUZZ_TARGET(http_headers) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> headers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    kivo::net::AddResponseHeaderLine(text.substr(start, end + 1 - start), &headers);
    start = end + 1;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (const auto& [name, value] : headers) {
    FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos);
    FUZZ_CHECK(!blank(name.front()) && !blank(name.back()));
    if (!value.empty()) FUZZ_CHECK(!blank(value.front()) && !blank(value.back()));
  }
  return 0;
}
