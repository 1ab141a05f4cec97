// The replay test: one GoogleTest case per fuzz target, running every file of
// tests/fuzz/corpus/<target>/ through the target's entry. Each input is
// copied into a buffer of exactly its size so that a sanitizer build sees a
// read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz/fuzz_seeds.h"
#include "fuzz/fuzz_target.h"

namespace kivo::fuzz {
namespace {

class ReplayTest : public testing::Test {
 public:
  explicit ReplayTest(Target target) : target_(std::move(target)) {}

  void TestBody() override {
    const std::filesystem::path dir = std::filesystem::path(KIVO_FUZZ_CORPUS_DIR) / target_.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus at " << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "empty corpus at " << dir;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
      std::copy(bytes.begin(), bytes.end(), exact.get());
      SetCurrentInput(file.string());
      target_.entry(exact.get(), bytes.size());
    }
    SetCurrentInput("");
  }

 private:
  Target target_;
};

}  // namespace
}  // namespace kivo::fuzz

// `--write-seeds [DIR]` writes the seed files (into the source tree's corpus
// unless DIR is given) instead of testing.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--write-seeds") {
    const int n = kivo::fuzz::WriteSeeds(argc >= 3 ? argv[2] : KIVO_FUZZ_CORPUS_DIR);
    std::printf("%d seed files written\n", n);
    return n > 0 ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  for (const auto& target : kivo::fuzz::Targets()) {
    testing::RegisterTest("FuzzReplay", target.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [target]() -> testing::Test* { return new kivo::fuzz::ReplayTest(target); });
  }
  return RUN_ALL_TESTS();
}
