// Every bridge test process keeps its data (the shared viewer log's files)
// in a private folder, never in the user's data root.
#include <gtest/gtest.h>

#include "platform/data_root.h"
#include "support/test_support.h"

namespace {

class BridgeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { kivo::platform::SetDataRoot(root_.path()); }

 private:
  kivo::test::TempDir root_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

}  // namespace
