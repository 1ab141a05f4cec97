// The seed writer: writes corpus/<target>/seed-<name> files made by the
// project's own writers (`kivo_fuzz_replay --write-seeds`). Findings are
// kept beside them under their own names and are never rewritten.
#pragma once

#include <string>

namespace kivo::fuzz {

// Writes every seed under `corpus_dir`; the number of files written, or -1.
int WriteSeeds(const std::string& corpus_dir);

}  // namespace kivo::fuzz
