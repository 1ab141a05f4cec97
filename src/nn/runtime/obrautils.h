// Text and time helpers of the runtime. Stateless; any thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

namespace obra {

// Wall clock (since 1970-01-01 UTC) in microseconds and in whole seconds.
int64_t GetTickCountUS();
int64_t GetGmtTimeStamp();

// "0x..." of a thread handle; the calling thread's for the first form.
std::string GetCurThreadIdentifier();
std::string ConvertThreadID2String(pthread_t id);
// The same text written into `out` (at least 20 bytes) without allocating.
void FormatThreadIdentifier(pthread_t id, char* out, size_t size);

// What follows the last '.', or empty when there is none.
std::string GetFileExtName(const std::string& path);
// What follows the last '/' or '\'; the whole path when it holds neither or
// when nothing follows the last one.
std::string GetFileName(const std::string& path);
// Appends the non-empty pieces of `text` (its first "\r" and then its first
// "\n" removed) cut at any character of `delimiters`; appends nothing for an
// empty delimiter set.
void SplitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& out);

}  // namespace obra
