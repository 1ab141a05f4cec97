// The report library's one log formatter. Any thread may log: the whole line
// is built in buffers of the call's own, then handed to the installed hook
// (MORVIK_TelvoSetLogFunc) or printed to standard output. Lines have the form
// "<UTC asctime>|<tag>|<thread>|<file>:<line>|<function>|<message>\r\n".
#pragma once

namespace telvo {

// Progress and failure levels; no other level is used.
constexpr int kTelvoLogInfo = 1;
constexpr int kTelvoLogError = 3;

// Lines longer than this many bytes (less one) are cut.
constexpr int kTelvoLogLineSize = 10240;

void TelvoLog(int level, const char* tag, const char* file, int line, const char* function,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace telvo

#define TELVO_LOG(level, tag, function, ...) \
  ::telvo::TelvoLog((level), (tag), __FILE__, __LINE__, (function), __VA_ARGS__)
