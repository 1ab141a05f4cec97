// The library's loops and detached workers are not joined before a host
// process exits, so they may still run while the static destructors do. No
// static object of the library may therefore be destroyed at exit: each is
// built on the heap and kept (or is trivially destructible). This test reads
// every object of the library's archives and lists the destructors they
// register with __cxa_atexit, which is how the compiler arranges an exit-time
// destruction; the list must be empty.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Registrations that are not the library's state: the stream library's own
// counted initialiser, which every unit including <iostream> holds.
bool Allowed(const std::string& symbol) { return symbol.find("std::ios_base::Init") != std::string::npos; }

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Archives() {
  std::vector<std::string> found;
  if (DIR* d = opendir(KIVO_BINARY_DIR)) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("libkivo_", 0) == 0 && name.size() > 2 && name.substr(name.size() - 2) == ".a")
        found.push_back(std::string(KIVO_BINARY_DIR) + "/" + name);
    }
    closedir(d);
  }
  return found;
}

// "archive(member): object" for every exit-time destructor the archive's
// objects register, read from the relocations just before each call.
std::vector<std::string> Registrations(const std::string& archive) {
  std::vector<std::string> found;
  std::set<std::string> members;
  const std::regex undefined(R"(^[^:]+:([^:]+):\s+U __cxa_atexit$)");
  for (const std::string& line : Lines(Shell("nm -A '" + archive + "' 2>/dev/null"))) {
    std::smatch m;
    if (std::regex_match(line, m, undefined)) members.insert(m[1]);
  }
  const std::regex reloc(R"(R_X86_64_\w+\s+(.*?)([-+]0x[0-9a-f]+)?$)");
  for (const std::string& member : members) {
    const std::vector<std::string> lines =
        Lines(Shell("d=$(mktemp -d) && cd \"$d\" && ar x '" + archive + "' '" + member +
                  "' && objdump -dr -C --no-show-raw-insn '" + member + "'; rm -rf \"$d\""));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("__cxa_atexit") == std::string::npos || lines[i].find("R_X86_64") == std::string::npos)
        continue;
      std::string object = "?";
      for (size_t k = i > 14 ? i - 14 : 0; k < i; ++k) {
        std::smatch m;
        if (!std::regex_search(lines[k], m, reloc)) continue;
        const std::string symbol = m[1];
        if (symbol.find("__dso_handle") != std::string::npos || symbol.find('~') != std::string::npos ||
            symbol.find("__cxa_atexit") != std::string::npos || symbol.find("guard variable") != std::string::npos)
          continue;
        object = symbol;
      }
      if (!Allowed(object)) found.push_back(archive.substr(archive.rfind('/') + 1) + "(" + member + "): " + object);
    }
  }
  return found;
}

TEST(ExitDestructorsTest, NoStaticOfTheLibraryIsDestroyedAtExit) {
  const std::vector<std::string> archives = Archives();
  ASSERT_FALSE(archives.empty()) << "no libkivo_*.a in " << KIVO_BINARY_DIR;
  if (!Shell("for t in objdump nm ar; do command -v $t >/dev/null || echo missing; done").empty())
    GTEST_SKIP() << "binutils missing";
  std::vector<std::string> all;
  for (const std::string& archive : archives) {
    for (std::string& r : Registrations(archive)) all.push_back(std::move(r));
  }
  std::string text;
  for (const std::string& r : all) text += "  " + r + "\n";
  EXPECT_TRUE(all.empty()) << all.size()
                           << " statics are destroyed at exit (hold them on the heap, never destroyed):\n"
                           << text;
}

}  // namespace
