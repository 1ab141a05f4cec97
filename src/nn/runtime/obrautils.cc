/*
 * Small stateless helpers for clock readings, thread handles as text, and cutting up paths and
 * strings. The second-resolution clock and the string-returning thread helpers are thin layers
 * over GetTickCountUS and FormatThreadIdentifier.
 */
#include "nn/runtime/obrautils.h"

#include <sys/time.h>

#include <cstdio>

namespace obra {

int64_t GetTickCountUS() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int64_t GetGmtTimeStamp() { return GetTickCountUS() / 1000000; }

void FormatThreadIdentifier(pthread_t id, char* out, size_t size) {
  std::snprintf(out, size, "0x%llx", static_cast<unsigned long long>(id));
}

std::string ConvertThreadID2String(pthread_t id) {
  // A 64-bit handle needs at most 19 bytes: "0x", 16 digits and the terminator.
  char text[32];
  FormatThreadIdentifier(id, text, sizeof(text));
  return text;
}

std::string GetCurThreadIdentifier() { return ConvertThreadID2String(pthread_self()); }

std::string GetFileExtName(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string GetFileName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut + 1 == path.size()) return path;
  return path.substr(cut + 1);
}

void SplitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& out) {
  // Without this return the loop would find no cut and append the whole text as one piece.
  if (delimiters.empty()) return;
  std::string work = text;
  const size_t cr = work.find('\r');
  if (cr != std::string::npos) work.erase(cr, 1);
  const size_t lf = work.find('\n');
  if (lf != std::string::npos) work.erase(lf, 1);
  size_t start = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    if (delimiters.find(work[i]) == std::string::npos) continue;
    // Skipping empty ranges drops leading and doubled delimiters: "a,,b" cut at "," gives "a" and
    // "b".
    if (i > start) out.push_back(work.substr(start, i - start));
    start = i + 1;
  }
  // The last piece has no delimiter after it, so the loop does not append it.
  if (start < work.size()) out.push_back(work.substr(start));
}

}  // namespace obra
