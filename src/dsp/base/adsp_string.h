// String helpers of the signal-processing library. Pure functions, any thread.
#pragma once

extern "C" {

// The part after the last "/" or "\" of path (path itself without either);
// null for null.
const char* MORVIK_get_file_name(const char* path);

// Re-entrant tokenizer: starts at text, or at *save when text is null; skips
// leading delimiters; null when nothing remains; otherwise terminates the token
// at the next delimiter and saves the position after it.
char* MORVIK_aarch64_strtok(char* text, const char* delimiters, char** save);

// The platform's re-entrant tokenizer (strtok_r).
char* MORVIK_adsp_strtok(char* text, const char* delimiters, char** save);

// Null-safe comparison: both null 0, only a null -1, only b null 1, empty a 0
// against empty b else -1, empty b 1; otherwise the comparison of the common
// prefix, then the longer text is the greater.
int MORVIK_adsp_str_cmp(const char* a, const char* b);

// 1 when MORVIK_adsp_str_cmp gives 0, else 0.
int MORVIK_adsp_str_equal(const char* a, const char* b);

// A heap copy of text (zero-filled, length + 1 bytes); null for null or when the
// heap is exhausted. The caller frees it with free().
char* MORVIK_ulma_strdup(const char* text);

}  // extern "C"
