// Log hook of the neural-network inference runtime. The hook is process-wide,
// installed and removed under the runtime's log lock from any thread; it is
// called on the thread that logs. Only the log interface lives here until the
// runtime itself is built.
#pragma once

#include <cstdarg>

extern "C" {

// (level, the text "OBRA", the runtime's formatted line, the caller's argument
// list).
typedef void (*MORVIK_OBRALogFunc)(int level, const char* tag, const char* line, va_list args);

// Installs the hook; null removes it (the runtime then prints its lines to
// standard error itself).
void MORVIK_OBRASetLogFunc(MORVIK_OBRALogFunc hook);

// The runtime's log call: formats
// "<UTC %Y-%m-%d %H:%M:%S>|<thread id>|<module>|<file base name>:<line>|<function>|<message>\r\n"
// and hands it to the hook.
void MORVIK_OBRALog(int level, const char* module, const char* file, int line, const char* function,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // extern "C"
