/*
 * Keeps the table of registered targets and the name of the input under replay, and ends the
 * process with a report on stderr when a check fails.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.h"

namespace kivo::fuzz {
namespace {

// Built on first call, so Register can run during static initialisation in whatever order the
// target files come.
std::vector<Target>& MutableTargets() {
  static std::vector<Target> targets;
  return targets;
}

std::string& CurrentInput() {
  static std::string name;
  return name;
}

}  // namespace

bool Register(const char* name, Entry entry) {
  MutableTargets().push_back({name, entry});
  return true;
}

const std::vector<Target>& Targets() { return MutableTargets(); }

void SetCurrentInput(const std::string& name) { CurrentInput() = name; }

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s (input: %s)\n", file, line, what,
               CurrentInput().empty() ? "this run's" : CurrentInput().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kivo::fuzz
