// Log writer of the signal-processing library and the relay for the
// neural-network runtime's lines. Any thread may call; the host's callback runs
// synchronously on the caller's thread and must itself be thread-safe. The
// writer formats on the stack and never allocates.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// Host log transport: (level, header "base|line|", message). The result is
// ignored.
typedef int32_t (*MORVIK_LogMethodEx)(int32_t level, const char* header, const char* message);

// Highest level that reaches the callback; every block of the library logs at 4.
#define MORVIK_ADSP_LOG_MAX_LEVEL 4

// Installs (or with null removes) the host's callback; returns 0.
int32_t MORVIK_ulma_set_log_callback(MORVIK_LogMethodEx callback);
int32_t MORVIK_ULMA_SetLogTransportEx(MORVIK_LogMethodEx callback);

// Formats one line and hands it to the callback: header "%s|%d|" with the base
// name of `file` and `line`, message cut at 639 characters and ended with "\n"
// unless it already holds a line feed. Dropped for level > 4, a null file or
// format, or without a callback. `reserved` is ignored.
void MORVIK_adsp_log_write(const char* file, int32_t line, int32_t level, int32_t reserved,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

// Takes a prepared argument list; never reaches the callback.
void MORVIK_adsp_log_write_varg(const char* file, int32_t line, int32_t level, int32_t reserved,
                                const char* format, va_list args);

// Relay for the neural-network runtime's formatted lines
// ("time|thread|tag|file:line|func|message"): drops lines with fewer than three
// "|" fields and the runtime's own chatter tags, passes on what follows the
// third field.
void MORVIK_obra_log_write(const char* file, int32_t line, int32_t level, int32_t reserved,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

// Prints nothing; flushes standard output.
void MORVIK_adsp_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"

// Shorthand used by the blocks of the library.
#define MORVIK_ADSP_LOG(...) MORVIK_adsp_log_write(__FILE__, __LINE__, 4, 0, __VA_ARGS__)
